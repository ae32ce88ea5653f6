#pragma once
// The gate of every local host: what the holder of a credential may do on this
// device, asked of a checker the process plugs in and kept in a bounded cache
// keyed by the credential's SHA-256.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "service/actions.h"

namespace telvoro {

struct InstallLayout;

// The service's fixed ticket prefixes.
inline constexpr std::string_view kDeviceTicketPrefix = "tvdt_";
inline constexpr std::string_view kAgentTicketPrefix = "tvat_";

enum class CredentialKind { DeviceTicket, AgentTicket, SignIn };

// Decided on the trimmed credential; the device-ticket prefix is tested first.
CredentialKind credential_kind(std::string_view credential);

// Given the trimmed credential, the holder's answer or an error text; may block.
using GateChecker = std::function<Result<GateAnswer>(std::string_view credential)>;
// The same for a checker whose call ends early (an error) when `stop` is asked.
using StoppableGateChecker = std::function<Result<GateAnswer>(std::string_view credential, std::stop_token stop)>;

struct GateSetup {
    std::optional<std::string> owner_id{};
    GateChecker checker{};
    StoppableGateChecker stoppable_checker{};  // taken in place of `checker` when set
    bool ticket_only = false;        // account sign-ins are refused unasked
    bool cache_refusals = false;     // refused answers are cached too
    bool sign_ins_expected = false;  // no legacy notice for account sign-ins
    std::size_t max_entries = 512;
    std::chrono::seconds max_lifetime{300};
    // Credentials remembered as allowed before, beyond their cache entries.
    std::size_t max_allowed_before = 256;
    // Of those, the ones an Owner caller was admitted with, kept apart so
    // that what members present never pushes them out.
    std::size_t max_owner_allowed = 64;
    std::shared_ptr<const Clock> clock{};  // none: the real clock
};

struct NoCredential {};
struct GateUnavailable {
    std::string error;
};
using GateOutcome = std::variant<GateAnswer, NoCredential, GateUnavailable>;

struct GateEntry {
    GateAnswer answer;
    MonoTime expires;
    std::uint64_t last_use = 0;
};

class DeviceGate {
public:
    explicit DeviceGate(GateSetup setup);
    DeviceGate(const DeviceGate&) = delete;
    DeviceGate& operator=(const DeviceGate&) = delete;

    [[nodiscard]] const std::optional<std::string>& owner_id() const { return setup_.owner_id; }
    [[nodiscard]] std::size_t cached_entries() const;
    // True when the checker's last answer on this trimmed credential allowed
    // its holder, however long ago (its cache entry may be gone); the memory
    // is bounded and its least recently allowed credential goes first.
    [[nodiscard]] bool allowed_before(std::string_view trimmed_credential) const;
    // The same for the credentials an Owner caller was admitted with; only
    // note_owner_allowed writes this memory, and a refusal clears it.
    [[nodiscard]] bool owner_allowed_before(std::string_view trimmed_credential) const;
    // An Owner caller was admitted with this trimmed credential. When the
    // memory is full, the one the owner used longest ago goes.
    void note_owner_allowed(std::string_view trimmed_credential);
    [[nodiscard]] const std::shared_ptr<const Clock>& clock() const { return setup_.clock; }

private:
    friend GateOutcome check_device_gate(DeviceGate& gate, std::optional<std::string_view> credential,
                                         std::stop_token stop);
    friend std::optional<GateOutcome> check_device_gate_at_once(DeviceGate& gate,
                                                                std::optional<std::string_view> credential);

    std::optional<GateAnswer> cached(const Sha256Digest& key, MonoTime now);
    void insert(const Sha256Digest& key, const GateAnswer& answer, MonoTime now);
    void forget_allowed(const Sha256Digest& key);

    GateSetup setup_;
    mutable std::mutex mutex_;
    std::map<Sha256Digest, GateEntry> cache_;
    std::map<Sha256Digest, std::uint64_t> allowed_before_;  // key to the stamp of its last allowed answer
    std::map<Sha256Digest, std::uint64_t> owner_allowed_;   // key to the stamp of its last Owner admission
    std::atomic<std::uint64_t> use_counter_{0};
};

// The holder's answer, that no credential was sent (none or blanks), or the
// checker's error. May block (see GateLookups); a stop ends the checker's
// call early, as an error.
GateOutcome check_device_gate(DeviceGate& gate, std::optional<std::string_view> credential,
                              std::stop_token stop = {});

// The outcome when the checker need not be asked (no credential, a sign-in
// refused in ticket-only mode, an answer in the cache); none otherwise.
// Never blocks, so the host thread may call it.
std::optional<GateOutcome> check_device_gate_at_once(DeviceGate& gate, std::optional<std::string_view> credential);

const std::optional<std::string>& device_owner_id(const DeviceGate& gate);

// The gate of the unattended agent: the service's gate action through the
// install's identity, refusals cached, ticket-only from TELVORO_AGENT_TICKET_ONLY;
// its calls end at the stop of the look-up that makes them.
std::shared_ptr<DeviceGate> new_unattended_gate(const InstallLayout& layout,
                                                std::optional<std::string> owner_id,
                                                std::shared_ptr<const Clock> clock = nullptr);

}  // namespace telvoro
