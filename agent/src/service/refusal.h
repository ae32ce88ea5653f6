#pragma once
// Reading a BridgeRefusal from close codes, reason texts and HTTP answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge_refusal.h"

namespace telvoro {

// By exact reason text; none when the reason is not one of the known words.
std::optional<BridgeRefusal> classify_refusal_reason(const std::string& reason,
                                                     std::optional<std::uint32_t> retry_hint);

// A WebSocket close code with its optional reason and retry hint.
BridgeRefusal classify_close_code(std::uint16_t code, const std::optional<std::string>& reason,
                                  std::optional<std::uint32_t> retry_hint);

// An HTTP answer of a bridge call: a close code in 4000..4999 first, then a known
// reason, then the status.
BridgeRefusal classify_bridge_refusal(std::uint16_t status, std::optional<std::uint16_t> close_code,
                                      const std::optional<std::string>& reason,
                                      std::optional<std::uint32_t> retry_hint);

// The refusal in words for log lines: "NewSession", "Reauth(KeyRetired)",
// "Replaced", "Transient(retry_later, retry after 120 s)".
std::string describe_refusal(const BridgeRefusal& refusal);

}  // namespace telvoro
