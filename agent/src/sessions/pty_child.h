#pragma once
// The tool of a held session: a program started as the leader of its own
// terminal session on a pseudo-terminal.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "sessions/hold_spec.h"

namespace telvoro {

// The master side of the terminal and the tool's process id.
class PtyChild {
public:
    PtyChild() = default;
    PtyChild(UniqueFd master, pid_t pid) : master_(std::move(master)), pid_(pid) {}

    // Writes every byte to the terminal.
    Status write(std::string_view bytes) const;
    // One write of what the terminal takes now: the bytes written (0 when it
    // would block on a non-blocking terminal), or the system's error.
    Result<std::size_t> write_some(std::string_view bytes) const;
    // Sets the terminal's window size (pixel sizes 0).
    Status resize(std::uint16_t cols, std::uint16_t rows) const;
    // SIGHUP, and SIGKILL, to the tool's whole process group.
    void hang_up() const;
    void kill() const;
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] int master_fd() const { return master_.get(); }

private:
    UniqueFd master_;
    pid_t pid_ = -1;
};

struct PtySpawn {
    std::string program;  // absolute path, run as it is (no search)
    std::vector<std::string> args;
    std::string cwd;
    std::vector<EnvPair> env;  // the whole environment
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::optional<HomeOwner> run_as;  // the home's owner the tool runs as
    std::stop_token stop{};           // ends the wait for the tool's start
};

struct SpawnedTool {
    PtyChild pty;
    UniqueFd reader;  // a duplicate of the master side, for the output thread
};

// Starts the program with the terminal's slave side as standard input, output
// and error and as its controlling terminal, in a session of its own, with
// default signal dispositions, an empty signal mask and no other descriptors.
// Fails with the system's error when the program could not be started.
Result<SpawnedTool> spawn_pty_child(const PtySpawn& spawn);

// Waits for the tool to end without reaping it, so its process id (and the
// group it led) cannot pass to another program while signals may still be
// sent to it: the exit status, 128 + the signal that ended it, or -1 when the
// wait failed. `reap` then frees the id.
int wait_for_exit_code(pid_t pid);
void reap(pid_t pid);

}  // namespace telvoro
