// Link processes of an earlier agent run: found through their state files and
// stopped before the worker starts its own, so no two serve one network.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/programs.h"
#include "platform/signals.h"
#include "vip/lumolink_worker.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStateFileCap = 64 * 1024;
// A runtime folder holds a state file or two per linked network; past this
// many, the rest are not looked at (each look may run ps).
constexpr std::size_t kMaxStateFiles = 1024;

std::optional<pid_t> state_file_pid(const fs::path& path) {
    const auto text = read_file(path, {.max_bytes = kStateFileCap, .follow_links = false});
    if (!text) return std::nullopt;
    const auto value = parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto pid = value->find("pid");
    if (pid == value->end() || !pid->is_number_unsigned()) return std::nullopt;
    const auto number = pid->get<std::uint64_t>();
    if (number < 2 || number >= (std::uint64_t{1} << 32) || number > static_cast<std::uint64_t>(INT32_MAX)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(number);
}

// Whether ps names the process as our own user's tel-link.
bool is_our_link_program(pid_t pid) {
    const auto ran = platform::run_named_program("ps", {"-o", "uid=,comm=", "-p", std::to_string(pid)},
                                           {.input = {}, .limit = 5s, .set_env = {}, .cwd = {}});
    if (!ran || !ran->status.success()) return false;
    std::vector<std::string_view> words;
    for (const auto piece : split(trim(ran->out), ' ')) {
        if (!trim(piece).empty()) words.push_back(trim(piece));
    }
    if (words.size() < 2) return false;
    const std::string_view program = words[1].substr(words[1].rfind('/') + 1);
    return words[0] == std::to_string(::geteuid()) && program == "tel-link";
}

void stop_left_process(pid_t pid) {
    log_warn("lumolink: stopping tel-link pid {} left by an earlier agent run", pid);
    (void)platform::signal_process_or_group(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (platform::process_alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    if (platform::process_alive(pid)) (void)platform::signal_process_or_group(pid, SIGKILL);
}

}  // namespace

void stop_stale_link_processes(const fs::path& runtime_dir) {
    std::error_code ec;
    std::vector<fs::path> state_files;
    for (fs::directory_iterator it(runtime_dir, ec), end; !ec && it != end && state_files.size() < kMaxStateFiles;
         it.increment(ec)) {
        if (it->path().extension() == ".state") state_files.push_back(it->path());
    }
    for (const auto& path : state_files) {
        if (const auto pid = state_file_pid(path); pid && platform::process_alive(*pid) && is_our_link_program(*pid)) {
            stop_left_process(*pid);
        }
        fs::remove(path, ec);
    }
}

}  // namespace telvoro
