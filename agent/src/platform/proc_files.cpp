/*
 * Turns the text files the system keeps for a process into typed facts. The read functions fetch a
 * file under a size cap and hand its text to a parse or split function, which touches no file and
 * so can be given any text. A file that cannot be read gives none, while a missing or malformed
 * field mostly just leaves its default. Command lines can also be streamed word by word, so that a
 * huge one need not be held in memory.
 */
#include "platform/proc_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/file_open.h"
#include "base/files.h"
#include "base/text.h"

namespace telvoro::platform {

namespace fs = std::filesystem;

namespace {

// Upper bounds in bytes on what is read from one file, so that an unexpectedly large file cannot
// fill memory.
constexpr std::size_t kStatCap = 4096;
constexpr std::size_t kStatusCap = 64 * 1024;
constexpr std::size_t kNameCap = 4096;
constexpr std::string_view kDeleted = " (deleted)";
constexpr std::size_t kCommandPiece = 16 * 1024;

// The system writes these files afresh on every read; none is ever a link.
std::optional<std::string> read_proc_file(const fs::path& path, std::size_t cap) {
    auto text = read_file(path, {.max_bytes = cap, .follow_links = false});
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Accepts a number only when it takes up the entire text: "12" gives 12, while "12x", an empty
// text and a value too large for T give none. With an unsigned T a minus sign is refused too.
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
    // The name stands in parentheses and may itself hold ")", so the last one ends it. In "42 (a)
    // b) S 1 42 42 34816" the fields after it are S, 1, 42, 42 and 34816, giving state S, parent 1
    // and terminal 34816.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // state ppid pgrp session tty_nr ...
    const auto fields = split_ascii_white_space(stat.substr(close + 1));
    if (fields.size() < 5) return std::nullopt;
    const auto parent = parse_whole<std::uint32_t>(fields[1]);
    if (!parent) return std::nullopt;
    ProcessState state{.state = fields[0][0], .parent = *parent};
    // A terminal that does not parse leaves the field at 0, which means none; unlike the parent,
    // it does not make the whole line invalid.
    std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), state.terminal);
    // The start time is the line's field 22, the 20th after the name.
    if (fields.size() >= 20) state.start_ticks = parse_whole<std::uint64_t>(fields[19]).value_or(0);
    return state;
}

std::optional<ProcessState> read_process_state(const fs::path& folder) {
    const auto text = read_proc_file(folder / "stat", kStatCap);
    if (!text) return std::nullopt;
    return parse_process_state(*text);
}

ProcessStatus parse_process_status(std::string_view status) {
    ProcessStatus facts;
    // Only the first "Uid:" line counts; a later one cannot replace the ids already taken.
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
            // The capability mask is written in hexadecimal without a prefix, hence base 16.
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

// An empty argument is kept as an empty word: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The
// NUL that ends the text adds no further word.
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

// `word` and `long_word` carry an unfinished word from one piece to the next. With a cap of 8, a
// word of 10 bytes arriving as 6 and 4 is first stored, then marked too long when 6 + 4 passes 8,
// and reported as empty and not whole once its NUL is found.
bool read_process_command_words(const fs::path& folder, std::size_t max_bytes, std::size_t word_cap,
                                const std::function<void(std::string_view word, bool whole)>& each) {
    const auto fd = open_regular_file(folder / "cmdline", {.follow_links = false});
    if (!fd) return false;
    std::string piece(kCommandPiece, '\0');
    std::string word;  // the start of a word that runs on into the next piece
    bool long_word = false;
    std::size_t left = max_bytes;
    bool ended = false;
    while (!ended) {
        // One byte past the cap tells a line that ends there from one cut off.
        const std::size_t want = std::min(piece.size(), left == 0 ? 1 : left);
        const ssize_t got = ::read(fd->get(), piece.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) ended = true;
        // This read was the probe past the cap, so its byte is not used. At the end of the file
        // `ended` is already true and the last word counts; otherwise the line goes on and the
        // unfinished word is dropped.
        if (left == 0) break;
        left -= static_cast<std::size_t>(got);
        std::string_view rest(piece.data(), static_cast<std::size_t>(got));
        while (!rest.empty()) {
            const std::size_t end = rest.find('\0');
            const std::string_view part = rest.substr(0, end);
            long_word = long_word || word.size() + part.size() > word_cap;
            if (end == std::string_view::npos) {
                // Once a word is too long its further bytes are skipped, so `word` does not grow
                // beyond the cap.
                if (!long_word) word.append(part);
                break;
            }
            if (long_word) each({}, false);
            else if (word.empty()) each(part, true);
            else each(word.append(part), true);
            word.clear();
            long_word = false;
            rest.remove_prefix(end + 1);
        }
    }
    // Gives the last word when the file ends without a NUL. After a final NUL `word` is empty and
    // nothing more is given.
    if (ended && (long_word || !word.empty())) each(long_word ? std::string_view() : std::string_view(word), !long_word);
    return true;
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
