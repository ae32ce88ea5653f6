#pragma once
// A process's files under /proc (or a fixture tree in its place): its state
// line, its status, its command line, its name and its links.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro::platform {

// "<proc_root>/<pid>".
std::filesystem::path process_folder(pid_t pid, const std::filesystem::path& proc_root = "/proc");
// This process's own folder, "/proc/self".
std::filesystem::path own_process_folder();

// From "stat": the fields after the name, which may hold blanks and ")".
struct ProcessState {
    char state = '?';
    std::uint32_t parent = 0;
    std::int64_t terminal = 0;  // the controlling terminal's device number, 0 for none
    // When it started, in clock ticks after boot: with the id, names one
    // process even once the id is used again. Zero when the line lacks it.
    std::uint64_t start_ticks = 0;
};
std::optional<ProcessState> parse_process_state(std::string_view stat);
std::optional<ProcessState> read_process_state(const std::filesystem::path& folder);

// From "status": the real and effective user, the zombie state, the
// effective capabilities. Fields the text lacks stay empty.
struct ProcessStatus {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> euid;
    bool zombie = false;
    std::optional<std::uint64_t> effective_capabilities;
};
ProcessStatus parse_process_status(std::string_view status);
std::optional<ProcessStatus> read_process_status(const std::filesystem::path& folder);

// "cmdline": each word ends with a NUL; a last one without it still counts.
// The words as bytes; none when unreadable or larger than `max_bytes`.
std::vector<std::string> split_command_line(std::string_view cmdline);
std::optional<std::vector<std::string>> read_process_command_line(const std::filesystem::path& folder,
                                                                  std::size_t max_bytes = 1024 * 1024);

// "cmdline" read a piece at a time, at most its first `max_bytes`: `each` is
// given every word in order, whole when it is at most `word_cap` bytes, else
// empty with `whole` false, so a line of any shape costs one piece and one
// word of memory. A word cut off at `max_bytes` is not given. False when the
// file cannot be read (the words given so far stand).
bool read_process_command_words(const std::filesystem::path& folder, std::size_t max_bytes, std::size_t word_cap,
                                const std::function<void(std::string_view word, bool whole)>& each);

// "comm", trimmed; none when unreadable or empty.
std::optional<std::string> read_process_name(const std::filesystem::path& folder);

// Where a link of the folder points ("exe", "cwd", "fd/0"), without the
// " (deleted)" the system adds once the target is gone.
std::optional<std::string> read_process_link(const std::filesystem::path& folder, std::string_view name);

}  // namespace telvoro::platform
