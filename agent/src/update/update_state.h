#pragma once
// The self-update's memory across restarts: update.json in the state folder,
// the staged files beside the agent's executable and the installer's restart
// request.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro {

// An installed update on probation.
struct Trial {
    std::string version;
    std::string previous;
    std::string channel;
    std::uint64_t installed_at = 0;
    std::uint32_t starts = 0;
    std::uint32_t crashes = 0;
    bool running = false;
    std::uint64_t paused_s = 0;
    std::optional<std::uint64_t> offline_since;

    bool operator==(const Trial&) const = default;
};

// One agent_report still to be sent.
struct Report {
    std::string kind;  // "version" or "bad"
    std::string version;
    std::string channel;
    std::string detail;

    bool operator==(const Report&) const = default;
};

struct UpdateState {
    std::optional<Trial> trial;
    std::vector<std::string> bad;
    std::map<std::string, std::uint64_t> bad_at;
    std::map<std::string, std::uint64_t> issued;
    std::vector<Report> pending;
    std::optional<std::uint64_t> last_check;
    std::uint32_t failures = 0;
    std::optional<std::string> channel;
    std::optional<std::string> last_result;
    std::optional<std::string> vipd_result;
    std::optional<std::string> vip_helper_result;
    std::optional<std::string> link_result;

    bool operator==(const UpdateState&) const = default;
};

// The longest a probation may be paused while the network is down, in seconds.
inline constexpr std::uint64_t kMaxPausedSeconds = 86400;
// How long a version stays refused after it was marked bad (seven days).
inline constexpr std::uint64_t kBadForSeconds = 604800;

std::filesystem::path update_state_path(const std::filesystem::path& state_dir);

// The file's text: two-blank indent, keys in their fixed order, empty maps and
// unset results left out, no line end after the closing brace.
std::string update_state_text(const UpdateState& state);

// The state the text describes; none when it is not a valid update.json.
std::optional<UpdateState> parse_update_state(std::string_view text);

// Never fails: a missing, unreadable or invalid file is the empty state.
UpdateState load_update_state(const std::filesystem::path& state_dir);

// Writes update.json through update.json.tmp, synced before the rename so a
// power loss cannot take the probation or the bad versions with it. A failure
// is logged ("update.json not written: {}") and otherwise ignored.
void save_update_state(const UpdateState& state, const std::filesystem::path& state_dir);

// The channel the service named, else the trial's, else "stable".
std::string effective_update_channel(const UpdateState& state);

// The versions the update check must refuse at `now`: those in `bad` without a
// time, or marked bad less than seven days ago.
std::vector<std::string> refused_versions(const UpdateState& state, std::uint64_t now);

// The path with `suffix` appended to its last component.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);
std::filesystem::path part_path(const std::filesystem::path& exe);
std::filesystem::path new_path(const std::filesystem::path& exe);
std::filesystem::path new_record_path(const std::filesystem::path& exe);
std::filesystem::path prev_path(const std::filesystem::path& exe);

// The installer's restart request in the state folder.
std::filesystem::path restart_request_path(const std::filesystem::path& state_dir);
bool restart_request_pending(const std::filesystem::path& state_dir);
void remove_restart_request(const std::filesystem::path& state_dir);

}  // namespace telvoro
