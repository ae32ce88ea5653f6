/*
 * Turns what a session's tool reports through its hooks into push notices. write_hooks_settings
 * leaves a settings file whose hook command appends each event as a line to an events file.
 * watch_session_hooks then polls that file from a byte offset that read_new_hook_events moves on,
 * parse_hook_event picks the kind of notice, and queue_session_push drops repeats before it calls
 * the sink. The watchers share `last_push`, guarded by its lock. When the context has an owner,
 * the files are reached only through that owner's home folder, without falling back to the agent's
 * own rights.
 */
#include "sessions/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_set.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "host/files/run_as.h"
#include "platform/home_folder.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The id becomes part of a file name, so neither "/" nor "." is let through and the paths stay
// directly in the hooks folder.
bool is_hook_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping continuation bytes: "é" is two bytes and counts as one.
std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += is_continuation_byte(c) ? 0 : 1;
    return count;
}

// The first `count` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        // Stops at the first byte of the character after the last one wanted, so no sequence is
        // cut. For "aéb" and 2 that is index 3, where "b" starts.
        if (seen++ == count) break;
    }
    return text.substr(0, i);
}

// The hooks folder of a home's owner, reached beneath the home as the owner
// with no link on the way; none without an owner, or when it cannot be.
std::optional<HomeFolder> owners_hooks_folder(const HooksContext& hooks, const fs::path& folder) {
    if (!hooks.owner) return std::nullopt;
    const fs::path home(hooks.owner->home);
    const fs::path rest = folder.lexically_normal().lexically_relative(home.lexically_normal());
    // Refuses the home itself and whatever lies outside it: for the home /home/u, the folder
    // /home/u/x/hooks gives "x/hooks", while /srv/hooks gives a path starting with "..".
    if (rest.empty() || rest == "." || *rest.begin() == "..") return std::nullopt;
    auto top = HomeFolder::open(home, hooks.owner);
    if (!top) return std::nullopt;
    auto inside = top->folder(rest.string());
    if (!inside) return std::nullopt;
    return std::move(*inside);
}

// Opens the events file without following a link or blocking on a FIFO;
// only a regular file is read. In a folder of the home's owner, as the owner
// beneath the home.
UniqueFd open_events_file(const HooksContext& hooks, const fs::path& path) {
    UniqueFd fd;
    if (hooks.owner) {
        const auto folder = owners_hooks_folder(hooks, path.parent_path());
        if (!folder) return fd;
        auto opened = folder->open_file(path.filename().string(), O_RDONLY | O_NONBLOCK);
        if (!opened) return fd;
        fd = std::move(*opened);
    } else {
        // O_NOFOLLOW refuses a link only as the last part of the path; O_NONBLOCK keeps the open
        // of a FIFO from waiting for a writer.
        fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    }
    if (!fd) return fd;
    struct stat info {};
    // The check is made on the open descriptor, so it holds for the very file that is read, even
    // if the path is changed meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return fd;
}

// The length of the file, or none.
std::optional<std::uint64_t> file_length(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::optional<HookPaths> hook_file_paths(const HooksContext& hooks, std::string_view id) {
    if (!hooks.hooks_dir || !is_hook_id(id)) return std::nullopt;
    const std::string name(id);
    return HookPaths{.settings = *hooks.hooks_dir / (name + ".settings.json"),
                     .events = *hooks.hooks_dir / (name + ".events")};
}

std::string shell_single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
            // is added and a new one opened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string hooks_settings_text(const fs::path& events) {
    // `cat` copies the hook's input and `echo` ends it with a newline, without which
    // read_new_hook_events would not take the event as complete. An empty line that results is
    // ignored by parse_hook_event.
    const std::string command = fmt::format("{{ cat; echo; }} >> {}", shell_single_quoted(events.string()));
    const Json entry = {{"hooks", Json::array({Json{{"command", command}, {"type", "command"}}})}};
    const Json settings = {{"hooks", {{"Notification", Json::array({entry})}, {"Stop", Json::array({entry})}}}};
    return to_wire_json(settings);
}

Status write_hooks_settings(const HooksContext& hooks, const HookPaths& paths) {
    // The owner's tool reads the settings and its hook appends the events.
    const fs::path folder = paths.settings.parent_path();
    if (auto made = make_owner_folders(hooks.owner, folder); !made) return std::unexpected(made.error());
    if (hooks.owner) {
        const auto place = owners_hooks_folder(hooks, folder);
        if (!place) return fail(fmt::format("{} cannot be reached in the home folder", folder.string()));
        // The mode is set on each write, so a folder that already existed with wider rights is
        // narrowed as well.
        if (auto closed = place->chmod("", 0700); !closed) return std::unexpected(closed.error());
        // The process id in the temporary name keeps two processes that write the same settings
        // from sharing one temporary file.
        const std::string name = paths.settings.filename().string();
        return place->replace_file(name, fmt::format(".{}.{}.tmp", name, ::getpid()),
                                   hooks_settings_text(paths.events), 0600);
    }
    const auto acting = RunAsOwner::enter(hooks.owner);
    if (!acting) return std::unexpected(acting.error());
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    return write_file_atomically(paths.settings, hooks_settings_text(paths.events), true);
}

std::optional<std::string> parse_hook_event(std::string_view line) {
    // With exceptions off, a broken or empty line comes back as discarded and is skipped instead
    // of ending the watcher.
    const Json event = Json::parse(trim(line), nullptr, false);
    if (event.is_discarded() || !event.is_object()) return std::nullopt;
    const auto name = event.find("hook_event_name");
    if (name == event.end() || !name->is_string()) return std::nullopt;
    if (*name == "Stop") return "done";
    if (*name != "Notification") return std::nullopt;
    const auto type = event.find("notification_type");
    const std::string kind = type != event.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (kind == "idle_prompt") return "done";
    if (kind == "auth_success") return std::nullopt;
    // The message decides only when there is no type, or one that is not text.
    if (kind.empty()) {
        const auto message = event.find("message");
        if (message != event.end() && message->is_string() &&
            to_lower_ascii(message->get<std::string>()).find("waiting for your input") != std::string::npos) {
            return "done";
        }
    }
    // Whatever notification is left asks for input, a type not named above included.
    return "input";
}

std::uint64_t read_new_hook_events(HooksContext& hooks, const HeldSession& session, const fs::path& events,
                                   std::uint64_t offset) {
    const UniqueFd fd = open_events_file(hooks, events);
    if (!fd) return offset;
    const auto length = file_length(fd.get());
    if (!length) return offset;
    // A file that shrank is followed from its new end.
    if (offset >= *length) return *length;
    const auto read =
        read_at(fd.get(), offset, static_cast<std::size_t>(std::min<std::uint64_t>(*length - offset, kMaxHookEventRead)));
    // A failed read leaves the offset alone, so the same bytes are tried again at the next poll.
    if (!read) return offset;
    const std::string& bytes = *read;
    const std::size_t got = bytes.size();
    // Only whole lines: the hook may still be writing the last one. A line
    // longer than a whole read can never complete here and is passed over.
    const std::size_t last_newline = bytes.rfind('\n');
    // If 120 bytes were read and the last newline is at index 99, 100 are used and the other 20
    // are read again next time.
    std::size_t used = last_newline == std::string::npos ? 0 : last_newline + 1;
    // Without this the offset would stay before an overlong line for good, and no later event
    // would be seen.
    if (used == 0 && got == kMaxHookEventRead) used = got;
    // Cutting at a newline first means no character is split here. The offset counts `used`, not
    // the length of `text`, which replacements can change.
    const std::string text = utf8_lossy(std::string_view(bytes).substr(0, used));
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (const auto kind = parse_hook_event(line)) queue_session_push(hooks, session.session_id, session.label, *kind);
    }
    return offset + used;
}

std::string push_notice_text(std::string_view label) {
    std::string joined;
    std::size_t i = 0;
    while (i < label.size()) {
        while (i < label.size() && is_space(label[i])) ++i;
        const std::size_t start = i;
        while (i < label.size() && !is_space(label[i])) ++i;
        if (i == start) break;
        if (!joined.empty()) joined += ' ';
        joined.append(label.substr(start, i - start));
    }
    joined = utf8_lossy(joined);
    // 40 characters still go out whole; 41 become 39 and "…", so a notice has at most 40.
    if (count_characters(joined) < 41) return joined;
    std::string cut(first_characters(joined, 39));
    while (!cut.empty() && is_space(cut.back())) cut.pop_back();
    return cut + "…";
}

void queue_session_push(HooksContext& hooks, const std::string& session_id, std::string_view label,
                        std::string_view kind) {
    const std::string key = fmt::format("{}/{}", session_id, kind);
    {
        const auto now = std::chrono::steady_clock::now();
        // Looking up and noting the time happen under one lock, so two threads cannot both pass
        // with the same key. It is released before the sink is called, so a slow sink holds up no
        // other session.
        std::lock_guard lock(hooks.last_push_lock);
        const auto it = hooks.last_push.find(key);
        if (it != hooks.last_push.end() &&
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kPushRepeatGap) {
            return;
        }
        // Noted before the sink is looked at, and not renewed by dropped repeats: the gap runs
        // from the last notice let through.
        hooks.last_push[key] = now;
    }
    if (!hooks.push_sink) return;
    log_info("agentic lumo: session {} {} - push sent to the account's devices", truncate_utf8(session_id, 8), kind);
    hooks.push_sink(session_id, push_notice_text(label), std::string(kind));
}

void watch_session_hooks(HooksContext& hooks, const HeldSession& session, bool from_existing) {
    const auto paths = hook_file_paths(hooks, session.session_id);
    bool watching = paths.has_value();
    std::uint64_t offset = 0;
    if (watching && from_existing) {
        std::error_code ec;
        bool settings_there = false;
        if (const auto folder = owners_hooks_folder(hooks, paths->settings.parent_path())) {
            settings_there = folder->open_file(paths->settings.filename().string(), O_RDONLY | O_NONBLOCK).has_value();
        } else if (!hooks.owner) {
            settings_there = fs::exists(paths->settings, ec);
        }
        // An adopted session without a settings file has no events to follow; the loop below then
        // only waits for the exit, which can still push "error".
        if (!settings_there) {
            watching = false;
        } else {
            const UniqueFd fd = open_events_file(hooks, paths->events);
            // Starting at the present end keeps old events from being pushed again; a file that
            // cannot be opened starts at 0.
            offset = fd ? file_length(fd.get()).value_or(0) : 0;
        }
    }
    for (;;) {
        if (watching) offset = read_new_hook_events(hooks, session, paths->events, offset);
        // Waiting on the exit itself ends the watch as soon as the session does.
        if (session.exit_watch.wait_for(hooks.poll_interval)) break;
    }
    // Events written between the last poll and the exit are picked up here, before the files are
    // removed.
    if (watching) (void)read_new_hook_events(hooks, session, paths->events, offset);
    const auto code = session.exit_watch.get();
    // 0, negative codes, codes from 128 up and a missing code push nothing.
    if (code && *code >= 1 && *code <= 127) queue_session_push(hooks, session.session_id, session.label, "error");
    if (watching) {
        if (const auto folder = owners_hooks_folder(hooks, paths->settings.parent_path())) {
            (void)folder->unlink(paths->settings.filename().string());
            (void)folder->unlink(paths->events.filename().string());
        } else if (!hooks.owner) {
            // Reached only without an owner; when an owner's folder cannot be opened, the files
            // are left where they are.
            std::error_code ec;
            fs::remove(paths->settings, ec);
            fs::remove(paths->events, ec);
        }
    }
}

void spawn_agent_hooks_thread(const std::shared_ptr<HooksContext>& hooks, const HeldSessionRef& session,
                              bool from_existing) {
    // One of the two is enough: without a folder the watcher still reports a failed exit, and
    // without a sink it still removes the files at the end.
    if (!hooks || (!hooks->hooks_dir && !hooks->push_sink)) return;
    (void)hooks->watchers->spawn("agent-hooks", [hooks, session, from_existing] {
        watch_session_hooks(*hooks, *session, from_existing);
    });
}

}  // namespace telvoro
