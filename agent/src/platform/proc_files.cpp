#include "platform/proc_files.h"

#include <charconv>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace telvoro::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStatCap = 4096;
constexpr std::size_t kStatusCap = 64 * 1024;
constexpr std::size_t kNameCap = 4096;
constexpr std::string_view kDeleted = " (deleted)";

// The system writes these files afresh on every read; none is ever a link.
std::optional<std::string> read_proc_file(const fs::path& path, std::size_t cap) {
    auto text = read_file(path, {.max_bytes = cap, .follow_links = false});
    if (!text) return std::nullopt;
    return std::move(*text);
}

template <class T>
std::optional<T> parse_whole(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

fs::path process_folder(pid_t pid, const fs::path& proc_root) { return proc_root / std::to_string(pid); }

fs::path own_process_folder() { return "/proc/self"; }

std::optional<ProcessState> parse_process_state(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // state ppid pgrp session tty_nr ...
    const auto fields = split_ascii_white_space(stat.substr(close + 1));
    if (fields.size() < 5) return std::nullopt;
    const auto parent = parse_whole<std::uint32_t>(fields[1]);
    if (!parent) return std::nullopt;
    ProcessState state{.state = fields[0][0], .parent = *parent};
    std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), state.terminal);
    return state;
}

std::optional<ProcessState> read_process_state(const fs::path& folder) {
    const auto text = read_proc_file(folder / "stat", kStatCap);
    if (!text) return std::nullopt;
    return parse_process_state(*text);
}

ProcessStatus parse_process_status(std::string_view status) {
    ProcessStatus facts;
    bool users_seen = false;
    for (const std::string_view line : split(status, '\n')) {
        if (line.starts_with("Uid:") && !users_seen) {
            // real, effective, saved, file system
            users_seen = true;
            const auto ids = split_ascii_white_space(line.substr(4));
            if (!ids.empty()) facts.uid = parse_whole<std::uint32_t>(ids[0]);
            if (ids.size() >= 2) facts.euid = parse_whole<std::uint32_t>(ids[1]);
        } else if (line.starts_with("State:")) {
            facts.zombie = trim(line.substr(6)).starts_with("Z");
        } else if (line.starts_with("CapEff:")) {
            facts.effective_capabilities = parse_whole<std::uint64_t>(trim(line.substr(7)), 16);
        }
    }
    return facts;
}

std::optional<ProcessStatus> read_process_status(const fs::path& folder) {
    const auto text = read_proc_file(folder / "status", kStatusCap);
    if (!text) return std::nullopt;
    return parse_process_status(*text);
}

std::vector<std::string> split_command_line(std::string_view cmdline) {
    std::vector<std::string> words;
    while (!cmdline.empty()) {
        const std::size_t end = cmdline.find('\0');
        words.emplace_back(cmdline.substr(0, end));
        if (end == std::string_view::npos) break;
        cmdline.remove_prefix(end + 1);
    }
    return words;
}

std::optional<std::vector<std::string>> read_process_command_line(const fs::path& folder, std::size_t max_bytes) {
    const auto text = read_proc_file(folder / "cmdline", max_bytes);
    if (!text) return std::nullopt;
    return split_command_line(*text);
}

std::optional<std::string> read_process_name(const fs::path& folder) {
    const auto text = read_proc_file(folder / "comm", kNameCap);
    if (!text) return std::nullopt;
    const std::string_view name = trim(*text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> read_process_link(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(folder / name, ec);
    if (ec) return std::nullopt;
    std::string text = target.native();
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return text;
}

}  // namespace telvoro::platform
