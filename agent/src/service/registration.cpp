/*
 * Registers the device with the bridge service and turns the answer into an outcome the session
 * can act on. register_wake_target finds the LAN address, builds the body, posts it and has
 * registration_outcome read the answer. reregister_wake_target runs the same path for a task and
 * translates the outcome into a connection event or a refusal for its caller. When post_http
 * yields nothing, nullopt is passed up and no event is published.
 */
#include "service/registration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "service/bridge_runtime.h"
#include "service/http_client.h"
#include "service/refusal.h"

namespace telvoro {

std::string registration_body(const BridgeContext& context, const BridgeSession& session,
                              const std::optional<std::string>& lan_address) {
    Json body = Json::object();
    put_session_auth_fields(body, session);
    body["deviceid"] = context.device_id;
    body["platform"] = context.platform;
    body["deviceName"] = context.device_name;
    // The hash and its kind travel together; without a fingerprint neither field is sent.
    if (context.fingerprint) {
        body["deviceHash"] = *context.fingerprint;
        body["deviceIdKind"] = "agent_hardware";
    }
    if (lan_address) body["lanAddress"] = *lan_address;
    return to_wire_json(body);
}

bool is_reportable_lan_address(std::uint32_t address) {
    if (address == 0) return false;
    if ((address >> 24) == 127) return false;                 // 127.0.0.0/8
    if ((address >> 16) == 0xA9FE) return false;              // 169.254.0.0/16
    if ((address & 0xFFC00000U) == 0x64400000U) return false;  // 100.64.0.0/10
    return true;
}

std::optional<std::string> local_lan_address() {
    // A failure at this or a later step only means that no address is found; registration then
    // goes on without lanAddress.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> found;
    // Binding to the zero address and port leaves the choice to the kernel. connect then fixes the
    // source address for the route, which is why getsockname has to come after it.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    // Connecting a UDP socket only picks the route; no packet leaves.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) == 0 && own.sin_family == AF_INET &&
        is_reportable_lan_address(ntohl(own.sin_addr.s_addr))) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &own.sin_addr, text, sizeof(text)) != nullptr) found = text;
    }
    ::close(fd);
    return found;
}

RegistrationOutcome registration_outcome(const Result<HttpAnswer>& answer, const std::string& platform) {
    if (!answer) {
        log_warn("registerPelworthWakeTarget failed: {}", answer.error().message);
        return refusal_of_answer(answer);
    }
    if (answer->status != 200) {
        log_warn("registerPelworthWakeTarget answered HTTP {}", answer->status);
        return refusal_of_answer(answer);
    }
    // A 200 is enough to count as registered. A body that is empty, not JSON or without a text
    // status leaves this false, and the outcome is RegisteredActive.
    bool elsewhere = false;
    if (auto body = parse_json(answer->body); body && body->is_object()) {
        auto status = body->find("status");
        // The order of the tests matters: the iterator must be valid before it is read, and
        // get_ref needs a value already known to be a string.
        elsewhere = status != body->end() && status->is_string() && status->get_ref<const std::string&>() == "elsewhere";
    }
    log_info("registered as a wake target ({}, {})", replace_control_chars(platform),
             elsewhere ? "elsewhere" : "active");
    if (elsewhere) return RegisteredElsewhere{};
    return RegisteredActive{};
}

boost::asio::awaitable<std::optional<RegistrationOutcome>> register_wake_target(
    BridgeRuntime& runtime, const WatchReader<ConnectionView>& view, const BridgeContext& context,
    const BridgeSession& session) {
    HttpRequest request{
        .url = context.bridge_url + "/registerPelworthWakeTarget",
        .headers = {},
        .body = registration_body(context, session, local_lan_address()),
        .timeout = runtime.settings.timings.request_timeout,
    };
    auto answer = co_await post_http(runtime, view, std::move(request));
    if (!answer) co_return std::nullopt;
    co_return registration_outcome(*answer, context.platform);
}

boost::asio::awaitable<std::optional<BridgeRefusal>> reregister_wake_target(BridgeRuntime& runtime,
                                                                           const TaskContext& task) {
    auto outcome = co_await register_wake_target(runtime, task.link.view, task.context, task.session);
    if (!outcome) co_return std::nullopt;
    // Registration in another account is told through the event, not as a refusal, so the caller
    // gets nullopt here too.
    if (std::holds_alternative<RegisteredElsewhere>(*outcome)) {
        co_await publish_connection_event(runtime, task.link, ConnectionEvent::device_removed());
        co_return std::nullopt;
    }
    if (const auto* refusal = std::get_if<BridgeRefusal>(&*outcome)) {
        // These two go back to the caller before any event is published. Replaced and Transient
        // are logged and then treated like a successful registration.
        if (std::holds_alternative<BridgeRefusal::NewSession>(refusal->value) ||
            std::holds_alternative<BridgeRefusal::Reauth>(refusal->value)) {
            co_return *refusal;
        }
        // The open socket still carries the device's presence.
        log_warn("re-register failed ({}); the open socket stands for it", describe_refusal(*refusal));
    }
    // Reached for RegisteredActive and for the refusals tolerated above.
    co_await publish_connection_event(runtime, task.link, ConnectionEvent::registered());
    co_return std::nullopt;
}

}  // namespace telvoro
