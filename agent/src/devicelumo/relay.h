#pragma once
// The local relay of one target: a WebSocket endpoint on 127.0.0.1 that the
// Varnet helper is given as its worker URL. Each helper connection is carried
// to the bridge's "/signal" WebSocket with the device's signed headers, and
// what the bridge says when it refuses or closes is kept for the connector.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devicelumo/connector.h"
#include "devicelumo/device_key.h"

namespace telvoro::devicelumo {

struct RelayParams {
    std::string bridge_url;
    std::string device_id;  // this machine
    std::string userid;     // the company
    std::string deviceid;   // the target
    std::string client_label;
    std::string client_id;
    std::optional<std::string> scope;
    DeviceKey key;
};

// One refusal or close of the bridge.
struct BridgeClose {
    std::uint16_t code = 0;  // a close code, or the HTTP status of a refused upgrade
    std::string reason;      // at most 100 characters
    std::string detail;      // at most 100 characters
    std::optional<std::uint64_t> retry_after;
    bool operator==(const BridgeClose&) const = default;
};

// What the relay's sessions learnt, shared with the connector. Nothing is
// cleared while the relay lives; a later record replaces an earlier one.
struct RelayShared {
    std::mutex mutex;
    std::optional<BridgeClose> last;
    std::optional<BridgeClose> final_close;
    std::optional<std::chrono::steady_clock::time_point> retry_not_before;
    std::uint32_t attempts = 0;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Owns a relay's thread: stopping it, or letting go of the last handle,
// ends the relay and joins the thread.
class RelayThread;

// What the connector keeps of a running relay.
struct RelayHandle {
    std::string token;
    std::shared_ptr<RelayShared> shared;
    StopFlag stop;
    std::uint16_t port = 0;
    std::shared_ptr<RelayThread> thread;
};

BridgeClose parse_bridge_close(std::uint16_t code, std::string_view text);
CloseClass classify_close_reason(const BridgeClose& close);
std::string format_bridge_close(const BridgeClose& close);
// Logs the close and records it as `last`, and as `final` or a retry gate.
void report_relay_error(RelayShared& shared, const BridgeClose& close,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The close frame the helper is given for a recorded close.
struct LocalClose {
    std::uint16_t code = 0;
    std::string reason;
};
LocalClose build_local_close(const BridgeClose& close);

// What a new helper connection is answered with instead of reaching the bridge.
std::optional<BridgeClose> replay_answer(RelayShared& shared, std::chrono::steady_clock::time_point now);

// True when a query piece "r=<token>" carries exactly the token.
bool query_has_token(std::string_view target, std::string_view token);

// "wss://" or "ws://" in place of "https://" or "http://", without trailing "/".
std::string websocket_base(std::string_view bridge_url);
std::string bridge_signal_url(const RelayParams& params);
// The signed headers of one bridge request; values that are not valid header
// values are left out.
std::vector<std::pair<std::string, std::string>> bridge_signal_headers(const RelayParams& params,
                                                                       std::uint64_t unix_seconds,
                                                                       const std::string& nonce);

// The helper's worker URL for a relay.
std::string relay_worker_url(std::uint16_t port, const std::string& token, const std::optional<std::string>& scope);

// Binds the relay's listener, makes its token and starts its thread
// "devicelumo-relay-<target>". The error is the system's.
Result<RelayHandle> start_relay(RelayParams params);
// Ends the relay and joins its thread.
void stop_relay(const RelayHandle& relay);

}  // namespace telvoro::devicelumo
