#pragma once
// The older v1 projects: folders of small text files that an earlier
// generation of automations left on the device and that its hourly runner
// still works through. Read only here; the import turns one into an automation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/files/shown_files.h"
#include "host/route_neighbours.h"

namespace telvoro {

struct AutomationContext;

inline constexpr std::size_t kMaxV1TextBytes = 262144;

using NamedText = std::pair<std::string, std::string>;

// A file of a project that is there but could not be read (refused, too
// large, no regular file), with why: the listing reads it as empty, an
// import refuses to go on without it.
struct V1Unreadable {
    std::filesystem::path path;
    Error error;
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
    std::vector<NamedText> env;            // in the order found
    std::vector<NamedText> agent_prompts;  // by name, then text
    std::vector<V1Message> messages;       // process ones, then optimize ones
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
// A folder (links followed) with a valid name that is "project_<n>" or holds
// "projectname.txt" or "prompt".
bool is_v1_project_dir(const std::filesystem::path& folder);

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

V1Project read_v1_project(std::string id, const std::filesystem::path& folder, const ShownFiles& shown);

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
