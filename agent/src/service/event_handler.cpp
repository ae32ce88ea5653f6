/*
 * Supplies the device's side of the bridge session: a reload of identity and settings into a
 * BridgeContext, a locked queue for outgoing items, a loopback port probe, and the handler that
 * reports capabilities and answers wakes. The handler works through the operations given to it,
 * and one left unset counts as unavailable. The queue is finished for good once closed, while the
 * handler keeps its last probe results behind a mutex for a minute. Screen and port wakes are
 * checked first and then brought up through prepare_vipd, whose failures are logged and returned
 * as text.
 */
#include "service/event_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "core/config.h"
#include "core/fingerprint.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/platform.h"

namespace telvoro {

using namespace std::chrono_literals;

// ---- the configuration reloader ----

namespace {

// The debug form quotes the text the way a string literal would be written.
std::string debug_quoted(std::string_view text) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b" in quotes, while line feeds
    // and other control characters pass unchanged.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string reload_error_debug(const ReloadError& error) {
    switch (error.kind) {
        case ReloadError::Kind::Identity: return fmt::format("Identity({})", debug_quoted(error.text));
        case ReloadError::Kind::Config: return fmt::format("Config({})", debug_quoted(error.text));
        case ReloadError::Kind::V1Bridge: return "V1Bridge";
    }
    // Reached only by a kind outside the enumeration; it gives the function a value on that path
    // too.
    return "V1Bridge";
}

std::string system_host_name() {
    // The buffer is zeroed and one byte longer than the size handed to gethostname, so a cut name
    // that comes back without a terminator still ends inside it. A failed call gives an empty
    // name.
    std::array<char, 257> buffer{};
    if (::gethostname(buffer.data(), 256) != 0) return {};
    return std::string(trim(std::string_view(buffer.data(), ::strnlen(buffer.data(), 256))));
}

FileConfigReloader::FileConfigReloader(InstallLayout layout) : layout_(std::move(layout)) {}

// The first failure wins, in the order identity, properties, bridge version, so a device with
// several problems reports just the first. Nothing is kept between calls.
std::expected<BridgeContext, ReloadError> FileConfigReloader::reload_device_context() {
    auto identity = load_layout_identity(layout_);
    if (!identity) return std::unexpected(ReloadError{ReloadError::Kind::Identity, identity.error().text()});
    auto config = load_layout_properties(layout_);
    if (!config) return std::unexpected(ReloadError{ReloadError::Kind::Config, config.error().text()});
    if (!is_v2_bridge_url(config->bridge_url)) return std::unexpected(ReloadError{ReloadError::Kind::V1Bridge, {}});

    auto device = std::make_shared<DeviceContext>();
    device->signer.private_key = identity->private_key;
    device->signer.device_id = std::string(trim(identity->device_id));
    device->signer.agent_version = kAgentVersion;
    device->device_self_url = config->api_url;
    // The slash is added only when missing, so a base ending in "/v1" and one ending in "/v1/"
    // both give "/v1/device_self".
    if (!device->device_self_url.ends_with('/')) device->device_self_url += '/';
    device->device_self_url += "device_self";
    device->api_key = config->public_key;
    device->device_id = identity->device_id;
    device->user_id = identity->user_id;

    BridgeContext context;
    context.api_url = std::string(trim(config->api_url));
    if (!context.api_url.ends_with('/')) context.api_url += '/';
    // All trailing slashes go, not just one: "host//" becomes "host". The loop also ends on a text
    // of slashes alone, which becomes empty.
    context.bridge_url = std::string(trim(config->bridge_url));
    while (context.bridge_url.ends_with('/')) context.bridge_url.pop_back();
    context.api_key = config->public_key;
    context.user_id = identity->user_id;
    context.device_id = identity->device_id;
    // Handed over last because the context holds it as const: its fields have to be filled in
    // before this point.
    context.device = std::move(device);
    context.device_name = system_host_name();
    context.fingerprint = compute_hardware_fingerprint();
    context.platform = std::string(platform::system_name());
    return context;
}

// ---- the outgoing queue ----

OutgoingQueue::OutgoingQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

// Returns false once the queue is closed, and the item is then dropped. The wake callback is
// copied under the lock but called after it is released, so a callback that calls take() at once
// does not deadlock. A close() can slip in between, so the callback may still run just after it.
bool OutgoingQueue::send(OutgoingItem item) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        items_.push_back(std::move(item));
        wake = wake_;
    }
    if (wake) wake();
    return true;
}

// An empty result means either nothing waiting or a closed queue; closed() tells the two apart.
std::optional<OutgoingItem> OutgoingQueue::take() {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.empty()) return std::nullopt;
    OutgoingItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

// Items not yet taken are discarded. Dropping the callback also lets go of whatever it captured.
void OutgoingQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    wake_ = nullptr;
}

bool OutgoingQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- the local port probe ----

namespace {

// The limit holds for one connection attempt, so a probe that tries both address families can take
// about two seconds.
constexpr int kProbeLimitMs = 1000;

// The socket is non-blocking so that a connect that gets no reply is bounded by poll rather than
// by the system's much longer timeout.
bool connects(const sockaddr* address, socklen_t length, int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, address, length) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = 0;
        // A signal that interrupts the wait starts it again with the full limit.
        do {
            ready = ::poll(&waiting, 1, kProbeLimitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int error = 0;
            socklen_t size = sizeof(error);
            // Writable only means that the attempt has ended; a refused connection gets here too.
            // SO_ERROR holds the outcome, with 0 for connected. On a timeout poll returns 0 and
            // the port counts as closed.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool probe_loopback_port(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // IPv6 is tried when IPv4 fails, for a service that listens on ::1 alone.
    if (connects(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), AF_INET)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return connects(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), AF_INET6);
}

// ---- the device's handler ----

namespace {

constexpr std::uint16_t kScreenPort = 5900;
constexpr auto kProbeAgain = 60s;

WakeAnswer failed(std::string text) { return std::unexpected(std::move(text)); }

std::string declined_text(const Wake& wake) {
    return fmt::format("This device cannot start a '{}' connection", wake_target_kind_name(wake.target));
}

void log_not_started(const Wake& wake, std::string_view failure) {
    // The request id, the target name and the failure text can carry outside text, so control
    // characters are replaced to keep the entry on one log line.
    log_warn("wake {} ({}) not started: {}", replace_control_chars(wake.request_id),
             replace_control_chars(wake_target_kind_name(wake.target)), replace_control_chars(failure));
}

}  // namespace

// The clock is taken from ops_ because `operations` has already been moved from, which requires
// ops_ to be initialised before clock_. Without a given clock the real one is used.
DeviceEventHandler::DeviceEventHandler(DeviceEventOperations operations)
    : ops_(std::move(operations)), clock_(ops_.clock != nullptr ? *ops_.clock : real_clock()) {}

CapabilitySnapshot DeviceEventHandler::capability_snapshot() {
    CapabilitySnapshot snapshot;
    // The agent_cli offer is asked for afresh on each call, outside the cache, so a changed port
    // or session count shows at once.
    if (auto offer = ops_.agent_cli ? ops_.agent_cli() : std::nullopt) {
        snapshot.agent_cli_offered = true;
        snapshot.agent_cli_port = offer->port;
        snapshot.agent_cli_sessions = saturating_cast<std::uint32_t>(offer->held_sessions);
    }
    // Held through the probes as well, so a second caller waits for the new result instead of
    // probing a second time.
    std::lock_guard lock(cache_mutex_);
    const MonoTime now = clock_.now();
    // The first call probes. After that, a call 59 seconds later reuses the results and one at 60
    // seconds probes again, so a change can go unnoticed for up to a minute.
    if (!probed_at_ || now - *probed_at_ >= kProbeAgain) {
        lumo_out_ = ops_.lumo_out_available && ops_.lumo_out_available();
        screen_ = probe_local_port(kScreenPort);
        probed_at_ = now;
    }
    snapshot.screen_state = screen_ ? ScreenState::Available : ScreenState::Unavailable;
    // The port number is filled in even when nothing answered, so readers have to check
    // screen_port_known before using it.
    snapshot.screen_port_known = screen_;
    snapshot.screen_port = kScreenPort;
    snapshot.lumo_out_offered = lumo_out_;
    return snapshot;
}

bool DeviceEventHandler::probe_local_port(std::uint16_t port) { return ops_.probe && ops_.probe(port); }

// An empty result means that the daemon is ready; a text is the reason why it is not.
std::optional<std::string> DeviceEventHandler::prepare_vipd() {
    if (!ops_.prepare_vipd) return "tel-vipd is not supervised on this device right now";
    return ops_.prepare_vipd();
}

WakeAnswer DeviceEventHandler::carry_out_wake(const Wake& wake, const TaskContext&) {
    std::optional<std::string> failure;
    switch (wake.target.kind) {
        case WakeTargetKind::Screen:
            // Probes now rather than using the snapshot's cached result, which may be up to a
            // minute old.
            if (!probe_local_port(kScreenPort)) return failed("Screen sharing is not switched on on this device");
            if (auto error = prepare_vipd()) {
                failure = fmt::format("Screen sharing did not start on this device ({})", *error);
            }
            break;
        case WakeTargetKind::Port:
            // Checked before prepare_vipd so that a bad request does not start anything: a missing
            // port, 0 and 65536 are refused, 1 and 65535 pass.
            if (!wake.target_port || *wake.target_port < 1 || *wake.target_port > 65535) {
                return failed("The wake asked for a port and carried none");
            }
            if (auto error = prepare_vipd()) {
                failure = fmt::format("Port {} could not be reached on this device ({})", *wake.target_port, *error);
            }
            break;
        case WakeTargetKind::Vip:
            if (auto error = prepare_vipd()) failure = fmt::format("The virtual IP daemon did not come up ({})", *error);
            break;
        // Join wakes have their own path in start_join_wake; one that arrives here is declined
        // like an unknown kind.
        case WakeTargetKind::Join:
        case WakeTargetKind::Other: return failed(declined_text(wake));
    }
    // Success carries an empty optional, as there is no text to pass on. The refusals returned
    // directly from the switch skip the log line below.
    if (!failure) return std::optional<std::string>{};
    // Has to come before the return, which moves the text away.
    log_not_started(wake, *failure);
    return failed(std::move(*failure));
}

bool DeviceEventHandler::start_lumoout(const LumoOutRequest& request, const TaskContext& task) {
    return ops_.start_lumoout && ops_.start_lumoout(request, task);
}

void DeviceEventHandler::lumolink_changed(LumoLinkCause cause, const BridgeContext& context,
                                          const BridgeSession& session) {
    if (ops_.lumolink_changed) ops_.lumolink_changed(cause, context, session);
}

WakeAnswer DeviceEventHandler::start_join_wake(const Wake& wake, const TaskContext& task) {
    if (ops_.start_join_wake) {
        // The operation may return nothing to say that it does not take this wake, which then gets
        // the same refusal as an unset operation.
        if (auto answer = ops_.start_join_wake(wake, task)) return std::move(*answer);
    }
    std::string text = declined_text(wake);
    log_not_started(wake, text);
    return failed(std::move(text));
}

bool DeviceEventHandler::on_join_withdrawn(const std::string& request_id) {
    return ops_.on_join_withdrawn && ops_.on_join_withdrawn(request_id);
}

void DeviceEventHandler::control_automation(const AutomationControl& control) {
    if (ops_.control_automation) ops_.control_automation(control);
}

}  // namespace telvoro
