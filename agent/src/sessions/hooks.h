#pragma once
// Notification hooks of agent sessions: claude is given a settings file that
// makes it append each Stop and Notification hook event to an events file; a
// watcher per session turns the events (and a failed exit) into push notices
// to the account's devices.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_set.h"
#include "platform/home_owner.h"
#include "sessions/registry.h"

namespace telvoro {

// Sends one notice: session id, text, kind ("done", "input", "error").
using SessionPushSink = std::function<void(const std::string&, const std::string&, const std::string&)>;

struct HooksContext {
    std::optional<std::filesystem::path> hooks_dir;  // none: no hooks files
    // The home's owner the tools run as, whose hook must reach its files: the
    // hooks folder is then one of the home's, and its files are made, read
    // and removed with that owner's rights. None: the agent's own.
    std::optional<HomeOwner> owner;
    std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
    SessionPushSink push_sink;  // empty: no notice is sent
    // When each "<session id>/<kind>" was last pushed.
    std::mutex last_push_lock;
    std::map<std::string, std::chrono::steady_clock::time_point> last_push;
    // The sessions' watchers; joined with the context.
    std::unique_ptr<ThreadSet> watchers = std::make_unique<ThreadSet>();
};

// The same session and kind is pushed at most once in this time.
inline constexpr std::chrono::seconds kPushRepeatGap{120};
// The most a watcher reads of its events file at a time.
inline constexpr std::size_t kMaxHookEventRead = 1 << 20;

struct HookPaths {
    std::filesystem::path settings;  // "<id>.settings.json"
    std::filesystem::path events;    // "<id>.events"
};

// Only for ids of 1 to 80 ASCII letters, digits, "-" and "_".
std::optional<HookPaths> hook_file_paths(const HooksContext& hooks, std::string_view id);

// The path between single quotes, each "'" written as "'\''".
std::string shell_single_quoted(std::string_view text);
// The settings that make the tool append each hook's input to `events`.
std::string hooks_settings_text(const std::filesystem::path& events);
// Creates the folder (0700) and writes the settings file.
Status write_hooks_settings(const HooksContext& hooks, const HookPaths& paths);

// The kind one event line asks for: "done", "input", or none.
std::optional<std::string> parse_hook_event(std::string_view line);

// Pushes the events of whole lines past `offset`; returns the offset after the
// last whole line read, so an event still being written is read next time.
std::uint64_t read_new_hook_events(HooksContext& hooks, const HeldSession& session,
                                   const std::filesystem::path& events, std::uint64_t offset);

// The label's words joined by single spaces, cut to 39 characters and "…"
// when it has 41 or more.
std::string push_notice_text(std::string_view label);

// Sends one notice unless the same session and kind went out less than 120 s ago.
void queue_session_push(HooksContext& hooks, const std::string& session_id, std::string_view label,
                        std::string_view kind);

// The watcher's body: until the session has an exit code, then once more;
// pushes "error" for an exit code of 1 to 127 and removes the hooks files.
void watch_session_hooks(HooksContext& hooks, const HeldSession& session, bool from_existing);

// Starts the "agent-hooks" watcher of a session unless there is neither a
// hooks folder nor a push sink. `from_existing`: events already in the file
// are old (an adopted session).
void spawn_agent_hooks_thread(const std::shared_ptr<HooksContext>& hooks, const HeldSessionRef& session,
                              bool from_existing);

}  // namespace telvoro
