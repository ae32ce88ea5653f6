#pragma once
// Swapping a staged binary in at an idle moment (keeping the running one as
// E".prev"), the installer's restart request, and rolling a bad update back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "update/update_state.h"

namespace telvoro {

// A staged update (or an installer's restart request) waiting for its moment.
struct SwapPlan {
    enum class State { Waiting, HeldBack };
    State state = State::Waiting;
    std::uint64_t since = 0;
    std::uint64_t quietest = 0;
    bool logged = false;
    std::optional<std::string> version;  // none for the installer's request
};

// Who uses the device right now.
struct Duties {
    std::uint64_t vipd_clients = 0;
    std::uint64_t agentic_sessions = 0;
    std::uint64_t ssh_sessions = 0;
    std::uint64_t idle_for_s = 0;
};

// The swap's one copy: the running binary's bytes from `from` into the new
// file `to`, synced. A test puts a failing one in its place (a full disk).
using CopyBinary = Status (*)(int from, const std::filesystem::path& to);
Status copy_binary_synced(int from, const std::filesystem::path& to);

// What the swap needs besides the state and the plan.
struct SwapContext {
    std::filesystem::path state_dir;
    std::optional<std::filesystem::path> exe;  // none when the agent's own path is unknown
    std::string own_version;
    std::uint64_t now = 0;
    Duties duties;
    std::uint64_t idle_needed_s = 120;
    CopyBinary copy_binary = copy_binary_synced;
};

// Decides whether now is the moment and, when it is, swaps (or honours the
// installer's request). The restart cause when the agent must restart. A swap
// that fails records why in `last_result` ("failed: ... not swapped in: ...");
// the binary stays as it was and the next check stages the version again.
std::optional<std::string> apply_staged_update(UpdateState& state, std::optional<SwapPlan>& plan,
                                               const SwapContext& context);

// Puts E".prev" back, marks the trial's version bad and queues a "bad" report.
// The restart cause ("rollback to {}") when the previous binary is back.
std::optional<std::string> roll_back_update(UpdateState& state, std::string_view reason,
                                            const std::optional<std::filesystem::path>& exe, std::uint64_t now,
                                            const std::filesystem::path& state_dir);

// Copies the running binary to E".prev" through E".prev.tmp": mode 0755 and
// synced before the rename, so a rollback restores a file that starts.
Status keep_previous_binary(const std::filesystem::path& exe, CopyBinary copy = copy_binary_synced);

}  // namespace telvoro
