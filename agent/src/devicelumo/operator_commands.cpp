// The operator's commands beside the running service: status, audit and unregister.

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "core/log.h"
#include "devicelumo/api.h"
#include "devicelumo/audit_log.h"
#include "devicelumo/command.h"
#include "devicelumo/config.h"

namespace telvoro::devicelumo {

namespace {

// A larger --tail is lowered to this instead of being refused.
constexpr std::uint64_t kMaxTail = 100'000;
// audit.log is rotated at 5 MiB and never carried more than the slack past it.
constexpr std::size_t kMaxAuditFile = 8 * 1024 * 1024;
// Raising the rotation size or the slack beyond what the reader accepts stops the build here.
static_assert(kMaxAuditFile > kAuditLogRotateBytes + kAuditLogSlackBytes + 64 * 1024);

// A member that is a non-empty text, made safe to print.
std::optional<std::string> shown_text(const Json& object, const char* name) {
    // Missing, non-text and empty members all give none, so callers can chain a fallback with
    // value_or or an else-if.
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return remove_control_chars(it->get_ref<const std::string&>());
}

std::string shown_or_empty(const Json& object, const char* name) { return shown_text(object, name).value_or(""); }

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool flag(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A negative number, a fraction or a text also gives 0, which audit_line takes to mean that there
// is no port.
std::uint64_t unsigned_or_zero(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Stands in when status.json cannot be read or parsed. A stored identity outranks an enrol file,
// and with neither the word is "not_enrolled", which status_command turns into exit status 1.
OrderedJson default_document(const fs::path& state_dir) {
    auto identity = read_identity_file(state_dir);
    std::string word = identity ? "waiting_for_config" : (read_enrol_file(state_dir) ? "enrolling" : "not_enrolled");
    OrderedJson doc;
    doc["mode"] = "devicelumo";
    doc["state"] = word;
    doc["device_id"] = identity ? OrderedJson(identity->device_id) : OrderedJson(nullptr);
    return doc;
}

std::string state_text(const Json& doc) {
    const std::string word = doc.contains("state") && doc["state"].is_string() ? doc["state"].get<std::string>() : "";
    if (word == "lobby") return "in the Device Lobby - waiting for an admin's approval";
    if (word == "paused") return "paused by an admin - no connections";
    if (word == "removed") return "removed by an admin";
    if (word == "connected") {
        bool direct = false;
        if (doc.contains("targets") && doc["targets"].is_array()) {
            for (const auto& t : doc["targets"]) {
                // One target that is both direct and passing traffic is enough to call the whole
                // connection direct.
                if (t.is_object() && shown_or_empty(t, "traffic") == "ok" && flag(t, "direct")) direct = true;
            }
        }
        return fmt::format("active - connected ({}traffic ok)", direct ? "direct, " : "");
    }
    if (word == "connecting") {
        auto waiting = shown_text(doc, "waiting");
        return waiting ? "active - connecting - " + *waiting : "active - connecting";
    }
    if (word == "active_no_targets") return "active - no targets assigned";
    if (word == "waiting_for_config") return "enrolled - waiting for the first config";
    if (word == "enrolling") return "enrolling";
    if (word == "needs_operator") return "needs attention";
    if (word == "stopped") return "stopped";
    // Words without a sentence of their own, such as "not_enrolled", are printed as they stand. A
    // missing state gives empty text.
    return remove_control_chars(word);
}

// Expects an object; status_lines passes an empty one for any other element. Absent members leave
// their place in the line blank, and the name falls back to the device id.
std::string target_line(const Json& t) {
    const auto reach = t.contains("reach") ? parse_target_reach(&t["reach"]) : std::nullopt;
    const std::string name = shown_text(t, "device_name").value_or(shown_or_empty(t, "device_id"));
    std::string line = fmt::format("  {}. {} [{}] {} - {}, routing {}", unsigned_or_zero(t, "position"), name,
                                   shown_or_empty(t, "role"), shown_or_empty(t, "state"),
                                   reach ? describe_reach(*reach) : std::string(), shown_or_empty(t, "routing"));
    // Interface and routes are nested here on purpose of the output: without a local address
    // neither is shown.
    if (auto local = shown_text(t, "local_varnet")) {
        line += fmt::format(", {} -> {}{}", *local, shown_or_empty(t, "target_address"),
                            flag(t, "direct") ? " (direct)" : "");
        if (auto iface = shown_text(t, "interface")) line += " on " + *iface;
        if (t.contains("routes") && t["routes"].is_array() && !t["routes"].empty()) {
            std::vector<std::string> routes;
            // An element that is not text keeps its place in the list as an empty entry.
            for (const auto& r : t["routes"]) routes.push_back(r.is_string() ? remove_control_chars(r.get<std::string>()) : "");
            line += fmt::format(" [routes {}]", fmt::join(routes, ", "));
        }
    }
    // contains with a pointer tests both levels at once, so a target without an error object is
    // simply no match.
    const Json::json_pointer error_message("/error/message");
    // Only one remark is shown: working traffic hides a waiting reason, a waiting reason hides an
    // error, and an error appears only while the state is not "connected".
    if (shown_or_empty(t, "traffic") == "ok") {
        line += ", traffic ok";
    } else if (auto waiting = shown_text(t, "waiting")) {
        line += fmt::format(" ({})", *waiting);
    } else if (t.contains(error_message) && t[error_message].is_string() && shown_or_empty(t, "state") != "connected") {
        line += fmt::format(" ({})", remove_control_chars(t[error_message].get<std::string>()));
    }
    return line;
}

std::vector<std::string> status_lines(const Json& doc) {
    std::vector<std::string> lines{"Device Lumo: " + state_text(doc)};
    if (shown_or_empty(doc, "state") == "stopped") {
        lines.emplace_back("Service:     not running (sudo systemctl start telvoro-devicelumo)");
    }
    if (auto v = shown_text(doc, "name")) lines.push_back("Name:        " + *v);
    if (auto v = shown_text(doc, "device_id")) lines.push_back("Device id:   " + *v);
    const bool has_targets = doc.contains("targets") && doc["targets"].is_array();
    if (auto v = shown_text(doc, "multi_mode"); v && has_targets && !doc["targets"].empty()) {
        lines.push_back("Mode:        " + *v);
    }
    if (has_targets) {
        // An element that is no object still gets its line, because the empty object keeps the
        // lookups in target_line valid.
        for (const auto& t : doc["targets"]) lines.push_back(target_line(t.is_object() ? t : Json::object()));
    }
    if (auto v = shown_text(doc, "inbound_address")) {
        lines.push_back(fmt::format("Inbound:     the target host reaches this device at {} (only the target host itself)", *v));
    }
    // A message for the operator takes the place of the last error, so the two are not shown
    // together.
    if (auto v = shown_text(doc, "operator")) {
        lines.push_back("Action:      " + *v);
    } else if (auto e = shown_text(doc, "last_error")) {
        lines.push_back("Last error:  " + *e);
    }
    // The contains test must come first, because operator[] on a const JSON object requires the
    // key to exist.
    if (doc.contains("last_poll_ok") && doc["last_poll_ok"].is_number_unsigned()) {
        lines.push_back("Last poll:   " + format_utc_time(static_cast<std::int64_t>(doc["last_poll_ok"].get<std::uint64_t>())));
    }
    return lines;
}

// The last `count` lines of a file; none when it cannot be read.
std::vector<std::string> last_lines(const fs::path& path, std::uint64_t count) {
    auto text = read_state_bytes(path, kMaxAuditFile);
    if (!text || count == 0) return {};
    std::vector<std::string_view> all = split(*text, '\n');
    if (!all.empty() && all.back().empty()) all.pop_back();  // after the final line feed
    // Comparing before subtracting keeps the unsigned result from wrapping: 120 lines with a count
    // of 50 skip 70, while 30 lines skip none.
    const std::size_t skip = all.size() > count ? all.size() - count : 0;
    // The views point into text, which ends with this function, so the returned strings are
    // copies.
    return {all.begin() + static_cast<std::ptrdiff_t>(skip), all.end()};
}

std::string audit_line(const Json& r) {
    // Fills with spaces on the right to line up the columns: "tcp" at width 4 becomes "tcp ".
    // Longer text is not cut and pushes the rest along.
    auto padded = [](std::string text, std::size_t width) {
        if (text.size() < width) text.append(width - text.size(), ' ');
        return text;
    };
    std::string line = fmt::format("{}  {} {} {}:{} -> {}", shown_or_empty(r, "time"),
                                   padded(shown_or_empty(r, "action"), 7), padded(shown_or_empty(r, "proto"), 4),
                                   shown_or_empty(r, "src"), unsigned_or_zero(r, "src_port"), shown_or_empty(r, "dst"));
    if (const auto port = unsigned_or_zero(r, "dst_port"); port > 0) line += fmt::format(":{}", port);
    // The target's name is preferred, with the target member as the fallback.
    line += "  via " + shown_text(r, "target_name").value_or(shown_or_empty(r, "target"));
    if (auto iface = shown_text(r, "interface")) line += " on " + *iface;
    return line;
}

// Accepts one leading plus sign. The parse saturates and the result is then capped, so 250000
// becomes 100000, as does a number too big for 64 bits.
std::optional<std::uint64_t> parse_tail(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    auto n = parse_u64_saturating(text);
    if (!n) return std::nullopt;
    return std::min(*n, kMaxTail);
}

}  // namespace

bool state_dir_denied(const fs::path& state_dir) {
    DIR* dir = ::opendir(state_dir.c_str());
    // Only a permission error counts as denied. A directory that does not exist gives false, so
    // the commands go on and report that nothing is there.
    if (dir == nullptr) return errno == EACCES;
    ::closedir(dir);
    return false;
}

int status_command(const LumoOptions& options, const fs::path& state_dir) {
    // Tested before any read, because files hidden by permissions would otherwise look like a
    // device that was never enrolled.
    if (state_dir_denied(state_dir)) {
        fmt::print(stderr, "{} is readable by root and the service only: sudo telvoro-agent devicelumo status\n",
                   state_dir.string());
        return 77;
    }
    // Read in its written order, so --json prints the members as the service wrote them.
    const auto bytes = read_state_bytes(state_dir / "status.json");
    auto parsed = bytes ? parse_ordered_json(*bytes) : Result<OrderedJson>(std::unexpected(bytes.error()));
    // A file that cannot be read and one that does not parse are treated alike, so the command
    // still prints a status.
    OrderedJson doc = parsed ? std::move(*parsed) : default_document(state_dir);
    const std::string word = doc.is_object() && doc.contains("state") && doc["state"].is_string()
                                 ? doc["state"].get<std::string>()
                                 : std::string();
    if (options.json) {
        if (doc.is_object()) doc["service_running"] = word != "stopped";
        fmt::print("{}\n", to_compact_json(doc));
    } else {
        // status_lines takes the plain JSON type, so the ordered document is converted through its
        // text form. Anything but an object becomes an empty one.
        const Json plain = doc.is_object() ? Json::parse(to_wire_json(doc)) : Json::object();
        fmt::print("{}\n", fmt::join(status_lines(plain), "\n"));
    }
    // Applies with and without --json, so a script can tell an unenrolled device by the exit
    // status alone.
    return word == "not_enrolled" ? 1 : 0;
}

int audit_command(const LumoOptions& options, const fs::path& state_dir) {
    std::uint64_t count = 50;
    if (options.tail) {
        auto n = parse_tail(*options.tail);
        if (!n) {
            fmt::print(stderr, "--tail takes a number\n");
            return 64;
        }
        count = *n;
    }
    if (state_dir_denied(state_dir)) {
        fmt::print(stderr, "{} is readable by root and the service only: sudo telvoro-agent devicelumo audit\n",
                   state_dir.string());
        return 77;
    }
    const fs::path log = state_dir / "audit.log";
    std::vector<std::string> lines = last_lines(log, count);
    // The rotated file fills only the shortfall. With 20 lines in audit.log and a count of 50, the
    // last 30 of audit.log.1 are asked for and placed in front, which keeps the oldest first.
    if (lines.size() < count) {
        auto older = last_lines(state_dir / "audit.log.1", count - lines.size());
        lines.insert(lines.begin(), older.begin(), older.end());
    }
    // With --json an empty log prints nothing, so the sentence cannot end up among the records.
    if (lines.empty() && !options.json) {
        fmt::print("no inbound connections recorded ({})\n", log.string());
        return 0;
    }
    for (const auto& line : lines) {
        // The stored line is passed on unparsed, whatever it holds.
        if (options.json) {
            fmt::print("{}\n", line);
            continue;
        }
        auto record = parse_json(line);
        // A damaged line is skipped without ending the command, so fewer lines than asked for may
        // appear.
        if (!record || !record->is_object()) continue;
        fmt::print("{}\n", audit_line(*record));
    }
    return 0;
}

int unregister_command(const LumoOptions& options, const fs::path& state_dir) {
    auto identity = read_identity_file(state_dir);
    auto key = read_device_key(state_dir);
    // The request needs both the device id and the key that signs it. With either one absent, the
    // leftover state is cleared and the command counts as successful.
    if (!identity || !key) {
        fmt::print("not enrolled - nothing to unregister\n");
        remove_state_files(state_dir);
        return 0;
    }
    // Resolved before anything is removed, so a bad URL leaves the enrolment as it was.
    auto api = lumo_api_base(options.api_url);
    if (!api) {
        fmt::print(stderr, "devicelumo unregister: {}\n", api.error().message);
        return 64;
    }
    // Refers to the identity held in memory, so it can still be printed after the files are gone.
    const std::string& id = identity->device_id;
    const LumoApiResult result =
        post_signed_request(*api, "/devicelumo/v1/unregister", id, id, *key, Json::object());
    // Local state goes only once the server has answered, since the key is needed to repeat a
    // failed request.
    if (std::holds_alternative<LumoAnswer>(result)) {
        remove_state_files(state_dir);
        // Written after the removal so that the removal cannot take it away, and a later status
        // command can report "removed". A failed write is ignored, as the server has already
        // answered.
        OrderedJson doc{{"mode", "devicelumo"}, {"state", "removed"}, {"device_id", id}, {"updated_at", api->clock()}};
        (void)write_status_json(state_dir, doc);
        fmt::print("unregistered Device Lumo device {}\n", id);
        return 0;
    }
    // A server that does not know the device leaves nothing to unregister there, so this refusal
    // ends in success.
    if (const auto* e = refused_error(result); e && e->code == "unknown_device") {
        remove_state_files(state_dir);
        fmt::print("the server no longer knows device {} - local state removed\n", id);
        return 0;
    }
    // Other failures keep the identity and key in place, so the command can be run again.
    fmt::print(stderr,
               "devicelumo unregister failed: {} - remove device {} in the Telvoro app (Company settings -> Users -> "
               "Device Lumo)\n",
               format_http_failure(result), id);
    return 1;
}

}  // namespace telvoro::devicelumo
