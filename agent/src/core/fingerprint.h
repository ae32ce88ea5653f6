#pragma once
// A salted one-way digest of one stable hardware identifier, so the service can
// recognise a machine across reinstalls without learning the identifier.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/hardware.h"

namespace telvoro {

// Names the scheme and its version; hashed in front of the identifier.
inline constexpr std::string_view kHardwareIdTag = "telvoro-agent-hw-v1|";

// Trimmed and lower-cased identifier, or none when it is too short, all zeros,
// all "f" or a known placeholder.
std::optional<std::string> clean_hardware_id(std::string_view raw);

// SHA-256 of the tag followed by the cleaned identifier, as 64 lower-case hex digits.
std::string hardware_id_digest(std::string_view cleaned_id);

// The uncached computation: logs which source was chosen (never the identifier).
std::optional<std::string> fingerprint_from_sources(
    bool in_container, std::span<const platform::HardwareIdSource> sources);

// Computed once per process and then kept.
std::optional<std::string> compute_hardware_fingerprint();
bool is_in_container();

}  // namespace telvoro
