#pragma once
// The holders this agent started itself, kept in its state folder where only
// the agent's user can change them: each holder's hid, process id and the
// process's start time. A record of the sessions folder is the agent's own
// only when its socket's listener is that very process; every other record
// is the home's user's claim.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace telvoro {

struct OwnHolder {
    std::string hid;
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
};

// The list's file in a state folder.
inline constexpr const char* kOwnHoldersFileName = "held-sessions.json";
// Entries kept at most: the agent's own running sessions are far fewer.
inline constexpr std::size_t kMaxOwnHolders = 256;

// Where the list is kept; none (a one-shot command) keeps none.
struct OwnHolders {
    std::optional<std::filesystem::path> file;
    std::mutex lock;
};

// When the process started, in clock ticks after boot; none when it is gone.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// Adds (or renews) the holder `pid` of `hid`, still running, and drops the
// entries whose process is gone.
void note_own_holder(OwnHolders& own, const std::string& hid, pid_t pid);
// The entries whose process still runs; those gone are dropped from the file.
std::vector<OwnHolder> own_holders(OwnHolders& own);
// Whether `peer`, the listener of the record `hid`'s socket, is the holder listed for it.
bool is_own_holder(const std::vector<OwnHolder>& listed, const std::string& hid, pid_t peer);

}  // namespace telvoro
