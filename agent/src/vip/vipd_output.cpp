/*
 * Turns the daemon's output into state the supervisor can act on. A background thread polls the
 * log from a given offset, cuts it into lines and sends them on as text; it does not touch the
 * watch. apply_vipd_output_line folds one line into a VipdWatch, and the replay of an old log uses
 * the same function, so both give the same result. The status file is parsed separately, and once
 * the watch has status_file_seen set, log lines no longer change its connection state.
 */
#include "vip/vipd_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>

#include "base/file_open.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"

namespace telvoro {

namespace {

constexpr std::size_t kLastLineChars = 200;
constexpr std::string_view kRecordMarker = "TEL_VIP_STATUS";

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}


// Keeps the start of the outage: a disconnection at 10 s followed by a failed attempt at 15 s
// leaves the time at 10 s.
void mark_not_connected(VipdWatch& watch, MonoTime now) {
    watch.connected = false;
    if (!watch.not_connected_since) watch.not_connected_since = now;
}

// A missing, negative or non-numeric client gives 0, which is then used as a key like any other,
// so such records share one entry.
std::uint64_t client_number(const Json& record) {
    const auto it = record.find("client");
    if (it == record.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

void apply_client_record(VipdWatch& watch, std::string_view line, std::string_view after_marker, MonoTime now) {
    auto record = parse_json(trim(after_marker));
    if (!record || !record->is_object()) return;
    const auto event_it = record->find("event");
    if (event_it == record->end() || !event_it->is_string()) return;
    const std::string& event = event_it->get_ref<const std::string&>();
    const std::uint64_t client = client_number(*record);
    // Traffic and path records add the client too, so one whose assignment lies before the
    // replayed part of the log is still counted.
    if (event == "assigned" || event == "traffic" || event == "path") {
        watch.clients.insert(client);
        watch.last_client_activity = now;
        if (event == "assigned" && contains(line, "\"assigned\"")) {
            const auto id = record->find("clientId");
            const bool link = id != record->end() && id->is_string() &&
                              id->get_ref<const std::string&>().starts_with("link:");
            if (link) {
                watch.link_clients.insert(client);
            } else {
                // A number can be assigned again to a client of the other kind, so the latest
                // assignment decides; traffic and path records leave the kind alone.
                watch.link_clients.erase(client);
            }
        }
    } else if (event == "left") {
        // Removed from both sets, which keeps link_clients a subset of clients.
        watch.clients.erase(client);
        watch.link_clients.erase(client);
    } else if (event == "idle") {
        watch.clients.clear();
        watch.link_clients.clear();
    }
}

// The daemon may put a bracketed prefix (a time stamp) before its message.
std::string_view message_of(std::string_view line) {
    // For example, "[12:00:01] bridge connected" becomes "bridge connected", which the starts_with
    // tests need. A line without '[' or without a later "] " is returned whole.
    const auto open = line.find('[');
    if (open == std::string_view::npos) return line;
    const auto close = line.find("] ", open + 1);
    if (close == std::string_view::npos) return line;
    return line.substr(close + 2);
}

bool is_refusal(std::string_view message) {
    return contains(message, "refused this session for good") || contains(message, "SessionTimeout") ||
           contains(message, "400 Bad Request");
}

// Asked only about lines is_refusal has accepted, so a 401 within an ordinary line has no effect.
// "refused this session for good: 401" names auth, while a plain "SessionTimeout" does not.
bool names_auth(std::string_view message) {
    for (std::string_view word : {"401", "403", "auth_refused", "key_retired", "Unauthorized", "Forbidden"}) {
        if (contains(message, word)) return true;
    }
    return false;
}

void apply_bridge_line(VipdWatch& watch, std::string_view message, MonoTime now) {
    if (message.starts_with("bridge connected") || message.starts_with("bridge steady again")) {
        watch.connected = true;
        watch.ever_connected = true;
        // Cleared so that the next outage records its own start.
        watch.not_connected_since.reset();
        return;
    }
    for (std::string_view start : {"bridge disconnected", "bridge connect failed",
                                   "bridge accepted the connection then dropped", "bridge not connected for"}) {
        if (message.starts_with(start)) {
            mark_not_connected(watch, now);
            return;
        }
    }
}

}  // namespace

std::uint64_t VipdWatch::lumo_in_clients() const {
    std::uint64_t count = 0;
    for (auto client : clients) {
        // With clients 1, 2 and 3 and link client 2, the result is 2.
        if (!link_clients.contains(client)) ++count;
    }
    return count;
}

void apply_vipd_output_line(VipdWatch& watch, std::string_view raw, MonoTime now) {
    const std::string_view line = trim(raw);
    // A blank line leaves the previous text in place, so last_line still says something useful.
    if (!line.empty()) watch.last_line = first_utf8_chars(line, kLastLineChars);

    // A record line is not finished here; it goes on through the refusal and bridge checks below.
    if (const auto marker = line.find(kRecordMarker); marker != std::string_view::npos) {
        apply_client_record(watch, line, line.substr(marker + kRecordMarker.size()), now);
    }
    const std::string_view message = message_of(line);
    if (is_refusal(message)) {
        watch.refusal = names_auth(message) ? VipdRefusal::AuthRefused : VipdRefusal::SessionRefused;
        // The refusal is noted either way, but with a status file seen the connection state is no
        // longer taken from the log.
        if (!watch.status_file_seen) mark_not_connected(watch, now);
        return;
    }
    if (!watch.status_file_seen) apply_bridge_line(watch, message, now);
}

void replay_vipd_log(VipdWatch& watch, std::string_view text, MonoTime now) {
    // Converted as a whole before splitting, as the live tail converts its lines, so both paths
    // hand over valid UTF-8. The views below point into this string.
    const std::string lossy = utf8_lossy(text);
    std::string_view rest = lossy;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        apply_vipd_output_line(watch, line, now);
        // Text after the last line feed is applied too, and npos must end the loop here because
        // end + 1 would wrap to 0.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// Only state and updated are required. A pid or exit code that is missing, of the wrong type or
// out of range is left unset without rejecting the file.
std::optional<VipdStatus> parse_vipd_status_file(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    const auto state = j.find("state");
    const auto updated = j.find("updated");
    if (state == j.end() || !state->is_string()) return std::nullopt;
    if (updated == j.end() || !updated->is_number_unsigned()) return std::nullopt;
    VipdStatus out{state->get<std::string>(), updated->get<std::uint64_t>(), {}, {}};
    if (const auto pid = j.find("pid"); pid != j.end() && pid->is_number_unsigned()) {
        const auto value = pid->get<std::uint64_t>();
        // Checked before narrowing: 4294967297 would otherwise turn into pid 1.
        if (value <= std::numeric_limits<std::uint32_t>::max()) out.pid = static_cast<std::uint32_t>(value);
    }
    if (const auto code = j.find("exit_code"); code != j.end() && code->is_number_integer()) {
        // Unsigned values are compared as unsigned, since a huge one read as int64 could turn
        // negative and seem in range. So 2147483648 is left out and -1 is kept.
        if (code->is_number_unsigned()) {
            const auto value = code->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                out.exit_code = static_cast<std::int32_t>(value);
            }
        } else {
            const auto value = code->get<std::int64_t>();
            if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
                out.exit_code = static_cast<std::int32_t>(value);
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------ the tail

VipdLogTail& VipdLogTail::operator=(VipdLogTail&& other) noexcept {
    if (this != &other) {
        // Our own thread must end first, because assigning to a std::thread that is still joinable
        // terminates the program.
        stop();
        stop_flag = std::move(other.stop_flag);
        thread = std::move(other.thread);
    }
    return *this;
}

VipdLogTail::~VipdLogTail() { stop(); }

void VipdLogTail::stop() {
    // The flag goes up before the join, or the join would wait for a loop that has no reason to
    // end. Both tests make a second call, or one on a moved-from object, do nothing.
    if (stop_flag) stop_flag->store(true);
    if (thread.joinable()) thread.join();
}

namespace {

// Splits complete lines off the pending bytes. A line that grows past the cap
// without a line feed is sent cut, and the rest of it up to its line feed is
// skipped, so neither memory nor a forged tail can come from one endless line.
class LineSplitter {
public:
    // False when a send failed (the supervisor is gone).
    bool feed(std::string_view bytes, const Sender<std::string>& lines) {
        // Each turn takes the bytes up to the next line feed, or all that is left. Unfinished text
        // stays in pending_ between calls, so "bri" and then "dge\n" give one line.
        for (;;) {
            const auto end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            if (skipping_) {
                // The piece that holds the line feed still belongs to the overlong line and is
                // dropped; normal reading resumes after it.
                skipping_ = end == std::string_view::npos;
            } else {
                // Cannot wrap below zero, because at most room bytes are ever appended and
                // pending_ never exceeds the cap.
                const std::size_t room = kMaxVipdLineBytes - pending_.size();
                pending_.append(piece.substr(0, room));
                // A line of exactly the cap is not cut; it waits for its line feed. One byte more
                // sends the cut line, and skipping starts only if its line feed has not been seen
                // yet.
                if (piece.size() > room) {
                    if (!send(lines)) return false;
                    skipping_ = end == std::string_view::npos;
                } else if (end != std::string_view::npos) {
                    if (!send(lines)) return false;
                }
            }
            if (end == std::string_view::npos) return true;
            bytes.remove_prefix(end + 1);
        }
    }

private:
    bool send(const Sender<std::string>& lines) {
        // Converted per line and not per read, so a character whose bytes were split between two
        // reads is whole again.
        std::string text = utf8_lossy(pending_);
        pending_.clear();
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                                 text.back() == '\n' || text.back() == '\v' || text.back() == '\f')) {
            text.pop_back();
        }
        return lines.send(std::move(text));
    }

    std::string pending_;
    bool skipping_ = false;
};

// The log at the path itself when it is a regular file; a FIFO, device or
// link planted there is not followed (none: looked for again later).
UniqueFd open_log(const std::filesystem::path& path) {
    auto fd = open_regular_file(path, {.follow_links = false});
    return fd ? std::move(*fd) : UniqueFd();
}

void tail_vipd_log(const std::filesystem::path& path, std::uint64_t offset, const Sender<std::string>& lines,
                   const std::atomic<bool>& stop) {
    std::array<char, 64 * 1024> buffer{};
    // Lives outside the loop, so a half-written line survives the pause until the rest arrives.
    LineSplitter splitter;
    UniqueFd fd;
    for (;;) {
        if (!fd) {
            fd = open_log(path);
            // An offset past the end is no error; reads return nothing until the file grows beyond
            // it. A failed seek drops the descriptor, and the open is tried again after the pause.
            if (fd && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) fd.reset();
        }
        // The stop flag is looked at between reads too: a file that never ends
        // cannot keep the thread from stopping.
        while (fd && !stop.load()) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            // Zero only means the end for now: the descriptor stays open, and the next round reads
            // on from the same position.
            if (n <= 0) break;
            if (!splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), lines)) return;
        }
        if (stop.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

Result<VipdLogTail> spawn_vipd_log_thread(const std::filesystem::path& path, std::uint64_t offset,
                                          Sender<std::string> lines) {
    VipdLogTail tail;
    tail.stop_flag = std::make_shared<std::atomic<bool>>(false);
    // The thread owns copies of all it uses and shares only the flag, because tail itself is moved
    // to the caller while the thread runs.
    auto thread = spawn_named_thread("vipd-log", [path, offset, lines = std::move(lines), flag = tail.stop_flag] {
        tail_vipd_log(path, offset, lines, *flag);
    });
    if (!thread) return std::unexpected(thread.error());
    tail.thread = std::move(*thread);
    return tail;
}

}  // namespace telvoro
