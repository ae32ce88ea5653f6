#pragma once
// The sessions the AI tools keep in their own files below the served home
// folder (claude, gemini, codex), read only and in bounded windows, so the
// apps can list, read, continue and take over conversations started in a
// terminal. Anything that cannot be read is skipped without a word. The
// folders are the user's and the tools' to write, so every file is read
// through a ShownFiles judge bound to the tool's folder it was found in: a
// link that leads out of it, or to a secret, reads as unreadable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/shown_files.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {

struct DiscoveredSession {
    std::string sessionId;  // claude: the file's id; "gemini:<id>"; "codex:<id>"
    std::string key;        // the tool's own id: liveness and the resume argument
    std::string cwd;
    std::string title;
    std::string permissionMode;  // claude only
    std::filesystem::path path;
    std::int64_t lastActive = 0;  // Unix seconds
    bool newest = false;          // gemini: the newest chat of its project folder
    AiCli cli = AiCli::Claude;
};

// The listing limits of the routes, and the one for a lookup by id.
inline constexpr std::size_t kClaudeListLimit = 50;
inline constexpr std::size_t kOtherListLimit = 30;
inline constexpr std::size_t kLookupLimit = 500;

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_safe_session_id(std::string_view id);

// What a file read is worth in folder entries passed over.
inline constexpr std::size_t kEntriesPerFileRead = 16;

// The session files of some of the tools read a few at a time, so a listing
// over thousands of files goes in short steps. Folders are read as the walk
// goes, and only the newest `limit` records of each tool are kept (the
// listing limits when none is given): a file too old to be among them is not
// read at all. The records and their order are those of the discover_*
// functions.
class DiscoveryWalk {
public:
    DiscoveryWalk(const std::filesystem::path& home, ShownFiles shown,
                  std::initializer_list<AiCli> tools = {AiCli::Claude, AiCli::Gemini, AiCli::Codex},
                  std::optional<std::size_t> limit = std::nullopt);
    ~DiscoveryWalk();
    DiscoveryWalk(const DiscoveryWalk&) = delete;
    DiscoveryWalk& operator=(const DiscoveryWalk&) = delete;

    // Goes on for about `count` files read (a folder entry passed over, a
    // folder opened or a file too old to keep costs a small part of one), at
    // most `count` * kEntriesPerFileRead entries looked at whatever the
    // folders hold; true once every file is read, false while there are more
    // or at a stop (looked at before every entry, as is the end of the work
    // of the pool job it runs in).
    bool read_some(std::size_t count, const std::stop_token& stop = {});
    // The folder entries looked at so far.
    [[nodiscard]] std::size_t looked_at() const;
    // Once read: the tool's sessions, newest first, at most `limit` (and at
    // most what the walk keeps).
    std::vector<DiscoveredSession> take(AiCli tool, std::size_t limit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Each reads every session file of its tool; a stop ends the reading at the
// next file (what was read so far is given, for nobody to answer).
std::vector<DiscoveredSession> discover_claude_sessions(const std::filesystem::path& home, std::size_t limit,
                                                       const ShownFiles& shown, std::stop_token stop = {});
std::vector<DiscoveredSession> discover_gemini_sessions(const std::filesystem::path& home, std::size_t limit,
                                                       const ShownFiles& shown, std::stop_token stop = {});
std::vector<DiscoveredSession> discover_codex_sessions(const std::filesystem::path& home, std::size_t limit,
                                                      const ShownFiles& shown, std::stop_token stop = {});

std::optional<DiscoveredSession> read_claude_session_file(const std::filesystem::path& file, const ShownFiles& shown);
// "<id>.jsonl" in the first project folder (listing order) that holds it,
// looked for as `shown`'s owner would.
std::optional<std::filesystem::path> find_claude_session_file(const std::filesystem::path& home, std::string_view id,
                                                              const ShownFiles& shown = ShownFiles());

struct FileTimeSize {
    std::int64_t mtime = 0;  // Unix seconds
    std::uint64_t size = 0;
};
// By the file's path, as the agent: for its own looks, never for what a caller is shown.
std::optional<FileTimeSize> file_mtime_secs(const std::filesystem::path& file);
// The time and size of the one file `bound` opens as the owner would.
std::optional<FileTimeSize> shown_file_stamp(const ShownFiles& bound, const std::filesystem::path& file);

// Year, month, day, hour, minute and second at the fixed places of
// "YYYY-MM-DDTHH:MM:SS" (the separators are not looked at), as Unix seconds
// of the proleptic Gregorian calendar; none when a field is not digits.
std::optional<std::int64_t> fixed_utc_seconds(std::string_view text);

// A gemini "lastUpdated" text as Unix seconds; none when it cannot be read
// (then the file's time stands in).
std::optional<std::int64_t> parse_gemini_time(std::string_view text);

// A gemini project folder's ".project_root" holds one folder path; a larger
// file is no such file and the folder is skipped.
inline constexpr std::size_t kMaxProjectRootBytes = 4096;

// The judge for a claude session file ("<projects>/<folder>/<id>.jsonl"):
// bound to the projects folder it was found in.
ShownFiles within_claude_projects(const ShownFiles& shown, const std::filesystem::path& file);

// The trimmed text of a gemini project folder's ".project_root", read as a
// file of the tmp folder that holds the project; none when unreadable.
std::optional<std::string> read_gemini_project_root(const ShownFiles& shown, const std::filesystem::path& project);

// At most `length` bytes of a regular file from `offset` (ShownFiles::read_range);
// none when the file cannot be opened, is no regular file, is refused or
// cannot be read.
std::optional<std::string> read_file_range(const ShownFiles& shown, const std::filesystem::path& file,
                                           std::uint64_t offset, std::uint64_t length);


// Newest first, keeping the read order of equal times.
void sort_newest_first(std::vector<DiscoveredSession>& sessions);

}  // namespace telvoro
