/*
 * Turns the ways the service refuses or ends a session into one BridgeRefusal: NewSession, Reauth,
 * Replaced or Transient. The reason words are matched in a single function, and both the
 * close-code and the HTTP classifier turn to it when a code does not settle the matter. Whatever
 * stays unrecognised becomes Transient, so these two classifiers return a refusal for every input.
 */
#include "service/refusal.h"

#include <fmt/format.h>

namespace telvoro {

namespace {

BridgeRefusal transient(TransientCause cause, std::optional<std::uint32_t> hint) {
    return {BridgeRefusal::Transient{cause, hint}};
}

}  // namespace

std::optional<BridgeRefusal> classify_refusal_reason(const std::string& reason,
                                                     std::optional<std::uint32_t> retry_hint) {
    // The comparison is exact and case-sensitive, so "Replaced" is not known here and the caller
    // falls through to its own default. The hint is used for retry_later alone.
    if (reason == "session_invalid") return BridgeRefusal{BridgeRefusal::NewSession{}};
    if (reason == "auth_refused") return BridgeRefusal{BridgeRefusal::Reauth{ReauthKind::AuthRefused}};
    if (reason == "key_retired") return BridgeRefusal{BridgeRefusal::Reauth{ReauthKind::KeyRetired}};
    if (reason == "replaced") return BridgeRefusal{BridgeRefusal::Replaced{}};
    if (reason == "retry_later") return transient(TransientCause::RetryLater, retry_hint);
    return std::nullopt;
}

BridgeRefusal classify_close_code(std::uint16_t code, const std::optional<std::string>& reason,
                                  std::optional<std::uint32_t> retry_hint) {
    switch (code) {
        case 4401: return {BridgeRefusal::NewSession{}};
        case 4403:
            // An absent reason compares unequal to the text, so a bare 4403 gives AuthRefused
            // without a separate check.
            return {BridgeRefusal::Reauth{reason == "key_retired" ? ReauthKind::KeyRetired
                                                                  : ReauthKind::AuthRefused}};
        case 4409: return {BridgeRefusal::Replaced{}};
        case 4503: return transient(TransientCause::RetryLater, retry_hint);
        default: break;
    }
    // Other codes may still carry a known word: 1000 with "replaced" gives Replaced.
    if (reason) {
        if (auto known = classify_refusal_reason(*reason, retry_hint)) return *known;
    }
    // An unknown close carries no hint, whatever its reason says.
    return transient(TransientCause::ConnectionLost, std::nullopt);
}

BridgeRefusal classify_bridge_refusal(std::uint16_t status, std::optional<std::uint16_t> close_code,
                                      const std::optional<std::string>& reason,
                                      std::optional<std::uint32_t> retry_hint) {
    // A code in this range settles the answer, so 4000 without a reason is ConnectionLost even
    // when the status is 401. A code such as 1006 is passed over, and reason and status decide.
    if (close_code && *close_code >= 4000 && *close_code <= 4999) {
        return classify_close_code(*close_code, reason, retry_hint);
    }
    if (reason) {
        if (auto known = classify_refusal_reason(*reason, retry_hint)) return *known;
    }
    switch (status) {
        case 400:
        case 404:
        case 410: return {BridgeRefusal::NewSession{}};
        case 401:
        case 403: return {BridgeRefusal::Reauth{ReauthKind::AuthRefused}};
        // Unlike an unknown close, an unlisted status such as 500 keeps its retry hint.
        default: return transient(TransientCause::ServerError, retry_hint);
    }
}

std::string describe_refusal(const BridgeRefusal& refusal) {
    if (std::holds_alternative<BridgeRefusal::NewSession>(refusal.value)) return "NewSession";
    if (const auto* reauth = std::get_if<BridgeRefusal::Reauth>(&refusal.value)) {
        return reauth->kind == ReauthKind::KeyRetired ? "Reauth(KeyRetired)" : "Reauth(AuthRefused)";
    }
    if (std::holds_alternative<BridgeRefusal::Replaced>(refusal.value)) return "Replaced";
    // std::get throws on another alternative, so a kind added to BridgeRefusal needs its own
    // branch above this line.
    const auto& transient = std::get<BridgeRefusal::Transient>(refusal.value);
    if (transient.retry_hint) {
        return fmt::format("Transient({}, retry after {} s)", transient_cause_name(transient.cause),
                           *transient.retry_hint);
    }
    return fmt::format("Transient({})", transient_cause_name(transient.cause));
}

}  // namespace telvoro
