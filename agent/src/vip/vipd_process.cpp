#include "vip/vipd_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// Uid: real, effective, saved, file system; State: a letter and its word.
void read_status_facts(const fs::path& status_path, ProcessFacts& facts) {
    auto text = read_kept_file(status_path, 64 * 1024);
    if (!text) return;
    for (std::string_view rest = *text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with("Uid:")) {
            const std::string_view values = trim(line.substr(4));
            const auto first = values.substr(0, values.find_first_of(" \t"));
            if (auto uid = parse_u64_saturating(first); uid && *uid <= 0xffffffffULL) {
                facts.uid = static_cast<uid_t>(*uid);
            }
        } else if (line.starts_with("State:")) {
            facts.zombie = trim(line.substr(6)).starts_with("Z");
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

ProcessFacts read_process_facts(pid_t pid, const fs::path& proc_root) {
    ProcessFacts facts;
    const fs::path dir = proc_root / std::to_string(pid);
    read_status_facts(dir / "status", facts);
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
        std::string text = exe.native();
        if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
        facts.executable = fs::path(text);
    }
    if (auto comm = read_kept_file(dir / "comm", 4096)) {
        const std::string_view name = trim(*comm);
        if (!name.empty()) facts.name = std::string(name);
    }
    return facts;
}

bool is_our_vipd_process(pid_t pid, const fs::path& executable, const fs::path& proc_root) {
    if (pid <= 1 || pid == ::getpid()) return false;
    const ProcessFacts facts = read_process_facts(pid, proc_root);
    if (!facts.uid || *facts.uid != ::geteuid()) return false;
    if (!facts.executable && !facts.name) return false;
    if (facts.executable && *facts.executable == executable) return true;
    const std::string label = facts.name ? *facts.name : facts.executable->native();
    return label.starts_with("tel-vipd");
}

bool vipd_process_alive(pid_t pid) { return platform::process_alive(pid); }

void signal_vipd(pid_t pid, int signal_number) {
    if (pid <= 1) return;
    (void)platform::signal_process_or_group(pid, signal_number);
}

void stop_stale_vipd(const VipdStatePaths& paths, const fs::path& executable, pid_t pid,
                     std::chrono::milliseconds grace, std::string_view reason) {
    log_info("tel-vipd pid {} is {} - stopping it", pid, reason);
    signal_vipd(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (is_our_vipd_process(pid, executable) && !read_process_facts(pid).zombie) {
        if (std::chrono::steady_clock::now() >= deadline) {
            signal_vipd(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    remove_vipd_pid_and_session(paths);
    append_supervisor_log(paths.supervisor_log, fmt::format("tel-vipd pid {} stopped: {}", pid, reason),
                          static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace telvoro
