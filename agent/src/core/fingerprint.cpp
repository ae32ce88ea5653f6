#include "core/fingerprint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/crypto.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {
namespace {

constexpr std::array<std::string_view, 10> kPlaceholders{
    "03000200-0400-0500-0006-000700080009",
    "not settable",
    "not specified",
    "not available",
    "to be filled by o.e.m.",
    "default string",
    "system serial number",
    "none",
    "n/a",
    "unknown",
};

}  // namespace

std::optional<std::string> clean_hardware_id(std::string_view raw) {
    std::string text(trim(raw));
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string test;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
            test.push_back(c);
    if (test.size() < 6) return std::nullopt;
    if (std::ranges::all_of(test, [](char c) { return c == '0'; })) return std::nullopt;
    if (std::ranges::all_of(test, [](char c) { return c == 'f'; })) return std::nullopt;
    if (std::ranges::find(kPlaceholders, text) != kPlaceholders.end()) return std::nullopt;
    return text;
}

std::string hardware_id_digest(std::string_view cleaned_id) {
    std::string input(kHardwareIdTag);
    input.append(cleaned_id);
    return sha256_hex(input);
}

std::optional<std::string> fingerprint_from_sources(
    bool in_container, std::span<const platform::HardwareIdSource> sources) {
    if (in_container) {
        log_info("hardware fingerprint: none (container)");
        return std::nullopt;
    }
    for (const auto& source : sources) {
        auto raw = source.read();
        if (!raw) continue;
        auto cleaned = clean_hardware_id(*raw);
        if (!cleaned) continue;
        log_info("hardware fingerprint: {}", source.name);
        return hardware_id_digest(*cleaned);
    }
    log_info("hardware fingerprint: none (no usable hardware id)");
    return std::nullopt;
}

std::optional<std::string> compute_hardware_fingerprint() {
    static std::once_flag once;
    static std::optional<std::string> fingerprint;
    std::call_once(once, [] {
        auto sources = platform::hardware_id_sources();
        fingerprint = fingerprint_from_sources(is_in_container(), sources);
    });
    return fingerprint;
}

bool is_in_container() { return platform::in_container(); }

}  // namespace telvoro
