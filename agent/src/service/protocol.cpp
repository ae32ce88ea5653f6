/*
 * Turns text frames of the deviceControl socket into typed messages and builds the JSON texts the
 * agent sends back. A frame passes a size check, a JSON parse and a dispatch on "type"; wake
 * frames are dispatched again on "kind", where the lumoOut requests branch off. A frame that fails
 * its checks becomes an IgnoredMessage, but a bad lumoOut that has a request id becomes a
 * LumoOutInvalid so it can be answered. The writers share one routine for the capability members.
 * The only state kept between calls is the mutex-guarded record of the last logged agent CLI
 * fields.
 */
#include "service/protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/options.h"

namespace telvoro {

namespace {

using Keys = std::initializer_list<const char*>;

// Makes a member without a usable text look the same as an empty one. The automation decoders rely
// on this: their checks refuse the empty text, so they need no separate test for presence.
std::string text_or_empty(const Json& object, const char* key) {
    return json_string_member(object, key).value_or(std::string());
}

std::optional<bool> bool_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Takes only JSON integers without a sign: -1, 80.0 and "80" all give none, while 0 passes, so a
// caller that needs a port still has to check the range.
std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

// The first key holding a text that is not blank (trimmed) or a number (its
// decimal text).
std::optional<std::string> first_text(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json* value = json_member(object, key);
        if (value == nullptr) continue;
        if (value->is_string()) {
            // A blank text does not end the search: with {"code": "  ", "accessCode": "77"} the
            // second key supplies the result. Booleans, nulls, arrays and objects are passed over
            // too.
            std::string_view text = trim(value->get_ref<const std::string&>());
            if (!text.empty()) return std::string(text);
        } else if (value->is_number()) {
            return value->dump();
        }
    }
    return std::nullopt;
}

// A decimal integer with an optional sign; none when it does not fit.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Nineteen digits are enough for every 64-bit signed value and reach at most
    // 9,999,999,999,999,999,999, which still fits in the unsigned accumulator, so the loop below
    // cannot overflow. Leading zeros count toward the nineteen.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive one. The magnitude max + 1 is
        // mapped straight to the minimum, because it cannot be cast to int64 and then negated.
        if (value > max + 1) return std::nullopt;
        return value == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    }
    if (value > max) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The first key holding a number (clamped, fractions cut toward zero) or a text
// that reads as a signed 64-bit integer; texts that do not are skipped.
std::optional<std::int64_t> first_integer(const Json& object, Keys keys) {
    for (const char* key : keys) {
        const Json* value = json_member(object, key);
        if (value == nullptr) continue;
        // Unsigned has to be tested first: is_number_integer() is also true for unsigned values,
        // and a plain get would wrap those above the signed maximum instead of clamping them.
        if (value->is_number_unsigned()) return saturating_cast<std::int64_t>(value->get<std::uint64_t>());
        if (value->is_number_integer()) return value->get<std::int64_t>();
        if (value->is_number_float()) return saturating_cast<std::int64_t>(value->get<double>());
        if (value->is_string()) {
            if (auto parsed = parse_i64(trim(value->get_ref<const std::string&>()))) return parsed;
        }
    }
    return std::nullopt;
}


bool is_valid_automation_id(std::string_view id) {
    return !id.empty() && id.size() <= 40 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Three characters of prefix plus sixteen lower-case hex digits make nineteen, as in
// "rq-0123456789abcdef". The length test comes first, so substr(3) is never asked to start past
// the end.
bool is_valid_request_id(std::string_view id) {
    return id.size() == 19 && id.starts_with("rq-") && std::ranges::all_of(id.substr(3), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Wider than the automation id check: upper case, '.', ':' and '_' are allowed as well, and up to
// 80 bytes instead of 40.
bool is_valid_run_id(std::string_view id) {
    return !id.empty() && id.size() <= 80 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == ':' || c == '_';
    });
}

// ---- lumoOut ----

LumoOutRequest invalid(std::string request_id) {
    return {LumoOutInvalid{std::move(request_id)}};
}

// Spaces around the number and a leading '+' are accepted, so " +443 " gives 443; "0", "65536" and
// an empty text give none.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
    auto value = parse_i64(trim(text));
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// None when the member makes the request invalid.
std::optional<std::vector<std::uint16_t>> read_ports(const Json& message) {
    std::vector<std::uint16_t> ports;
    const Json* value = json_member(message, "ports");
    // An absent or null member is valid and means an empty list. That differs from none, which
    // makes the caller refuse the whole request.
    if (value == nullptr || value->is_null()) return ports;
    if (value->is_array()) {
        for (const Json& element : *value) {
            std::optional<std::uint16_t> port;
            if (element.is_number_unsigned()) {
                auto n = element.get<std::uint64_t>();
                if (n >= 1 && n <= 65535) port = static_cast<std::uint16_t>(n);
            } else if (element.is_string()) {
                port = port_from_text(element.get_ref<const std::string&>());
            }
            // One bad element fails the whole list instead of being dropped, so the request never
            // runs with fewer ports than were asked for.
            if (!port) return std::nullopt;
            ports.push_back(*port);
        }
    } else if (value->is_string()) {
        std::string_view text = trim(value->get_ref<const std::string&>());
        if (!text.empty()) {
            for (std::string_view piece : split(text, ',')) {
                auto port = port_from_text(piece);
                if (!port) return std::nullopt;
                ports.push_back(*port);
            }
        }
    } else {
        return std::nullopt;
    }
    // unique() removes only neighbouring duplicates, hence the sort before it. The limit of 8 is
    // applied afterwards, so nine entries with one repeat still pass; "443,80,443" becomes 80,
    // 443.
    std::ranges::sort(ports);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > 8) return std::nullopt;
    return ports;
}

// The second spelling is read only when the first is absent; a "target_kind" of the wrong type
// does not fall back to it. An unknown word gives none, and the caller then infers the kind as if
// none had been named.
std::optional<LumoTargetKind> named_target_kind(const Json& message) {
    const Json* value = json_member(message, "target_kind");
    if (value == nullptr) value = json_member(message, "targetKind");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string word = to_lower_ascii(value->get_ref<const std::string&>());
    if (word == "device") return LumoTargetKind::Device;
    if (word == "unattended") return LumoTargetKind::Unattended;
    if (word == "code") return LumoTargetKind::Code;
    return std::nullopt;
}

LumoOutRequest parse_lumo_out_start(std::string request_id, const Json& message) {
    auto code = first_text(message, {"code", "accessCode"});
    auto target = first_text(message, {"target", "target_id", "targetId"});
    auto kind = named_target_kind(message);
    // Without a named kind, a code wins over a target when both are present. With neither there is
    // nothing to connect to, and the request is invalid.
    if (!kind) {
        if (code) kind = LumoTargetKind::Code;
        else if (target) kind = LumoTargetKind::Device;
        else return invalid(std::move(request_id));
    }
    // A named kind of code without a code member takes its value from the target. The reverse does
    // not hold: a named device with only a code ends up empty and is refused below.
    std::string value = *kind == LumoTargetKind::Code && code ? *code : target.value_or(std::string());
    if (value.empty() || value.size() > 200) return invalid(std::move(request_id));
    auto ports = read_ports(message);
    if (!ports) return invalid(std::move(request_id));

    LumoOutStart start;
    start.request_id = std::move(request_id);
    start.target = std::move(value);
    start.target_kind = *kind;
    start.ports = std::move(*ports);
    // Zero, negative or unreadable values leave the default of 3600 seconds. The cap is applied
    // before the multiplication, so a huge number cannot overflow: 2000 minutes becomes 1440 * 60
    // = 86400 seconds.
    if (auto ttl = first_integer(message, {"ttl_min", "ttlMin", "ttl"}); ttl && *ttl > 0) {
        start.ttl = std::chrono::seconds(std::min<std::int64_t>(*ttl, 1440) * 60);
    }
    // Handled like the lifetime above, but already in seconds: 500 becomes 180, and 0 keeps the
    // default of 60.
    if (auto wait = first_integer(message, {"wait_s", "waitS", "wait"}); wait && *wait > 0) {
        start.wait = std::chrono::seconds(std::min<std::int64_t>(*wait, 180));
    }
    start.lumo_id = first_text(message, {"lumo_id", "lumoId"});
    std::string name = first_text(message, {"client_name", "clientName"}).value_or(std::string());
    // Control characters are removed before the cut, so they do not use up any of the 64
    // characters.
    const std::string clean_name = remove_control_chars(name);
    start.client_name = first_utf8_chars(clean_name, 64);
    return {std::move(start)};
}

// ---- the other pushes ----

IncomingMessage decode_wake(const Json& message) {
    std::string kind = text_or_empty(message, "kind");
    // Tested before any request id is looked for, because this notice carries none that matters
    // here.
    if (kind == "lumoLinkChanged") return LumoLinkChangedMessage{};
    if (auto request = parse_lumo_out_request(kind, message)) {
        // A request without an id cannot be answered, so it is dropped here. A LumoOutInvalid that
        // does have an id is passed on, which lets its requester be told.
        if (request->request_id().empty()) return IgnoredMessage{};
        return std::move(*request);
    }
    Wake wake;
    auto request_id = json_string_member(message, "requestId");
    if (!request_id || request_id->empty()) return IgnoredMessage{};
    wake.request_id = std::move(*request_id);
    wake.requester_device_id = json_string_member(message, "requesterDeviceid");
    if (kind == "screen") wake.target.kind = WakeTargetKind::Screen;
    else if (kind == "port") wake.target.kind = WakeTargetKind::Port;
    else if (kind == "vip") wake.target.kind = WakeTargetKind::Vip;
    else if (kind == "join") wake.target.kind = WakeTargetKind::Join;
    else wake.target = {WakeTargetKind::Other, kind};
    // Kept at its full 64-bit width without a range check, unlike the port of a helloProbe, which
    // is dropped outside 1 to 65535.
    wake.target_port = unsigned_member(message, "targetPort");
    wake.code = json_string_member(message, "code");
    wake.access_code = json_string_member(message, "accessCode");
    auto routing = json_string_member(message, "routing");
    // An absent routing compares unequal to both words, so it leaves WakeRouting::None, just as an
    // unknown word does.
    if (routing == "choice") wake.routing = WakeRouting::Choice;
    else if (routing == "full") wake.routing = WakeRouting::Full;
    return wake;
}

IncomingMessage decode_automation_run(const Json& message) {
    // The requester is lower-cased before it is checked, so the stored id has one spelling
    // whatever case the frame used.
    AutomationRun run{
        .id = text_or_empty(message, "id"),
        .trigger = text_or_empty(message, "trigger"),
        .by = to_lower_ascii(text_or_empty(message, "by")),
        .request_id = text_or_empty(message, "requestId"),
        .kind = text_or_empty(message, "kind"),
        .input = {},
    };
    if (run.kind != "execute" && run.kind != "train") return IgnoredMessage{};
    // An absent or null input leaves the empty text. One of another type, or over 65,536 bytes
    // after unescaping, drops the whole run instead of being cut.
    if (const Json* input = json_member(message, "input"); input != nullptr && !input->is_null()) {
        if (!input->is_string() || input->get_ref<const std::string&>().size() > 65'536) return IgnoredMessage{};
        run.input = input->get<std::string>();
    }
    if (!is_valid_automation_id(run.id) || run.trigger != "manual" || !is_uuid_text(run.by) ||
        !is_valid_request_id(run.request_id)) {
        return IgnoredMessage{};
    }
    return AutomationControl{std::move(run)};
}

// The same rules as for a run, plus a run id to say which run is meant. One failed check drops the
// frame, and nothing is corrected apart from the case of the requester.
IncomingMessage decode_automation_cancel(const Json& message) {
    AutomationCancel cancel{
        .id = text_or_empty(message, "id"),
        .run_id = text_or_empty(message, "runId"),
        .by = to_lower_ascii(text_or_empty(message, "by")),
        .request_id = text_or_empty(message, "requestId"),
    };
    if (!is_valid_automation_id(cancel.id) || !is_valid_run_id(cancel.run_id) || !is_uuid_text(cancel.by) ||
        !is_valid_request_id(cancel.request_id)) {
        return IgnoredMessage{};
    }
    return AutomationControl{std::move(cancel)};
}

}  // namespace

// Works for whichever alternative is held because all three have a request_id; a new alternative
// without one would not compile. The spelled-out return type keeps this a reference into the
// request, valid only while the request lives and its value is not replaced.
const std::string& LumoOutRequest::request_id() const {
    return std::visit([](const auto& request) -> const std::string& { return request.request_id; }, value);
}

// The reverse of the kind mapping in decode_wake: a kind that was not recognised there comes back
// as the text that was kept.
std::string wake_target_kind_name(const WakeTarget& target) {
    switch (target.kind) {
        case WakeTargetKind::Screen: return "screen";
        case WakeTargetKind::Port: return "port";
        case WakeTargetKind::Vip: return "vip";
        case WakeTargetKind::Join: return "join";
        case WakeTargetKind::Other: break;
    }
    return target.other;
}

std::optional<LumoOutRequest> parse_lumo_out_request(std::string_view kind, const Json& message) {
    if (kind != "lumoOut" && kind != "lumoOutStop") return std::nullopt;
    auto request_id = first_text(message, {"requestId", "request_id"});
    if (kind == "lumoOutStop") {
        // A stop is never invalid: a missing request id becomes an empty text, and the lumo id
        // stays optional. decode_wake drops the empty id, while a direct caller has to check for
        // it.
        return LumoOutRequest{LumoOutStop{request_id.value_or(std::string()), first_text(message, {"lumo_id", "lumoId"})}};
    }
    if (!request_id) return invalid(std::string());
    return parse_lumo_out_start(std::move(*request_id), message);
}

IncomingMessage decode_control_frame(std::string_view text) {
    if (text.size() > kMaxControlFrameBytes) return IgnoredMessage{};
    // The plain word is not valid JSON, so it must be caught before the parse. The JSON form,
    // {"type": "pong"}, is handled further down.
    if (trim(text) == "pong") return PongMessage{};
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return IgnoredMessage{};
    const Json& message = *parsed;
    std::string type = text_or_empty(message, "type");
    // The type is known only after parsing, so the smaller limit comes second. An automation.run
    // needs the room: an input of 65,536 bytes written entirely as six-character escapes takes
    // 393,216 bytes and still fits the larger limit.
    if (text.size() > kMaxSmallFrameBytes && type != "automation.run") return IgnoredMessage{};

    if (type == "welcome") return WelcomeMessage{};
    if (type == "wake") return decode_wake(message);
    if (type == "wakeCancel") {
        auto request_id = json_string_member(message, "requestId");
        if (!request_id || request_id->empty()) return IgnoredMessage{};
        return WakeCancelMessage{std::move(*request_id)};
    }
    if (type == "wakeResultAck") {
        return WakeResultAckMessage{text_or_empty(message, "requestId"), bool_member(message, "ok").value_or(false),
                                    json_string_member(message, "state"), json_string_member(message, "error")};
    }
    if (type == "helloProbe") {
        HelloProbeMessage probe{text_or_empty(message, "probeId"), std::nullopt};
        // A port that is missing or out of range does not spoil the probe; it is still answered,
        // only without a port check.
        if (auto port = unsigned_member(message, "port"); port && *port >= 1 && *port <= 65535) {
            probe.port = static_cast<std::uint16_t>(*port);
        }
        return probe;
    }
    if (type == "automation.sync") return AutomationControl{AutomationSync{}};
    if (type == "automation.run") return decode_automation_run(message);
    if (type == "automation.cancel") return decode_automation_cancel(message);
    if (type == "pong") return PongMessage{};
    return UnknownMessage{std::move(type)};
}

// ---- writers ----

void capability_message_fields(Json& object, const CapabilitySnapshot& snapshot) {
    // An unknown state leaves the member out instead of sending false, so the receiver can tell
    // "not known" from "not available".
    if (snapshot.screen_state != ScreenState::Unknown) {
        object["screenAvailable"] = snapshot.screen_state == ScreenState::Available;
    }
    if (snapshot.screen_state == ScreenState::Available && snapshot.screen_port_known) {
        object["screenPort"] = snapshot.screen_port;
    }
    // The three members go together: without an offer none of them is written, not even a false.
    if (snapshot.agent_cli_offered) {
        object["agentCliAvailable"] = true;
        object["agentCliPort"] = snapshot.agent_cli_port;
        object["agentCliSessions"] = snapshot.agent_cli_sessions;
    }
}

namespace {

// Used in two ways: hello and status nest the result under "capability", while helloAck takes it
// as the message itself and adds its own members beside it.
Json capability_object(const CapabilitySnapshot& snapshot) {
    Json capability = Json::object();
    capability_message_fields(capability, snapshot);
    return capability;
}

}  // namespace

std::string hello_text(const CapabilitySnapshot& snapshot) {
    Json message = {{"capability", capability_object(snapshot)}, {"type", "hello"}, {"version", kAgentVersion}};
    return to_wire_json(message);
}

std::string status_text(const CapabilitySnapshot& snapshot) {
    Json message = {{"capability", capability_object(snapshot)}, {"type", "status"}};
    return to_wire_json(message);
}

std::string build_wake_result(const std::string& request_id, const WakeOutcome& outcome) {
    Json message = {{"requestId", request_id}, {"type", "wakeResult"}};
    if (std::holds_alternative<WakeStarting>(outcome)) {
        message["status"] = "starting";
    } else if (const auto* started = std::get_if<WakeStarted>(&outcome)) {
        message["status"] = "started";
        if (started->code) message["code"] = *started->code;
    } else {
        // Only WakeFailed is left at this point, so std::get cannot throw. A further alternative
        // in WakeOutcome would need its own branch above.
        const auto& failed = std::get<WakeFailed>(outcome);
        const std::string clean = remove_control_chars(failed.text);
        // The limit covers the failure text alone; the "failed:" in front comes on top of it.
        message["status"] = "failed:" + std::string(first_utf8_chars(clean, kMaxWakeFailureChars));
    }
    return to_wire_json(message);
}

// The two port members are independent: a probe that was asked for but brought no result sends
// "portChecked" without "portOpen".
std::string build_hello_ack(const std::string& probe_id, const CapabilitySnapshot& snapshot,
                            std::optional<std::uint16_t> probed_port, std::optional<bool> port_open) {
    Json message = capability_object(snapshot);
    if (snapshot.lumo_out_offered) message["caps"] = Json::array({"lumoOut"});
    if (probed_port) message["portChecked"] = *probed_port;
    if (port_open) message["portOpen"] = *port_open;
    message["probeId"] = probe_id;
    message["type"] = "helloAck";
    return to_wire_json(message);
}

namespace {

struct CliFields {
    bool offered = false;
    std::uint16_t port = 0;
    std::uint32_t sessions = 0;
};

// Guards cli_log_records, which is shared by the whole process.
std::mutex cli_log_mutex;
// One slot for each CliLogKind, indexed by the enum's value, so a new kind needs a larger array.
// An empty slot means nothing has been logged for that kind yet.
std::array<std::optional<CliFields>, 3> cli_log_records;

std::string_view cli_log_kind_name(CliLogKind kind) {
    switch (kind) {
        case CliLogKind::Hello: return "hello";
        case CliLogKind::Status: return "status";
        case CliLogKind::HelloAck: return "helloAck";
    }
    return "hello";
}

}  // namespace

void log_agent_cli_fields(CliLogKind kind, const CapabilitySnapshot& snapshot) {
    CliFields now{snapshot.agent_cli_offered, snapshot.agent_cli_port, snapshot.agent_cli_sessions};
    std::lock_guard lock(cli_log_mutex);
    auto& record = cli_log_records[static_cast<std::size_t>(kind)];
    // Port and sessions count only while the CLI is offered. Going from 1 session to 2 logs a
    // line, but a different port in a snapshot without an offer does not. The first message of a
    // kind is always logged.
    bool changed = !record || record->offered != now.offered ||
                   (now.offered && (record->port != now.port || record->sessions != now.sessions));
    if (!changed) return;
    record = now;
    if (now.offered) {
        log_info("deviceControl {}: agentCliAvailable=true agentCliPort={} agentCliSessions={}",
                 cli_log_kind_name(kind), now.port, now.sessions);
    } else {
        log_info("deviceControl {}: no agentCli fields (Vezoraz lumo not offered)", cli_log_kind_name(kind));
    }
}

// Empties all the slots, so the next message of each kind is logged again even if its fields are
// the same.
void reset_agent_cli_log() {
    std::lock_guard lock(cli_log_mutex);
    cli_log_records = {};
}

}  // namespace telvoro
