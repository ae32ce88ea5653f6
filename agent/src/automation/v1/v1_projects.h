#pragma once
// The older v1 projects: folders of small text files that an earlier
// generation of automations left on the device and that its hourly runner
// still works through. Read only here; the import turns one into an automation.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/files/shown_files.h"
#include "host/routes/route_neighbours.h"

namespace telvoro {

struct AutomationContext;

inline constexpr std::size_t kMaxV1TextBytes = 262144;
// What an import keeps of a description, and the agent prompts it takes.
inline constexpr std::size_t kMaxV1DescriptionBytes = 4000;
inline constexpr std::size_t kMaxV1AgentPrompts = 100;
inline constexpr std::size_t kMaxV1AgentPromptBytes = 65536;

using NamedText = std::pair<std::string, std::string>;

// A file or folder of a project that is there but could not be read as the
// home's owner reads it (refused, or the owner may not), with why: the
// listing reads it as empty, an import refuses to go on without it. A file
// that is too large or no regular file reads as empty everywhere.
struct V1Unreadable {
    std::filesystem::path path;
    Error error;
    bool folder = false;
};
using V1Unreadables = std::vector<V1Unreadable>;

struct V1Message {
    std::string category;  // "process" or "optimize"
    std::string text;
    std::optional<std::string> date;
};

// One project as read from its folder.
struct V1Project {
    std::string id;
    std::filesystem::path folder;
    std::string name;
    std::string description;
    std::string prompt;
    std::string agent_type;
    std::string execution;
    std::string messaging;
    std::string model_setup;
    std::vector<NamedText> env;  // in the order found
    // By name: the first kMaxV1AgentPrompts names an import takes, each with
    // the last of its texts in text order, cut past what an import keeps.
    std::vector<NamedText> agent_prompts;
    bool display_in_portal = false;
    bool active = true;
    bool has_execution_js = false;
    std::optional<std::string> imported_as;
    V1Unreadables unreadable;
};

struct V1ProjectEntry {
    std::string id;
    std::filesystem::path folder;
};

struct V1Schedule {
    Json schedule;
    bool approximate = false;
};

// 1 to 64 ASCII letters, digits, "_" and "-", and not "logs".
bool is_v1_project_name(std::string_view name);
// 1 to 64 ASCII letters, digits, "_", "-", "." and blanks.
bool is_v1_agent_prompt_name(std::string_view name);
// A folder (links followed) with a valid name that is "project_<n>" or holds
// "projectname.txt" or "prompt"; judged with the rights of `shown`'s owner.
bool is_v1_project_dir(const std::filesystem::path& folder, const ShownFiles& shown = ShownFiles());

// Whether a file that could not be read reads as empty: missing, too large,
// or no regular file (a FIFO, a device, a folder). Anything else was refused.
bool v1_reads_as_empty(const Error& error);
// Why a project's file or folder could not be read, in words that name the
// cause: a link out of the project, a second name, the owner's rights.
std::string v1_error_words(const Error& error);

// A regular file of at most `max_bytes` as text: invalid UTF-8 replaced,
// trailing line ends removed, "null" read as empty. Anything else gives "",
// and so does a file `shown` refuses: a project folder is anyone's to write,
// and what is read from it is shown to callers. The project's readers below
// bind `shown` to the project's folder, so a link out of it reads as nothing.
// A file that is there but gave "" that way goes into `unreadable` when given.
std::string read_v1_text(const std::filesystem::path& path, const ShownFiles& shown,
                         std::size_t max_bytes = kMaxV1TextBytes, V1Unreadables* unreadable = nullptr);

// The projects of a projects folder: "project_<n>" by n first, then the
// others in byte order. Nothing for an unreadable folder.
std::vector<V1ProjectEntry> list_v1_projects(const std::filesystem::path& projects_dir);

// The same one at a time, listed as `shown`'s owner lists them: a window of
// names is held at a time, each window one more pass over the folder, so a
// folder of any size costs the window. A stop ends the walk.
class V1ProjectWalk {
public:
    V1ProjectWalk(const std::filesystem::path& projects_dir, const ShownFiles& shown, std::stop_token stop = {},
                  std::size_t window = 8192);
    ~V1ProjectWalk();
    V1ProjectWalk(const V1ProjectWalk&) = delete;
    V1ProjectWalk& operator=(const V1ProjectWalk&) = delete;

    std::optional<V1ProjectEntry> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A project as an import reads it, all but its messages (each_v1_message).
V1Project read_v1_project(std::string id, const std::filesystem::path& folder, const ShownFiles& shown);
// Its agent prompts as V1Project holds them; a folder or file that is there
// but could not be read goes into `unreadable`, the first by name only.
std::vector<NamedText> read_v1_agent_prompts(const std::filesystem::path& folder, const ShownFiles& shown,
                                             V1Unreadables& unreadable);

// Calls `found` with each pending message of the project: process ones, then
// optimize ones, each category in file-name order, a window of names held at
// a time. False when a stop ended it.
bool each_v1_message(const std::filesystem::path& folder, const ShownFiles& shown,
                     const std::function<void(V1Message)>& found, const std::stop_token& stop = {});
// How many pending messages the project has, counted as the folders list
// them: nothing of them is kept. Zero at a stop.
std::size_t count_v1_messages(const std::filesystem::path& folder, const ShownFiles& shown,
                              const std::stop_token& stop = {});
// The first message file (in the order above) or message folder that is
// there but could not be read; none when there is none, or at a stop.
std::optional<V1Unreadable> find_unreadable_v1_message(const std::filesystem::path& folder, const ShownFiles& shown,
                                                       const std::stop_token& stop = {});

// The "env" file's entries, from a JSON object or from NAME=value lines.
std::vector<NamedText> parse_v1_env(std::string_view text);

std::string v1_display_name(const V1Project& project);
V1Schedule v1_schedule_from_execution(std::string_view execution);
std::string normalize_v1_agent_type(std::string_view text);
bool is_v1_project_active(const std::filesystem::path& folder, const ShownFiles& shown,
                          V1Unreadables* unreadable = nullptr);
std::optional<std::string> read_v1_import_marker(const std::filesystem::path& folder, const ShownFiles& shown,
                                                 V1Unreadables* unreadable = nullptr);
bool is_secret_like_name(std::string_view name);

// GET /agent/automation/v1.
JsonAnswer list_v1_projects_route(const AutomationContext& context);

}  // namespace telvoro
