#include "core/duties.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace telvoro {

std::string describe_duties(std::uint64_t lumo_in_clients, std::uint64_t vezoraz_sessions,
                            std::uint64_t ssh_sessions, std::uint64_t idle_seconds) {
    std::string text;
    const auto add = [&text](std::string part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (lumo_in_clients != 0) add(fmt::format("{} Lumo-in client(s)", lumo_in_clients));
    if (vezoraz_sessions != 0) add(fmt::format("{} Vezoraz session(s)", vezoraz_sessions));
    if (ssh_sessions != 0) add(fmt::format("{} SSH session(s) through Varnet", ssh_sessions));
    if (text.empty()) text = fmt::format("idle for {} s", std::min(idle_seconds, kMaxDescribedIdleSeconds));
    return text;
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& path) {
    // A pid file is a few bytes; anything much longer is not one.
    const auto text = read_file(path, {.max_bytes = 64, .follow_links = false});
    if (!text) return std::nullopt;

    const auto value = parse_u64_saturating(trim(*text));
    // 0 and values beyond the pid range would address a process group or
    // nothing at all if they were ever signalled.
    if (!value || *value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*value);
}

}  // namespace telvoro
