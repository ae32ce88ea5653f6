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
    return "V1Bridge";
}

std::string system_host_name() {
    std::array<char, 257> buffer{};
    if (::gethostname(buffer.data(), 256) != 0) return {};
    return std::string(trim(std::string_view(buffer.data(), ::strnlen(buffer.data(), 256))));
}

FileConfigReloader::FileConfigReloader(std::filesystem::path identity_dir, std::filesystem::path properties_file)
    : identity_dir_(std::move(identity_dir)), properties_file_(std::move(properties_file)) {}

std::expected<BridgeContext, ReloadError> FileConfigReloader::reload_device_context() {
    auto identity = load_identity(identity_dir_);
    if (!identity) return std::unexpected(ReloadError{ReloadError::Kind::Identity, identity.error().text()});
    auto config = load_properties(properties_file_);
    if (!config) return std::unexpected(ReloadError{ReloadError::Kind::Config, config.error().text()});
    if (!is_v2_bridge_url(config->bridge_url)) return std::unexpected(ReloadError{ReloadError::Kind::V1Bridge, {}});

    auto device = std::make_shared<DeviceContext>();
    device->signer.private_key = identity->private_key;
    device->signer.device_id = std::string(trim(identity->device_id));
    device->signer.agent_version = kAgentVersion;
    device->device_self_url = config->api_url;
    if (!device->device_self_url.ends_with('/')) device->device_self_url += '/';
    device->device_self_url += "device_self";
    device->api_key = config->public_key;
    device->device_id = identity->device_id;
    device->user_id = identity->user_id;

    BridgeContext context;
    context.api_url = std::string(trim(config->api_url));
    if (!context.api_url.ends_with('/')) context.api_url += '/';
    context.bridge_url = std::string(trim(config->bridge_url));
    while (context.bridge_url.ends_with('/')) context.bridge_url.pop_back();
    context.api_key = config->public_key;
    context.user_id = identity->user_id;
    context.device_id = identity->device_id;
    context.device = std::move(device);
    context.device_name = system_host_name();
    context.fingerprint = compute_hardware_fingerprint();
    context.platform = std::string(platform::system_name());
    return context;
}

// ---- the outgoing queue ----

OutgoingQueue::OutgoingQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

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

std::optional<OutgoingItem> OutgoingQueue::take() {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.empty()) return std::nullopt;
    OutgoingItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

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

constexpr int kProbeLimitMs = 1000;

bool connects(const sockaddr* address, socklen_t length, int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, address, length) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, kProbeLimitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int error = 0;
            socklen_t size = sizeof(error);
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
    if (connects(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4), AF_INET)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    return connects(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6), AF_INET6);
}

// ---- the least handler ----

namespace {

constexpr std::uint16_t kScreenPort = 5900;
constexpr auto kScreenCacheFor = 60s;

}  // namespace

LeastEventHandler::LeastEventHandler(AgentCliSource agent_cli, PortProbe probe, const Clock& clock)
    : agent_cli_(std::move(agent_cli)), probe_(std::move(probe)), clock_(clock) {}

CapabilitySnapshot LeastEventHandler::capability_snapshot() {
    CapabilitySnapshot snapshot;
    if (auto offer = agent_cli_ ? agent_cli_() : std::nullopt) {
        snapshot.agent_cli_offered = true;
        snapshot.agent_cli_port = offer->port;
        snapshot.agent_cli_sessions = saturating_cast<std::uint32_t>(offer->held_sessions);
    }
    std::lock_guard lock(mutex_);
    auto now = clock_.now();
    if (!screen_checked_at_ || now - *screen_checked_at_ >= kScreenCacheFor) {
        screen_ = probe_local_port(kScreenPort) ? ScreenState::Available : ScreenState::Unavailable;
        screen_checked_at_ = now;
    }
    snapshot.screen_state = screen_;
    snapshot.screen_port_known = true;
    snapshot.screen_port = kScreenPort;
    return snapshot;
}

bool LeastEventHandler::probe_local_port(std::uint16_t port) {
    return probe_ && probe_(port);
}

WakeAnswer LeastEventHandler::wake_without_logging(const Wake& wake) {
    switch (wake.target.kind) {
        case WakeTargetKind::Screen:
            if (probe_local_port(kScreenPort)) return std::optional<std::string>{};
            return std::unexpected(std::string("Screen sharing is not switched on on this device"));
        case WakeTargetKind::Port:
            if (!wake.target_port || *wake.target_port < 1 || *wake.target_port > 65535) {
                return std::unexpected(std::string("The wake asked for a port and carried none"));
            }
            [[fallthrough]];
        case WakeTargetKind::Vip:
            // The port is reached through the virtual-IP daemon, which nothing supervises here.
            return std::unexpected(std::string("tel-vipd is not supervised on this device right now"));
        case WakeTargetKind::Join:
        case WakeTargetKind::Other: break;
    }
    return std::unexpected(fmt::format("This device cannot start a '{}' connection", wake_target_kind_name(wake.target)));
}

WakeAnswer LeastEventHandler::carry_out_wake(const Wake& wake, const TaskContext&) {
    auto answer = wake_without_logging(wake);
    if (!answer) {
        log_warn("wake {} ({}) not started: {}", replace_control_chars(wake.request_id),
                 replace_control_chars(wake_target_kind_name(wake.target)), replace_control_chars(answer.error()));
    }
    return answer;
}

bool LeastEventHandler::start_lumoout(const LumoOutRequest&, const TaskContext&) {
    return false;  // this device does not start Lumo-outs
}

void LeastEventHandler::lumolink_changed(LumoLinkCause, const BridgeContext&, const BridgeSession&) {}

WakeAnswer LeastEventHandler::start_join_wake(const Wake& wake, const TaskContext& task) {
    return carry_out_wake(wake, task);  // without a join manager a join is an ordinary wake
}

bool LeastEventHandler::on_join_withdrawn(const std::string&) {
    return false;
}

void LeastEventHandler::control_automation(const AutomationControl&) {}

}  // namespace telvoro
