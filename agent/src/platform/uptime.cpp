/*
 * Works out how long the system has been up, preferring the kernel's boot time over its uptime
 * counter. Each call reads the files anew and keeps nothing between calls.
 */
#include "platform/uptime.h"

#include <charconv>
#include <string>
#include <string_view>

#include "base/files.h"

namespace telvoro::platform {

namespace {

// The leading decimal digits of text, ignoring what follows them.
std::optional<std::uint64_t> leading_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "350.71" gives 350. Text without a leading digit, or a number beyond 64 bits, gives none.
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> boot_time(const std::filesystem::path& root) {
    auto text = read_file(root / "proc/stat");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a line end empties the rest, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.starts_with("btime ")) {
            line.remove_prefix(6);
            while (line.starts_with(' ')) line.remove_prefix(1);
            return leading_number(line);
        }
    }
    return std::nullopt;
}

std::uint64_t uptime_seconds(std::uint64_t now, const std::filesystem::path& root) {
    // A clock set before the boot time gives 0 instead of wrapping, and /proc/uptime is then not
    // consulted.
    if (auto booted = boot_time(root)) return now > *booted ? now - *booted : 0;
    if (auto text = read_file(root / "proc/uptime")) return leading_number(*text).value_or(0);
    return 0;
}

}  // namespace telvoro::platform
