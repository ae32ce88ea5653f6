/*
 * Decides whether a pid is this user's tel-vipd, signals it and stops a leftover one. The facts
 * come from the process folder under proc_root, read afresh on each call and kept nowhere.
 * is_our_vipd_process judges them, and stop_stale_vipd asks it again on each poll, so its wait
 * follows the daemon and not merely the number.
 */
#include "vip/vipd_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/proc_files.h"
#include "platform/signals.h"

namespace telvoro {

namespace fs = std::filesystem;

ProcessFacts read_process_facts(pid_t pid, const fs::path& proc_root) {
    const fs::path dir = platform::process_folder(pid, proc_root);
    ProcessFacts facts;
    // An unreadable status leaves uid empty, which is_our_vipd_process answers with no.
    if (const auto status = platform::read_process_status(dir)) {
        if (status->uid) facts.uid = static_cast<uid_t>(*status->uid);
        facts.zombie = status->zombie;
    }
    if (auto exe = platform::read_process_link(dir, "exe")) facts.executable = fs::path(std::move(*exe));
    facts.name = platform::read_process_name(dir);
    return facts;
}

bool is_our_vipd_process(pid_t pid, const fs::path& executable, const fs::path& proc_root) {
    if (pid <= 1 || pid == ::getpid()) return false;
    const ProcessFacts facts = read_process_facts(pid, proc_root);
    if (!facts.uid || *facts.uid != ::geteuid()) return false;
    if (!facts.executable && !facts.name) return false;
    // The exact path settles it; a daemon run from another path can still pass on its name below.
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
    // A daemon that has exited but is not yet reaped still has its process folder, so a zombie
    // ends the wait too. With a grace of 200 ms, SIGKILL follows after about four sleeps of 50 ms.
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
