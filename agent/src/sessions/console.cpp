/*
 * Runs the sessions commands typed at the device's terminal and turns raw keystrokes into text for
 * an attached session. The first argument picks the command. Listing, ending and attaching all
 * start from the same list: stored records, refreshed by asking the holders of those marked
 * running. Ending and attaching narrow that list to one running session by an id prefix, then talk
 * to its holder over its socket. ConsoleInput keeps an escape flag and leftover bytes between
 * reads, so one object must see all the keys of an attachment in order.
 */
#include "sessions/console.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/clock.h"
#include "sessions/discovered/discovered_routes.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/terminal.h"
#include "sessions/frames.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr char kCtrlBackslash = 28;

constexpr std::string_view kUsage =
    "usage: telvoro <command>\n"
    "  sessions             list the held sessions (console + app share them)\n"
    "  attach <id>          attach this terminal to a held session (detach: ctrl-\\ then d)\n"
    "  end <id>             end a held session\n";

void write_text(int fd, std::string_view text) { (void)write_all(fd, text); }

// `is_safe_session_id` of the discovery: what a claude session file may be named.
bool is_safe_claude_id(std::string_view id) {
    // With no leading dot and no slash among the allowed characters, the id stays a single file
    // name: neither ".." nor "a/b" passes.
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The holder's "info" answer as a record; none when it does not read as one.
std::optional<Meta> meta_from_info(const FrameJson& info) {
    if (!info.is_object()) return std::nullopt;
    FrameJson record = info;
    // These two belong to the frame, not to the record, so they go before the rest is read as one.
    record.erase("type");
    record.erase("seq");
    auto meta = parse_meta(to_wire_json(record));
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::string folder_text(const std::string& cwd, const fs::path& home) {
    const std::string root = home.string();
    if (root.empty() || root == "/") return cwd;
    // The prefix ends in a slash so that only whole folder names match: with home /home/ann,
    // /home/ann/src becomes ~/src while /home/annex stays as it is. The home folder itself is also
    // shown in full.
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (cwd.starts_with(prefix)) return "~/" + cwd.substr(prefix.size());
    return cwd;
}

int list_command(const ConsoleSettings& settings) {
    const auto sessions = list_console_sessions(settings.sessions_dir, settings.home);
    if (sessions.empty()) {
        write_text(settings.out_fd, "no held sessions (start one with: claude)\n");
        return 0;
    }
    write_text(settings.out_fd, console_listing(sessions, settings.home, unix_now()));
    return 0;
}

int end_command(const ConsoleSettings& settings, std::string_view prefix) {
    auto found = find_console_session(settings.sessions_dir, settings.home, prefix);
    if (!found) {
        write_text(settings.err_fd, fmt::format("telvoro: {}\n", found.error()));
        return 1;
    }
    auto connection = connect_session_socket(session_socket_path(*found, settings.sessions_dir));
    if (!connection) {
        write_text(settings.err_fd, fmt::format("telvoro: {}\n", connection.error().message));
        return 1;
    }
    (void)write_session_frame(*connection, {{"type", "end"}});
    write_text(settings.out_fd, fmt::format("ended {}\n", short_id(found->session_id)));
    return 0;
}

}  // namespace

std::vector<Meta> list_console_sessions(const fs::path& dir, const fs::path& home) {
    std::vector<Meta> sessions = list_held_sessions(dir);
    for (Meta& meta : sessions) {
        // Only records that claim to run are worth a query. A holder that gives no answer makes
        // its session "lost" in this list; an answer that does not read as a record leaves the
        // stored one in place.
        if (meta.state != "running") continue;
        const auto info = query_holder_info(session_socket_path(meta, dir));
        if (!info) {
            meta.state = "lost";
        } else if (auto fresh = meta_from_info(*info)) {
            meta = std::move(*fresh);
        }
    }
    for (Meta& meta : sessions) {
        // A title the record already has is kept. The id is checked before it is used to look up a
        // session file under the home folder.
        if (!meta.title.empty() || meta.cli != "claude" || !meta.claude_session_id ||
            !is_safe_claude_id(*meta.claude_session_id)) {
            continue;
        }
        // The console shows the user's own files on the user's own terminal.
        if (auto summary = read_claude_session_summary(home, *meta.claude_session_id, ShownFiles())) {
            meta.title = std::move(*summary);
        }
    }
    return sessions;
}

std::expected<Meta, std::string> find_console_session(const fs::path& dir, const fs::path& home,
                                                      std::string_view prefix) {
    std::vector<Meta> matches;
    for (Meta& meta : list_console_sessions(dir, home)) {
        // Every string starts with the empty prefix, so without this test a command given no id
        // would pick the session whenever just one is running.
        if (meta.state != "running" || prefix.empty()) continue;
        const std::string_view hid = meta.hid;
        const std::string_view bare = hid.starts_with("h:") ? hid.substr(2) : hid;
        // The hid matches with or without its "h:", so h:4f2a is found by "h:4f" and by "4f". One
        // condition covers all the forms, so a session that matches in several ways is counted
        // once.
        if (meta.session_id.starts_with(prefix) || hid.starts_with(prefix) || bare.starts_with(prefix)) {
            matches.push_back(std::move(meta));
        }
    }
    if (matches.empty()) return std::unexpected(fmt::format("no running session {}", prefix));
    if (matches.size() > 1) {
        return std::unexpected(fmt::format("{} matches {} sessions - give more of the id", prefix, matches.size()));
    }
    return std::move(matches.front());
}

std::string console_listing(const std::vector<Meta>& sessions, const fs::path& home, std::int64_t now) {
    std::string out = fmt::format("{:<9} {:<8} {:<7} {:<10} {:<10} FOLDER\n", "ID", "STATE", "CLIENTS", "STARTED",
                                  "ACTIVE");
    for (const Meta& meta : sessions) {
        const std::string state = meta.state == "exited" && meta.exit_code
                                      ? fmt::format("exit {}", *meta.exit_code)
                                      : meta.state;
        out += fmt::format("{:<9} {:<8} {:<7} {:<10} {:<10} {}{}\n", short_id(meta.session_id), state, meta.clients,
                           format_age(static_cast<std::int64_t>(meta.started_at), now),
                           format_age(static_cast<std::int64_t>(meta.last_activity), now),
                           folder_text(meta.cwd, home), meta.title.empty() ? "" : "  " + meta.title);
    }
    return out;
}

std::string short_id(std::string_view id) {
    // Whole characters: the first 8.
    std::size_t end = 0;
    for (int count = 0; end < id.size() && count < 8; ++count) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are taken along uncounted:
        // eight two-byte characters give 16 bytes, never half of one.
        ++end;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(id.substr(0, end));
}

std::string format_age(std::int64_t unix_time, std::int64_t now) {
    // A time ahead of `now`, as after a clock change, reads as "0s ago". The divisions below round
    // down, so 3599 seconds give "59m ago".
    const std::int64_t seconds = std::max<std::int64_t>(now - unix_time, 0);
    if (seconds < 60) return fmt::format("{}s ago", seconds);
    if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
    if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
    return fmt::format("{}d ago", seconds / 86400);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size() {
    for (const int fd : {STDOUT_FILENO, STDIN_FILENO}) {
        const auto size = platform::window_size(fd);
        // A size with a zero side counts as unknown, and the next descriptor is tried.
        if (size && size->cols > 0 && size->rows > 0) return std::pair<std::uint16_t, std::uint16_t>{size->cols, size->rows};
    }
    return std::nullopt;
}

ConsoleInput::Step ConsoleInput::feed(std::string_view chunk) {
    Step step;
    for (const char byte : chunk) {
        if (pending_escape_) {
            pending_escape_ = false;
            if (byte == 'd') {
                step.detach = true;
                // Keys before the escape are still returned and those after the "d" are dropped:
                // "ab", ctrl-\, "dxy" gives the text "ab" and a detach.
                break;
            }
            carry_.push_back(kCtrlBackslash);
            if (byte != kCtrlBackslash) carry_.push_back(byte);
        } else if (byte == kCtrlBackslash) {
            pending_escape_ = true;
        } else {
            carry_.push_back(byte);
        }
    }
    step.text = decode();
    return step;
}

// Takes every whole character from the front of the carry; an invalid
// sequence becomes U+FFFD, an incomplete one at the end waits for more.
std::string ConsoleInput::decode() {
    std::string out;
    std::size_t i = 0;
    while (i < carry_.size()) {
        const auto lead = static_cast<unsigned char>(carry_[i]);
        std::size_t length = 0;
        // The range allowed for the second byte. The narrower bounds below refuse overlong forms
        // (after E0 and F0), surrogates (after ED) and values past U+10FFFF (after F4).
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // No character starts with this byte: a stray continuation byte, C0, C1, or F5 and above.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        bool valid = true;
        for (; k < length && i + k < carry_.size(); ++k) {
            const auto next = static_cast<unsigned char>(carry_[i + k]);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) {
                valid = false;
                break;
            }
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes that fitted; the one that did not is looked at again as a
            // possible start. E2 82 41 gives U+FFFD and then "A".
            i += k;
            continue;
        }
        // At most three bytes stay behind: E2 82 waits here, and AC in the next read completes the
        // euro sign.
        if (k < length) break;  // incomplete: the rest comes with the next read
        out.append(carry_, i, length);
        i += length;
    }
    carry_.erase(0, i);
    return out;
}

int run_sessions_console(std::span<const std::string> args, const ConsoleSettings& settings) {
    const std::string command = args.empty() ? std::string() : args[0];
    // A missing id goes on as an empty prefix, which matches no session, so "end" alone returns 1
    // and not the usage error.
    const std::string id = args.size() > 1 ? args[1] : std::string();
    if (command == "sessions" || command == "ls" || command == "list") return list_command(settings);
    if (command == "attach" || command == "a") return attach_console(settings, id);
    if (command == "end") return end_command(settings, id);
    write_text(settings.err_fd, kUsage);
    return 64;
}

}  // namespace telvoro
