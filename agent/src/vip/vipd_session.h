#pragma once
// The daemon's own bridge session: one user_getsession request through the
// system curl, and the source that keeps the last session so that an ordinary
// restart reuses it while a refused one is replaced ("re-minted").

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/bridge_refusal.h"
#include "core/identity.h"
#include "service/curl.h"

namespace telvoro {

struct VipdSession {
    std::string user_id;
    std::string session_id;
    std::string session_hash;
    std::string auth_key;
    std::string worker_url;
    std::int64_t obtained_at = 0;
};

// What makes a running daemon belong to the current configuration.
struct VipdIdentityKey {
    std::string key_fingerprint;
    std::string worker_url;
    bool operator==(const VipdIdentityKey&) const = default;
};

// What a refusal, a failed daemon or a failed session fetch tells about the
// device's standing with the service. Wider than BridgeRefusal by one cause:
// the daemon could not reach the bridge.
struct VipdRefusalNotice {
    BridgeRefusal refusal;
    bool bridge_unreachable = false;  // Transient(BridgeUnreachable); `refusal` then says ConnectionLost
};

struct VipdSessionError {
    enum class Kind { Refused, Unreachable, NoSession, Missing };
    Kind kind = Kind::Unreachable;
    std::uint16_t status = 0;  // Refused
    BridgeRefusal refusal;     // Refused
    std::string detail;        // Unreachable: the text; Missing: "user id" or "ostrelinApiUrl"

    [[nodiscard]] std::string text() const;
    // The notice a failed start appends for it.
    [[nodiscard]] VipdRefusalNotice notice() const;
};

template <class T>
using VipdSessionResult = std::expected<T, VipdSessionError>;

// "NewSession", "Replaced", "Reauth(AuthRefused)", "Transient(NetworkDown, Some(30))".
std::string structural_refusal_text(const BridgeRefusal& refusal);

// What the supervisor asks for sessions. Called from the supervisor thread
// only; `stop` (the supervisor's own) ends a request under way.
class VipdSessionProvider {
public:
    virtual ~VipdSessionProvider() = default;
    virtual VipdSessionResult<VipdSession> current_session(const std::stop_token& stop) = 0;
    virtual VipdSessionResult<VipdSession> remint_session(const std::stop_token& stop) = 0;
    [[nodiscard]] virtual VipdIdentityKey identity_key() const = 0;
    [[nodiscard]] virtual std::string device_id() const = 0;
};

struct VipdSessionSettings {
    std::string api_url;
    std::string auth_key;
    std::string user_id;     // trimmed
    std::string worker_url;  // the bridge URL in its WebSocket form
    DeviceContext device;
    std::string curl;        // chosen once
    std::chrono::milliseconds run_limit{30'000};
};

class VipdSessionSource final : public VipdSessionProvider {
public:
    explicit VipdSessionSource(VipdSessionSettings settings) : settings_(std::move(settings)) {}

    VipdSessionResult<VipdSession> current_session(const std::stop_token& stop) override;
    VipdSessionResult<VipdSession> remint_session(const std::stop_token& stop) override;
    [[nodiscard]] VipdIdentityKey identity_key() const override;
    [[nodiscard]] std::string device_id() const override { return settings_.device.device_id; }

private:
    VipdSessionSettings settings_;
    std::mutex mutex_;
    std::optional<VipdSession> cached_;
};

// The curl configuration of one user_getsession request.
std::string vipd_session_config(std::string_view url, const HeaderList& headers, std::string_view body);

// Reads curl's finished run: the body and the status after its last line feed.
VipdSessionResult<VipdSession> read_vipd_session_answer(const CurlRun& run, const VipdSessionSettings& settings,
                                                        std::int64_t now_unix);

// One request; a stop asked for while curl runs ends it (Unreachable).
VipdSessionResult<VipdSession> obtain_vipd_bridge_session(const VipdSessionSettings& settings,
                                                          const std::stop_token& stop = {});

}  // namespace telvoro
