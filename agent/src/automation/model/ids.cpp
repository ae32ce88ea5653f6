/*
 * Checks automation ids, run ids and secret names byte by byte against fixed ASCII rules, with no
 * state and no locale, so a byte above 127 fails them all.
 */
#include "automation/model/ids.h"

#include <algorithm>
#include <array>

namespace telvoro {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A secret becomes an environment variable of the run: these stay the agent's.
constexpr std::array<std::string_view, 13> kReservedNames = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TERM", "COLORTERM", "LANG", "TZ", "TMPDIR", "NODE_PATH",
    "NODE_OPTIONS", "PLAYWRIGHT_BROWSERS_PATH"};
constexpr std::array<std::string_view, 4> kReservedPrefixes = {"TELVORO_", "LD_", "DYLD_", "LC_"};

}  // namespace

bool is_valid_automation_id(std::string_view id) {
    // `all_of` holds for an empty range, so the empty id needs its own test.
    return !id.empty() && id.size() <= 40 &&
           std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
}

bool is_valid_run_id(std::string_view id) {
    // "r-" alone passes, since nothing follows it that could fail.
    return id.size() <= 40 && id.starts_with("r-") &&
           std::ranges::all_of(id.substr(2), [](char c) { return is_digit(c) || c == '-'; });
}

bool is_valid_secret_name(std::string_view name) {
    // `front()` below is undefined on an empty name, so this test comes first.
    if (name.empty() || name.size() > 64) return false;
    if (name.front() != '_' && !is_ascii_letter(name.front())) return false;
    if (!std::ranges::all_of(name, [](char c) { return c == '_' || is_ascii_letter(c) || is_digit(c); })) return false;
    // Exact and case-sensitive: "PATH" is refused, "Path" passes.
    if (std::ranges::find(kReservedNames, name) != kReservedNames.end()) return false;
    return std::ranges::none_of(kReservedPrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace telvoro
