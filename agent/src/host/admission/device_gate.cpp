/*
 * Decides what a credential may do, from memory where possible and otherwise by asking the
 * plugged-in checker. check_device_gate() tries check_device_gate_at_once() first; on a miss it
 * calls the checker with no lock held, then stores the answer or forgets the credential's
 * standing. One mutex guards three maps keyed by SHA-256: expiring answers, credentials last
 * allowed, and credentials an Owner used. A shared counter stamps their entries, and the lowest
 * stamp is evicted first. The two memories are separate from the cache, so a credential is still
 * recognised after its answer expires.
 */
#include "host/admission/device_gate.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "core/layout.h"
#include "core/log.h"
#include "host/admission/source_admission.h"
#include "service/curl.h"

namespace telvoro {

namespace {

constexpr std::string_view kTicketOnlyEnv = "TELVORO_AGENT_TICKET_ONLY";

// Returned before insert() is reached, so this refusal never enters the cache and its ttl only
// informs whoever reads the answer.
GateAnswer ticket_required_answer() {
    GateAnswer answer;
    answer.allowed = false;
    answer.files_right = "off";
    answer.reason = "ticket_required";
    answer.ttl = 60;
    answer.agentic = AgenticAccess::None;
    return answer;
}

}  // namespace

CredentialKind credential_kind(std::string_view credential) {
    const std::string_view trimmed = trim(credential);
    if (trimmed.starts_with(kDeviceTicketPrefix)) return CredentialKind::DeviceTicket;
    if (trimmed.starts_with(kAgentTicketPrefix)) return CredentialKind::AgentTicket;
    // Anything without a known prefix counts as a sign-in, so ticket-only mode refuses a mistyped
    // ticket too.
    return CredentialKind::SignIn;
}

DeviceGate::DeviceGate(GateSetup setup) : setup_(std::move(setup)) {
    if (!setup_.clock) setup_.clock = shared_real_clock();
    // One way to ask: a checker that cannot be stopped runs its call to the end.
    if (!setup_.stoppable_checker && setup_.checker) {
        // The plain checker moves into the wrapper; from here on only stoppable_checker may be
        // called.
        setup_.stoppable_checker = [checker = std::move(setup_.checker)](std::string_view credential,
                                                                         std::stop_token) {
            return checker(credential);
        };
    }
}

std::size_t DeviceGate::cached_entries() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::optional<GateAnswer> DeviceGate::cached(const Sha256Digest& key, MonoTime now) {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(key);
    if (found == cache_.end() || !(now < found->second.expires)) return std::nullopt;
    // A hit renews the entry's place in the eviction order but not its expiry, so even a busy
    // credential is put to the checker again.
    found->second.last_use = use_counter_.fetch_add(1);
    return found->second.answer;
}

void DeviceGate::forget_allowed(const Sha256Digest& key) {
    std::lock_guard lock(mutex_);
    allowed_before_.erase(key);
    owner_allowed_.erase(key);
}

bool DeviceGate::allowed_before(std::string_view trimmed_credential) const {
    // Hashed exactly as given: stray blanks would make a different key from the one
    // check_device_gate() stored.
    const Sha256Digest key = sha256(trimmed_credential);
    std::lock_guard lock(mutex_);
    return allowed_before_.contains(key);
}

bool DeviceGate::owner_allowed_before(std::string_view trimmed_credential) const {
    const Sha256Digest key = sha256(trimmed_credential);
    std::lock_guard lock(mutex_);
    return owner_allowed_.contains(key);
}

void DeviceGate::note_owner_allowed(std::string_view trimmed_credential) {
    const Sha256Digest key = sha256(trimmed_credential);
    std::lock_guard lock(mutex_);
    if (setup_.max_owner_allowed == 0) return;
    // Renewing a credential already held needs no room, so at the limit it evicts nobody.
    if (!owner_allowed_.contains(key) && owner_allowed_.size() >= setup_.max_owner_allowed) {
        owner_allowed_.erase(std::ranges::min_element(
            owner_allowed_, [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    owner_allowed_.insert_or_assign(key, use_counter_.fetch_add(1));
}

void DeviceGate::insert(const Sha256Digest& key, const GateAnswer& answer, MonoTime now) {
    std::lock_guard lock(mutex_);
    // Clears the same two memories as forget_allowed(), which cannot be called here because it
    // would lock the mutex again.
    if (!answer.allowed) {
        allowed_before_.erase(key);
        owner_allowed_.erase(key);
    } else if (setup_.max_allowed_before > 0) {
        if (!allowed_before_.contains(key) && allowed_before_.size() >= setup_.max_allowed_before) {
            allowed_before_.erase(std::ranges::min_element(
                allowed_before_, [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        allowed_before_.insert_or_assign(key, use_counter_.fetch_add(1));
    }
    // Expired answers go first, so live ones are evicted only when the cache is still full.
    std::erase_if(cache_, [now](const auto& item) { return item.second.expires <= now; });
    // The floor of 1 keeps the clamp's upper bound from dropping below its lower one. With a limit
    // of 300, a ttl of 0 is kept for 1 second, 60 for 60 and 3600 for 300.
    const auto max_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(setup_.max_lifetime.count(), 1));
    const auto lifetime = std::chrono::seconds(std::clamp<std::uint64_t>(answer.ttl, 1, max_seconds));
    // With max_entries at 0 the emptiness test ends the loop, and the new answer is still stored
    // alone.
    while (!cache_.empty() && cache_.size() >= setup_.max_entries) {
        const auto oldest = std::ranges::min_element(
            cache_, [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
        cache_.erase(oldest);
    }
    cache_.insert_or_assign(key, GateEntry{answer, now + lifetime, use_counter_.fetch_add(1)});
}

std::optional<GateOutcome> check_device_gate_at_once(DeviceGate& gate, std::optional<std::string_view> credential) {
    const std::string_view trimmed = credential ? trim(*credential) : std::string_view();
    if (trimmed.empty()) return NoCredential{};
    if (credential_kind(trimmed) == CredentialKind::SignIn && gate.setup_.ticket_only) {
        return ticket_required_answer();
    }
    if (auto hit = gate.cached(sha256(trimmed), gate.setup_.clock->now())) return std::move(*hit);
    return std::nullopt;
}

GateOutcome check_device_gate(DeviceGate& gate, std::optional<std::string_view> credential, std::stop_token stop) {
    if (auto decided = check_device_gate_at_once(gate, credential)) return std::move(*decided);
    // The credential is present here, since a missing or blank one was answered above.
    const std::string_view trimmed = trim(*credential);
    const CredentialKind kind = credential_kind(trimmed);
    const Sha256Digest key = sha256(trimmed);

    if (kind == CredentialKind::SignIn && !gate.setup_.sign_ins_expected) {
        // Logged only when the cache had no answer, and with just the first 4 bytes of the hash,
        // so the sign-in itself stays out of the log.
        log_info("device gate: a caller sent its account sign-in, not a device ticket (legacy, N-1; "
                 "served until {}=1) - token {}",
                 kTicketOnlyEnv, hex_lower(std::span<const std::uint8_t>(key.data(), 4)));
    }
    if (!gate.setup_.stoppable_checker) return GateUnavailable{"no account checker"};
    // Two callers with the same credential may both be asking here; the later answer to be stored
    // wins.
    auto answer = gate.setup_.stoppable_checker(trimmed, std::move(stop));
    // An error is not a refusal: nothing is cached and the credential keeps its allowed-before
    // standing.
    if (!answer) return GateUnavailable{answer.error().message};
    if (answer->allowed || gate.setup_.cache_refusals) {
        // Taken after the check: the checker may have taken a while.
        gate.insert(key, *answer, gate.setup_.clock->now());
    } else {
        // A refusal that is not cached must still end the standing, or allowed_before() would go
        // on returning true.
        gate.forget_allowed(key);
    }
    return std::move(*answer);
}

const std::optional<std::string>& device_owner_id(const DeviceGate& gate) {
    return gate.owner_id();
}

std::shared_ptr<DeviceGate> new_unattended_gate(const InstallLayout& layout, std::optional<std::string> owner_id,
                                                std::shared_ptr<const Clock> clock) {
    GateSetup setup;
    setup.owner_id = std::move(owner_id);
    // The layout is copied because the gate outlives this call, and each check gets its own runner
    // tied to its own stop token.
    setup.stoppable_checker = [layout](std::string_view credential, std::stop_token stop) {
        return ask_service_gate(layout, credential, system_curl_runner(std::move(stop)));
    };
    // Read once, so a later change of the variable does not affect this gate.
    setup.ticket_only = env_flag_is_set(kTicketOnlyEnv);
    setup.cache_refusals = true;
    setup.sign_ins_expected = false;
    setup.clock = std::move(clock);
    return std::make_shared<DeviceGate>(std::move(setup));
}

}  // namespace telvoro

