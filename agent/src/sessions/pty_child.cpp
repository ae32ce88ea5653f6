/*
 * Starts a program on a pseudo-terminal, then drives it through the master descriptor and its
 * process group. The spawn gives a handle for writing, resizing and signalling, and a separate
 * descriptor for reading the output. At the end the wait must come before the reap, because the
 * process id stays taken until then.
 */
#include "sessions/pty_child.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/terminal_spawn.h"

namespace telvoro {

// On an error some of the bytes may already be written, and the caller is not told how many. A
// full non-blocking terminal is such an error here, while write_some reports it as 0.
Status PtyChild::write(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        // A write that takes nothing would otherwise loop forever.
        if (n == 0) return std::unexpected(Error::from_errno(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> PtyChild::write_some(std::string_view bytes) const {
    for (;;) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return std::unexpected(Error::from_errno(errno));
    }
}

Status PtyChild::resize(std::uint16_t cols, std::uint16_t rows) const {
    return platform::set_window_size(master_.get(), {cols, rows});
}

void PtyChild::hang_up() const {
    // The negated id addresses the whole group. The guard matters: an id of 1 would become -1,
    // which signals every process within reach, and the default -1 would become process 1.
    if (pid_ > 1) (void)platform::send_signal(-pid_, SIGHUP);
}

void PtyChild::kill() const {
    if (pid_ > 1) (void)platform::send_signal(-pid_, SIGKILL);
}

Result<SpawnedTool> spawn_pty_child(const PtySpawn& spawn) {
    platform::TerminalSpawn plan{.program = spawn.program,
                                 .argv = {spawn.program},
                                 .env = {},
                                 .cwd = spawn.cwd,
                                 .size = {spawn.cols, spawn.rows},
                                 .run_as = spawn.run_as,
                                 .stop = spawn.stop};
    plan.argv.insert(plan.argv.end(), spawn.args.begin(), spawn.args.end());
    for (const auto& [name, value] : spawn.env) plan.env.push_back(name + "=" + value);
    auto child = platform::spawn_on_terminal(plan);
    if (!child) return std::unexpected(child.error());
    return SpawnedTool{PtyChild(std::move(child->master), child->pid), std::move(child->reader)};
}

int wait_for_exit_code(pid_t pid) { return platform::wait_for_exit_without_reaping(pid); }

void reap(pid_t pid) { platform::reap_ended_child(pid); }

}  // namespace telvoro
