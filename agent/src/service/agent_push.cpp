/*
 * Builds a small JSON notice about an agent session and posts it to the bridge without holding up
 * the caller. AgentSessionPush reads the current credentials from a shared slot, builds URL and
 * body on the calling thread and hands both to a new thread. That thread runs one request to its
 * end on an io_context of its own.
 */
#include "service/agent_push.h"

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "base/thread_set.h"
#include "core/log.h"
#include "service/http_client.h"

namespace telvoro {

std::string agent_session_notice_body(const BridgeCredentials& credentials, const std::string& agent_session,
                                      const std::string& label, const std::string& status) {
    Json body = Json::object();
    put_session_auth_fields(body, credentials.session);
    body["deviceid"] = credentials.context.device_id;
    body["agentSession"] = agent_session;
    body["label"] = label;
    body["status"] = status;
    body["device"] = credentials.context.device_name;
    return to_wire_json(body);
}

void push_agent_session_notice(const std::string& url, const std::string& body, TlsConfig tls,
                               std::chrono::milliseconds timeout) {
    // The optional lets the context be built inside the try and still live through the request
    // below.
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception&) {
        return;  // no runtime: nothing is sent
    }
    HttpRequest request{.url = url, .headers = {}, .body = body, .timeout = timeout};
    auto answer = block_on_bridge_request(*io, request, std::move(tls));
    if (!answer) {
        log_warn("notifyAgentSession failed: {}", answer.error().message);
    } else if (answer->status != 200) {
        log_warn("notifyAgentSession answered HTTP {}", answer->status);
    }
}

AgentSessionPush::AgentSessionPush(std::shared_ptr<BridgeCredentialsSlot> credentials, TlsConfig tls)
    : credentials_(std::move(credentials)), tls_(std::move(tls)) {}

void AgentSessionPush::notify_agent_session(const std::string& agent_session, const std::string& label,
                                            const std::string& status) const {
    // A null slot and a slot without a session take the same path: the notice is dropped with a
    // log line.
    auto credentials = credentials_ ? credentials_->read() : std::nullopt;
    if (!credentials) {
        log_info("agentic lumo: no bridge session - push not sent");
        return;
    }
    std::string url = credentials->context.bridge_url + "/notifyAgentSession";
    // The body is finished here, so the thread owns all it needs and a later change of session
    // does not affect it.
    std::string body = agent_session_notice_body(*credentials, agent_session, label, status);
    // Nobody waits for a notice; one that cannot start is dropped.
    (void)pushes_->spawn("agent-push", [url = std::move(url), body = std::move(body), tls = tls_] {
        push_agent_session_notice(url, body, tls);
    });
}

}  // namespace telvoro
