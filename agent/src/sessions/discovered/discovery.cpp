/*
 * Finds the conversations that claude, gemini and codex keep in files beneath a home folder and
 * turns each readable one into a DiscoveredSession. A DiscoveryWalk takes its tools one after
 * another: folders are listed through FolderEntries, files are opened through a ShownFiles bound
 * to the tool's folder, and the records go into one NewestRecords per tool. Its State keeps the
 * place between calls, so read_some can be called with small counts until it gives true, and take
 * is meant to follow that. The discover_* functions run such a walk in one go, while the lookup of
 * a claude file by id lists the project folders itself.
 */
#include "sessions/discovered/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sessions/discovered/discovered_routes.h"
#include "sessions/discovered/newest_records.h"
#include "base/files.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "host/files/shown_folder.h"

namespace telvoro {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bytes read at the head of a claude or codex file, and at the tail of a claude one for its title.
// A JSON line cut by a window's edge does not parse and is passed over.
constexpr std::uint64_t kWindow = 65536;
// Counted in UTF-8 characters, not bytes.
constexpr std::size_t kTitleChars = 120;
// The sessions folder itself is depth 0. A folder at depth 4 is still listed, but no folder inside
// it is entered; codex_sessions_folder climbs by the same bound and must change with it.
constexpr int kCodexMaxDepth = 4;
// Counts rollout names met, read or not. It is tested only before a folder is entered, so folders
// already open are still listed to their end.
constexpr std::size_t kCodexMaxFiles = 5000;
// A gemini chat's id longer than an id may be is no id; a "lastUpdated"
// longer than this is taken for no time, so the file's time stands in.
constexpr std::size_t kMaxSessionIdBytes = 128;
constexpr std::size_t kMaxChatTimeBytes = 65536;

// A folder's entries as the home's owner lists it, beneath the tool's folder
// `bound` reads: read as they are asked for, never listed whole first; none
// once the folder ends or cannot be read further.
class FolderEntries {
public:
    // State's members start out like this, and claude_step asks `files` for an entry before any
    // project folder was opened: a folder_ that was never opened has to give none.
    FolderEntries() = default;
    // A folder that cannot be opened leaves folder_ as it was built, so to the walk it looks like
    // an empty one and the other folders are still read.
    FolderEntries(const ShownFiles& bound, const fs::path& folder) : path_(folder) {
        if (auto opened = ShownFolder::open(bound, folder)) folder_ = std::move(*opened);
    }

    std::optional<ShownFolder::Entry> next() { return folder_.next(); }
    [[nodiscard]] fs::path path_of(const ShownFolder::Entry& entry) const { return path_ / entry.name; }
    // codex_step passes false for `follow`, so a link is not entered as a folder there; the claude
    // and gemini walks accept linked project folders.
    [[nodiscard]] bool is_folder(const ShownFolder::Entry& entry, bool follow = true) const {
        return folder_.is_folder(entry, follow);
    }
    // The name may hold a slash: find_claude_session_file asks for "<folder>/<id>.jsonl" without
    // opening the inner folder.
    [[nodiscard]] bool is_regular_file(const std::string& name) const {
        const auto info = folder_.status(name, true);
        return info && S_ISREG(info->st_mode);
    }
    // The file's time and size as the owner sees them (links followed).
    [[nodiscard]] std::optional<FileTimeSize> stamp(const std::string& name) const {
        const auto info = folder_.status(name, true);
        if (!info) return std::nullopt;
        return FileTimeSize{.mtime = static_cast<std::int64_t>(info->st_mtim.tv_sec),
                            .size = static_cast<std::uint64_t>(std::max<off_t>(info->st_size, 0))};
    }

private:
    fs::path path_;
    ShownFolder folder_;
};

// Takes the result of fstat on a descriptor already open, so time and size belong to the very file
// whose text is read. A negative size is raised to 0 first, as the cast to unsigned would make it
// huge.
FileTimeSize stamp_of(const struct stat& info) {
    return FileTimeSize{.mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        .size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0))};
}

// Lines of a window, each without its "\n".
std::vector<std::string_view> window_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\n\nb" gives "a", "" and "b"; a
    // final "\n" adds no empty line after it.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// With exceptions turned off, text that is not JSON comes back as a discarded value, so a broken
// or cut line gives none instead of throwing.
std::optional<json> parse_object(std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// A missing member and one that is not a string both give none, which equals no literal: a test
// such as text_of(line, "type") == "user" needs no check before it.
std::optional<std::string> text_of(const json& object, const char* name) {
    const json* value = json_member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// What the head window of a claude file has told so far. Each field is settled by the first line
// that can fill it, and later lines leave it alone.
struct HeadScan {
    bool skip = false;
    // Set at the first "user" line, which alone decides about `skip`.
    bool judged = false;
    // Only notes that some line had a timestamp; the session's time is the file's own.
    bool timestamp = false;
    std::optional<std::string> cwd;
    std::optional<std::string> permission_mode;
    std::optional<std::string> first_prompt;

    // Lets the reader stop before the window's end. A file in which one of these is missing is
    // scanned through the whole window.
    bool complete() const { return judged && timestamp && cwd && permission_mode && first_prompt; }
};

// Takes from one line whatever the scan still lacks. The verdict on the first user line comes
// before the rest, because a skipped file needs no further fields.
void look_at_head_line(const json& line, HeadScan& scan) {
    const bool user = text_of(line, "type") == "user";
    if (user && !scan.judged) {
        scan.judged = true;
        const auto entrypoint = text_of(line, "entrypoint");
        // Either sign on the first user line drops the whole file from the list, not just the
        // line. Any entrypoint that begins with "sdk" counts.
        if (json_true_member(line, "isSidechain") || (entrypoint && entrypoint->starts_with("sdk"))) {
            scan.skip = true;
            return;
        }
    }
    // A blank cwd is passed over, so a later line can still supply one.
    if (!scan.cwd) {
        if (auto cwd = text_of(line, "cwd"); cwd && !trim(*cwd).empty()) scan.cwd = std::string(trim(*cwd));
    }
    // Unlike cwd, a blank mode is taken and ends the search.
    if (!scan.permission_mode) {
        if (auto mode = text_of(line, "permissionMode")) scan.permission_mode = std::string(trim(*mode));
    }
    if (json_member(line, "timestamp") != nullptr) scan.timestamp = true;
    // Once the first user line has passed, later sidechain lines no longer drop the file, but
    // their text must not become its title.
    if (user && !scan.first_prompt && !json_true_member(line, "isSidechain")) {
        const json* message = json_member(line, "message");
        const json* content = message != nullptr ? json_member(*message, "content") : nullptr;
        if (content != nullptr && content->is_string()) {
            const std::string_view text = trim(content->get_ref<const std::string&>());
            // Text that begins with "<" is not taken for a prompt, and the next user line gets its
            // turn. "Fix the build\nplease" gives "Fix the build".
            if (!text.empty() && text.front() != '<') scan.first_prompt = std::string(first_line(text));
        }
    }
}

// The last "ai-title" of the file's final window.
std::optional<std::string> tail_title(int fd, std::uint64_t size) {
    // For a file of 100000 bytes the window starts at 34464; one no larger than the window is read
    // whole.
    const std::uint64_t from = size > kWindow ? size - kWindow : 0;
    const auto window = read_at(fd, from, static_cast<std::size_t>(size - from));
    if (!window) return std::nullopt;
    // The window may begin in the middle of a UTF-8 character, so the bytes are made valid text
    // before they are searched.
    const std::string text = utf8_lossy(*window);
    std::optional<std::string> title;
    for (const std::string_view line : window_lines(text)) {
        // A plain search spares parsing most lines of the window. A prompt may quote the same
        // word, so the parsed type is checked as well.
        if (line.find("\"ai-title\"") == std::string_view::npos) continue;
        const auto object = parse_object(line);
        if (!object || text_of(*object, "type") != "ai-title") continue;
        // There is no break here: a later title replaces an earlier one, and a line without a text
        // "aiTitle" leaves the earlier one in place.
        if (auto found = text_of(*object, "aiTitle")) title = std::move(found);
    }
    return title;
}

// The ellipsis is added only to a title that was cut, which then has 121 characters. Blank text
// gives an empty title.
std::string claude_title(std::string_view text) {
    const std::string_view trimmed = trim(text);
    bool cut = false;
    std::string title(first_utf8_chars(trimmed, kTitleChars, &cut));
    if (cut) title += "…";
    return title;
}

// A chat lies in "<tmp>/<project>/chats"; its reader reads the tmp folder.
std::optional<DiscoveredSession> read_gemini_chat(const ShownFiles& shown, const fs::path& file, const std::string& cwd) {
    // Chats grow large; only the two members taken from one are built.
    const auto chat = shown.within(file.parent_path().parent_path().parent_path())
                          .read_json_members(file, kMaxReadFileBytes,
                                             {JsonPath({"sessionId"}, JsonKeep::Scalar, kMaxSessionIdBytes),
                                              JsonPath({"lastUpdated"}, JsonKeep::Scalar, kMaxChatTimeBytes)},
                                             {.lossy_utf8 = true});
    if (!chat) return std::nullopt;
    // The id becomes the session's key, so a chat whose id is missing or has other characters than
    // an id may have is left out altogether.
    const auto id = text_of(*chat, "sessionId");
    if (!id || !is_safe_session_id(*id)) return std::nullopt;
    std::optional<std::int64_t> when;
    if (auto updated = text_of(*chat, "lastUpdated")) when = parse_gemini_time(*updated);
    // Reached when "lastUpdated" is missing, is no text or cannot be parsed. If the file's time
    // cannot be had either, 0 places the chat behind those with a later time instead of losing it.
    if (!when) {
        const auto stamp = shown_file_stamp(shown.within(file.parent_path().parent_path().parent_path()), file);
        when = stamp ? stamp->mtime : 0;
    }
    DiscoveredSession session;
    // An accepted id has no ":", so a prefixed id cannot equal the bare id of a claude session.
    session.sessionId = "gemini:" + *id;
    session.key = *id;
    session.cwd = cwd;
    session.path = file;
    session.lastActive = *when;
    session.cli = AiCli::Gemini;
    return session;
}

// The ".codex/sessions" folder a rollout was found in: the outermost such
// folder within the walk's depth above the file.
fs::path codex_sessions_folder(const fs::path& file) {
    // Each match overwrites the one before while the loop climbs, so the outermost wins: from
    // "/h/.codex/sessions/a/.codex/sessions/r" the inner folder is found at level 0 and replaced
    // by the outer one at level 3. An empty path means no such folder.
    fs::path found;
    fs::path folder = file.parent_path();
    // The root has no relative path, which ends the climb: parent_path of the root is the root
    // again.
    for (int level = 0; level <= kCodexMaxDepth && folder.has_relative_path(); ++level) {
        if (folder.filename() == "sessions" && folder.parent_path().filename() == ".codex") found = folder;
        folder = folder.parent_path();
    }
    return found;
}

// Builds the record from the head window alone: the first line must give the id, and the lines
// after it are searched for a title. Time, size and text come from one descriptor.
std::optional<DiscoveredSession> read_codex_rollout(const ShownFiles& shown, const fs::path& file) {
    const fs::path sessions = codex_sessions_folder(file);
    if (sessions.empty()) return std::nullopt;
    const auto fd = shown.within(sessions).open(file, ShownFiles::Names::Any);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0) return std::nullopt;
    const FileTimeSize own = stamp_of(info);
    const auto window = read_at(fd->get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(own.size, kWindow)));
    if (!window) return std::nullopt;
    const std::string text = utf8_lossy(*window);
    const auto lines = window_lines(text);
    if (lines.empty()) return std::nullopt;
    // The first line must fit in the window: a longer one arrives cut, does not parse, and the
    // rollout is left out.
    const auto head = parse_object(lines.front());
    if (!head) return std::nullopt;
    const json* payload = json_member(*head, "payload");
    // The id and cwd may lie in a "payload" object or in the line itself; both layouts are read.
    const json& meta = payload != nullptr && payload->is_object() ? *payload : *head;
    const auto id = text_of(meta, "id");
    if (!id || !is_safe_session_id(*id)) return std::nullopt;

    DiscoveredSession session;
    session.sessionId = "codex:" + *id;
    session.key = *id;
    session.cwd = text_of(meta, "cwd").value_or("");
    session.path = file;
    session.lastActive = own.mtime;
    session.cli = AiCli::Codex;
    for (std::size_t n = 1; n < lines.size(); ++n) {
        const auto line = parse_object(lines[n]);
        if (!line) continue;
        const json* inner = json_member(*line, "payload");
        const json& item = inner != nullptr ? *inner : *line;
        if (text_of(item, "type") != "message" || text_of(item, "role") != "user") continue;
        // Only the first content piece is looked at. The type test above has shown `item` to be an
        // object, which value() needs, as it throws on other kinds; a path that is not there gives
        // null and the line is passed over.
        const json text_ptr = item.value(json::json_pointer("/content/0/text"), json());
        if (!text_ptr.is_string()) continue;
        const std::string_view prompt = trim(text_ptr.get_ref<const std::string&>());
        if (prompt.empty() || prompt.front() == '<') continue;
        // No ellipsis marks a cut here, unlike claude_title.
        session.title = std::string(first_utf8_chars(first_line(prompt), kTitleChars));
        break;
    }
    return session;
}

}  // namespace

// With no "/" and no leading ".", an id joined to a folder stays one plain name in it: "a/b" and
// ".." are both refused. find_claude_session_file builds a path on this rule.
bool is_safe_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        // The ranges are spelled out because std::isalnum depends on the locale and is undefined
        // for negative char values.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

ShownFiles within_claude_projects(const ShownFiles& shown, const fs::path& file) {
    // "/h/.claude/projects/p/x.jsonl" gives "/h/.claude/projects".
    return shown.within(file.parent_path().parent_path());
}

std::optional<std::string> read_gemini_project_root(const ShownFiles& shown, const fs::path& project) {
    auto root = shown.within(project.parent_path()).read(project / ".project_root", kMaxProjectRootBytes);
    if (!root) return std::nullopt;
    const std::string text = utf8_lossy(*root);
    // A blank file gives an empty text, not none, so gemini_step still reads that project's chats,
    // with an empty cwd.
    return std::string(trim(text));
}

std::optional<std::string> read_file_range(const ShownFiles& shown, const fs::path& file, std::uint64_t offset,
                                           std::uint64_t length) {
    auto bytes = shown.read_range(file, offset, length);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void sort_newest_first(std::vector<DiscoveredSession>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const DiscoveredSession& a, const DiscoveredSession& b) { return a.lastActive > b.lastActive; });
}

std::optional<FileTimeSize> shown_file_stamp(const ShownFiles& bound, const fs::path& file) {
    const auto fd = bound.open(file, ShownFiles::Names::Any);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0) return std::nullopt;
    return stamp_of(info);
}

std::optional<FileTimeSize> file_mtime_secs(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return FileTimeSize{.mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec),
                        .size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0))};
}

// Checks the name before anything is opened, as the file's stem is the session id. The head window
// then gives cwd, mode and first prompt, and the tail window the title.
std::optional<DiscoveredSession> read_claude_session_file(const fs::path& file, const ShownFiles& any) {
    const std::string name = file.stem().string();
    if (!is_valid_utf8(name) || !is_safe_session_id(name) || name.starts_with("agent-")) return std::nullopt;
    // Opened once as the owner beneath the projects folder: its time, size
    // and text are all of the one file the owner could read.
    const auto fd = within_claude_projects(any, file).open(file, ShownFiles::Names::Any);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0) return std::nullopt;
    const FileTimeSize stamp = stamp_of(info);
    // An empty file holds no conversation to list.
    if (stamp.size == 0) return std::nullopt;

    const auto head = read_at(fd->get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kWindow)));
    if (!head) return std::nullopt;
    const std::string text = utf8_lossy(*head);
    HeadScan scan;
    for (const std::string_view line : window_lines(text)) {
        const auto object = parse_object(line);
        if (!object) continue;
        // Lines are fed in file order, which the scan's rule of the first user line and the first
        // value depends on.
        look_at_head_line(*object, scan);
        if (scan.skip) return std::nullopt;
        if (scan.complete()) break;
    }

    DiscoveredSession session;
    session.sessionId = name;
    session.key = name;
    session.permissionMode = scan.permission_mode.value_or("");
    session.path = file;
    session.lastActive = stamp.mtime;
    session.cli = AiCli::Claude;
    // A title found near the end wins over the first prompt. With neither, the title stays empty
    // and read_claude_session_summary answers none.
    if (auto title = tail_title(fd->get(), stamp.size)) session.title = claude_title(*title);
    else if (scan.first_prompt) session.title = claude_title(*scan.first_prompt);
    // The fallback is the project folder's bare name, not a path.
    if (scan.cwd) session.cwd = *scan.cwd;
    else session.cwd = file.parent_path().filename().string();
    return session;
}

// A file read costs this many steps; a folder opened, two; a folder entry
// passed over, one.
constexpr std::size_t kReadSteps = kEntriesPerFileRead;
constexpr std::size_t kOpenSteps = 2;

// Everything the walk must remember between two read_some calls: the tool it is at, the folders it
// has open and the records kept so far.
struct DiscoveryWalk::State {
    State(const fs::path& home_in, ShownFiles shown_in, std::initializer_list<AiCli> tools_in,
          std::optional<std::size_t> limit_in)
        : home(home_in),
          shown(std::move(shown_in)),
          tools(tools_in),
          limit(limit_in),
          claude(limit.value_or(kClaudeListLimit)),
          gemini(limit.value_or(kOtherListLimit)),
          codex(limit.value_or(kOtherListLimit)) {}

    // One piece of the walk, its cost taken from `budget`; false once every tool is done.
    bool advance(std::size_t& budget) {
        // A tool that has ended gives way to the next within the same call, so false is returned
        // only when none is left.
        while (tool < tools.size()) {
            if (!started) {
                start(tools[tool]);
                started = true;
            }
            const AiCli now = tools[tool];
            const bool more = now == AiCli::Claude ? claude_step(budget)
                              : now == AiCli::Gemini ? gemini_step(budget)
                                                     : codex_step(budget);
            if (more) return true;
            ++tool;
            started = false;
        }
        return false;
    }

    // Each tool's folders are listed as the owner, beneath the folder its files are read in.
    void start(AiCli now) {
        // `bound` is set first, as the folder is opened through it and the folders found later are
        // too.
        if (now == AiCli::Claude) {
            bound = shown.within(home / ".claude" / "projects");
            projects = FolderEntries(bound, home / ".claude" / "projects");
        } else if (now == AiCli::Gemini) {
            bound = shown.within(home / ".gemini" / "tmp");
            tmp = FolderEntries(bound, home / ".gemini" / "tmp");
        } else {
            bound = shown.within(home / ".codex" / "sessions");
            codex_folders.push_back({FolderEntries(bound, home / ".codex" / "sessions"), 0});
        }
    }

    // The budget is unsigned and a piece may cost more than is left: with 5 left, a cost of 16
    // leaves 0 instead of wrapping round to a huge number.
    static void spend(std::size_t& budget, std::size_t cost) { budget -= std::min(budget, cost); }
    // An entry looked at.
    void look(std::size_t& budget, std::size_t cost) {
        ++looked;
        spend(budget, cost);
    }

    // One piece: a project folder's next file, or the next project folder.
    // An empty folder, a skipped name or an entry that cannot be read costs
    // its piece like a file does, so no step passes over more than its budget.
    bool claude_step(std::size_t& budget) {
        // The open project folder is emptied before the next is taken. On the first call `files`
        // holds no folder, so the walk goes straight on to `projects`.
        if (auto entry = files.next()) {
            look(budget, 1);
            const fs::path file = files.path_of(*entry);
            if (file.extension() != ".jsonl") return true;
            // A file that could not be among the newest is not read.
            const auto stamp = files.stamp(entry->name);
            if (!stamp || !claude.wants(stamp->mtime)) return true;
            spend(budget, kReadSteps);
            if (auto session = read_claude_session_file(file, shown)) claude.add(std::move(*session));
            return true;
        }
        auto project = projects.next();
        if (!project) return false;
        look(budget, 1);
        if (projects.is_folder(*project)) {
            spend(budget, kOpenSteps);
            // Replaces the folder that has just ended, so one project folder at most is open at a
            // time.
            files = FolderEntries(bound, projects.path_of(*project));
        }
        return true;
    }

    // One project folder's chats at a time, the newest of them marked; a
    // piece at a time, as the claude walk goes.
    bool gemini_step(std::size_t& budget) {
        // `folder` is set exactly while one project's chats are being read, and so tells the two
        // halves of this step apart.
        if (folder) {
            if (auto entry = chats.next()) {
                look(budget, 1);
                const fs::path file = chats.path_of(*entry);
                if (file.extension() != ".json") return true;
                spend(budget, kReadSteps);
                // There is no look at the file's time beforehand as in the other two walks: a
                // chat's time is taken from inside it, so it has to be read to be ranked.
                if (auto chat = read_gemini_chat(shown, file, folder_cwd)) folder->add(std::move(*chat));
                return true;
            }
            auto read = folder->take();
            // The mark must be set before the chats go into `gemini`, where those of all projects
            // are mixed and the newest of one could no longer be told.
            if (!read.empty()) read.front().newest = true;
            for (auto& chat : read) gemini.add(std::move(chat));
            folder.reset();
            return true;
        }
        auto project = tmp.next();
        if (!project) return false;
        look(budget, 1);
        if (!tmp.is_folder(*project)) return true;
        spend(budget, kReadSteps);
        const fs::path project_path = tmp.path_of(*project);
        auto root = read_gemini_project_root(shown, project_path);
        // Without a readable ".project_root" the project has no cwd to show, so its chats are not
        // read.
        if (!root) return true;
        spend(budget, kOpenSteps);
        folder_cwd = std::move(*root);
        // As many as the whole list may hold: a chat beyond that within its own project could not
        // be among the newest overall.
        folder.emplace(limit.value_or(kOtherListLimit));
        // A missing "chats" folder acts as an empty one; the next step then closes the project
        // with nothing to mark or add.
        chats = FolderEntries(bound, project_path / "chats");
        return true;
    }

    // Rollouts below the sessions folder, depth first in listing order; no
    // folder deeper than the bound, and none entered past the file bound.
    bool codex_step(std::size_t& budget) {
        while (!codex_folders.empty()) {
            // This reference points into the vector, and the push_back below may move its
            // elements: `entries` must not be used after it.
            const FolderEntries& entries = codex_folders.back().entries;
            auto entry = codex_folders.back().entries.next();
            if (!entry) {
                codex_folders.pop_back();
                spend(budget, 1);
                return true;
            }
            look(budget, 1);
            const int depth = codex_folders.back().depth;
            const fs::path path = entries.path_of(*entry);
            if (entries.is_folder(*entry, false)) {
                // From depth 3 a folder is entered as depth 4, from depth 4 none is. Past either
                // bound the folder is passed over and the walk goes on with the next entry.
                if (codex_found <= kCodexMaxFiles && depth < kCodexMaxDepth) {
                    spend(budget, kOpenSteps);
                    codex_folders.push_back({FolderEntries(bound, path), depth + 1});
                }
                return true;
            }
            const std::string& name = entry->name;
            if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return true;
            // Counted before the look at the time, so rollouts too old to be read use up the bound
            // too.
            ++codex_found;
            const auto stamp = entries.stamp(name);
            if (!stamp || !codex.wants(stamp->mtime)) return true;
            spend(budget, kReadSteps);
            if (auto session = read_codex_rollout(shown, path)) codex.add(std::move(*session));
            return true;
        }
        return false;
    }

    // One level of the codex descent. The last in codex_folders is the one being listed and the
    // others wait where they stopped; by the depth bound at most five are open.
    struct CodexFolder {
        FolderEntries entries;
        int depth = 0;
    };

    fs::path home;
    ShownFiles shown;
    ShownFiles bound;  // bound to the folder of the tool walked now
    std::vector<AiCli> tools;
    // Must stay declared above the NewestRecords members: their initialisers read it, and members
    // are built in the order of declaration.
    std::optional<std::size_t> limit;
    std::size_t tool = 0;
    // Whether start() has opened the folders of tools[tool]; cleared when the walk moves to the
    // next tool.
    bool started = false;
    bool done = false;
    NewestRecords claude;
    NewestRecords gemini;
    NewestRecords codex;
    FolderEntries projects;
    FolderEntries files;
    FolderEntries tmp;
    FolderEntries chats;
    std::string folder_cwd;
    std::optional<NewestRecords> folder;
    std::vector<CodexFolder> codex_folders;
    std::size_t codex_found = 0;
    std::size_t looked = 0;
};

DiscoveryWalk::DiscoveryWalk(const fs::path& home, ShownFiles shown, std::initializer_list<AiCli> tools,
                             std::optional<std::size_t> limit)
    : state_(std::make_unique<State>(home, std::move(shown), tools, limit)) {}

// Defined here because State is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
DiscoveryWalk::~DiscoveryWalk() = default;

bool DiscoveryWalk::read_some(std::size_t count, const std::stop_token& stop) {
    State& s = *state_;
    // A count too large to multiply becomes SIZE_MAX instead of wrapping to a small budget. A
    // count of 32 gives 512 steps; a claude file that is read costs 17 with its entry, so that is
    // about 30 of them.
    std::size_t budget = count > SIZE_MAX / kReadSteps ? SIZE_MAX : count * kReadSteps;
    while (!s.done && budget > 0) {
        // A stop leaves the state as it was after the last whole piece, and `done` stays false.
        if (work_ended(stop)) return false;
        if (!s.advance(budget)) s.done = true;
    }
    return s.done;
}

std::size_t DiscoveryWalk::looked_at() const { return state_->looked; }

std::vector<DiscoveredSession> DiscoveryWalk::take(AiCli tool, std::size_t limit) {
    State& s = *state_;
    auto sessions = (tool == AiCli::Claude ? s.claude : tool == AiCli::Gemini ? s.gemini : s.codex).take();
    // The walk may have kept more than this caller asks for.
    if (sessions.size() > limit) sessions.resize(limit);
    return sessions;
}

namespace {

std::vector<DiscoveredSession> discover_one(const fs::path& home, AiCli tool, std::size_t limit,
                                            const ShownFiles& shown, const std::stop_token& stop) {
    // The limit also sets how many the walk keeps, so a lookup can reach further back than the
    // listing limits.
    DiscoveryWalk walk(home, shown, {tool}, limit);
    // With a budget this large, false means a stop in practice. The records read until then are
    // dropped, and the caller gets an empty list.
    if (!walk.read_some(SIZE_MAX, stop)) return {};
    return walk.take(tool, limit);
}

}  // namespace

std::vector<DiscoveredSession> discover_claude_sessions(const fs::path& home, std::size_t limit,
                                                       const ShownFiles& shown, std::stop_token stop) {
    return discover_one(home, AiCli::Claude, limit, shown, stop);
}

std::vector<DiscoveredSession> discover_gemini_sessions(const fs::path& home, std::size_t limit,
                                                       const ShownFiles& shown, std::stop_token stop) {
    return discover_one(home, AiCli::Gemini, limit, shown, stop);
}

std::vector<DiscoveredSession> discover_codex_sessions(const fs::path& home, std::size_t limit,
                                                      const ShownFiles& shown, std::stop_token stop) {
    return discover_one(home, AiCli::Codex, limit, shown, stop);
}

std::optional<fs::path> find_claude_session_file(const fs::path& home, std::string_view id, const ShownFiles& shown) {
    // Comes first because the id is about to become part of a path.
    if (!is_safe_session_id(id)) return std::nullopt;
    const std::string name = std::string(id) + ".jsonl";
    const fs::path folder = home / ".claude" / "projects";
    // Looked at as the owner: a folder the owner may not list holds no
    // session. Thousands of project folders may be passed: the pool job's
    // end is looked at on each.
    for (FolderEntries walk(shown.within(folder), folder); auto found = walk.next();) {
        // A stop gives the same none as an id that was not found.
        if (work_stop_requested()) return std::nullopt;
        if (!walk.is_folder(*found)) continue;
        // One look at a known name in each project folder, instead of listing the folder's files.
        if (!walk.is_regular_file(found->name + "/" + name)) continue;
        return walk.path_of(*found) / name;
    }
    return std::nullopt;
}

std::optional<std::string> read_claude_session_summary(const fs::path& home, std::string_view id,
                                                      const ShownFiles& shown) {
    // Goes through the same reader as the listing, so both show the same title, and a file the
    // listing leaves out has none here.
    const auto file = find_claude_session_file(home, id, shown);
    if (!file) return std::nullopt;
    auto session = read_claude_session_file(*file, shown);
    if (!session || session->title.empty()) return std::nullopt;
    return std::move(session->title);
}

}  // namespace telvoro
