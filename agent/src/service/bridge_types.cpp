/*
 * Copies the session's four credentials into request bodies and guards the shared credentials slot
 * with one mutex, so a reader gets session and context from the same publish, and its copy
 * outlives a later clear.
 */
#include "service/bridge_types.h"

#include "base/json.h"

namespace telvoro {

void put_session_auth_fields(Json& body, const BridgeSession& session) {
    body["auth"] = session.auth;
    body["userid"] = session.userid;
    body["sessionid"] = session.sessionid;
    body["sessionhash"] = session.sessionhash;
}

void BridgeCredentialsSlot::publish(BridgeSession session, BridgeContext context) {
    std::lock_guard lock(mutex_);
    credentials_ = BridgeCredentials{std::move(session), std::move(context)};
}

void BridgeCredentialsSlot::clear() {
    std::lock_guard lock(mutex_);
    credentials_.reset();
}

std::optional<BridgeCredentials> BridgeCredentialsSlot::read() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

}  // namespace telvoro
