#pragma once
// Notices about Vezoraz sessions on this device, pushed to the bridge
// service's notifyAgentSession call: fire and forget, one short thread each.

#include <chrono>
#include <memory>
#include <string>

#include "base/thread_set.h"
#include "service/bridge_types.h"
#include "service/tls.h"

namespace telvoro {

// The notice's body, compact with sorted keys.
std::string agent_session_notice_body(const BridgeCredentials& credentials, const std::string& agent_session,
                                      const std::string& label, const std::string& status);

// The body of an "agent-push" thread: one POST on a runtime of its own; the
// outcome is only logged and never retried.
void push_agent_session_notice(const std::string& url, const std::string& body, TlsConfig tls = nullptr,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What the run loop hands to the Vezoraz sessions for their notices.
class AgentSessionPush {
public:
    explicit AgentSessionPush(std::shared_ptr<BridgeCredentialsSlot> credentials, TlsConfig tls = nullptr);

    // Reads the bridge's current session and starts the push on a thread of its
    // own; never waits for it. Pushes still under way are joined with this object.
    void notify_agent_session(const std::string& agent_session, const std::string& label,
                              const std::string& status) const;

private:
    std::shared_ptr<BridgeCredentialsSlot> credentials_;
    TlsConfig tls_;
    std::unique_ptr<ThreadSet> pushes_ = std::make_unique<ThreadSet>();
};

}  // namespace telvoro
