/*
 * Turns the connection state and the run loop's bookkeeping into status.json and reads that file
 * back. status_inputs_for translates the connection state, the caller fills in the rest, and
 * build_status_record adds the time, the agent's version and the daemon's version. The record then
 * goes through to_json and status_file_text to replace_state_file, which swaps the finished file
 * in by rename, so a reader finds the old text or the new one. write_agent_status runs the whole
 * chain and turns a failure into a log line.
 */
#include "core/status_file.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "core/connection_state.h"
#include "core/log.h"
#include "core/options.h"
#include "core/state_folder.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A missing value becomes JSON null, so its key stays in the file and readers need not tell absent
// from empty.
OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

template <class T>
OrderedJson optional_number(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Sticks at the largest time instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::uint32_t b) {
    // The subtraction cannot overflow because b is not negative, while testing a + b would
    // overflow first. With a five below the maximum and b = 10, the test holds and the maximum is
    // returned.
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// The most the version file may hold, white space included.
constexpr std::size_t kVersionFileCap = 4096;
// Counted after trimming, so white space around a version uses up the file's cap but not this one.
constexpr std::size_t kMostVersionBytes = 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_version_tail(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
           c == '_' || c == '~';
}

// "v" optional, at least two numbers joined by dots, then optionally "-" or
// "+" and a tail of letters, digits and ".-+_~".
bool is_version_text(std::string_view text) {
    // One lower-case "v" is dropped; in "vv1.2" the second one stops the first number and the text
    // is refused.
    if (text.starts_with('v')) text.remove_prefix(1);
    std::size_t numbers = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t start = at;
        while (at < text.size() && is_digit(text[at])) ++at;
        // Can happen in the first round alone, for an empty text or one that starts with no digit:
        // a later round begins after a dot known to have a digit behind it.
        if (at == start) return false;
        ++numbers;
        // The dot is taken only with a digit after it. In "1.2." the last dot stays unread and is
        // refused below, as it starts no tail.
        if (at < text.size() && text[at] == '.' && at + 1 < text.size() && is_digit(text[at + 1])) {
            ++at;
            continue;
        }
        break;
    }
    // A lone number such as "7" or "7-rc" is too likely to be some other text.
    if (numbers < 2) return false;
    if (at == text.size()) return true;
    if (text[at] != '-' && text[at] != '+') return false;
    // The tail may not be empty, so "1.2-" fails. For "v1.2.3-rc.1+7", `at` is 5 once the "v" is
    // gone, and "rc.1+7" is what gets checked.
    return at + 1 < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at) + 1, text.end(), is_version_tail);
}

}  // namespace

OrderedJson to_json(const StatusRecord& r) {
    // Starting from an object makes a record without counters print {} and not null.
    OrderedJson counters = OrderedJson::object();
    for (const auto& [name, count] : r.counters) counters[name] = count;

    OrderedJson transition = OrderedJson::object();
    transition["from"] = optional_text(r.last_transition.from);
    transition["to"] = r.last_transition.to;
    transition["cause"] = r.last_transition.cause;
    transition["at"] = r.last_transition.at;

    OrderedJson duties = OrderedJson::object();
    duties["bridge"] = r.duties.bridge;
    duties["vipd"] = r.duties.vipd;
    duties["host"] = r.duties.host;
    duties["presence"] = r.duties.presence;
    duties["update"] = r.duties.update;
    duties["trust"] = r.duties.trust;

    OrderedJson j = OrderedJson::object();
    j["schema"] = r.schema;
    j["state"] = r.state;
    j["reason"] = optional_text(r.reason);
    j["display"] = r.display;
    j["since"] = r.since;
    j["updated"] = r.updated;
    j["session"] = optional_text(r.session);
    j["agent_version"] = r.agent_version;
    j["vipd_version"] = optional_text(r.vipd_version);
    j["pid"] = r.pid;
    j["process"] = r.process;
    j["retry_after"] = optional_number(r.retry_after);
    j["next_retry_at"] = optional_number(r.next_retry_at);
    j["detail"] = optional_text(r.detail);
    j["install_id"] = optional_text(r.install_id);
    j["layout"] = r.layout;
    j["container"] = r.container;
    j["counters"] = std::move(counters);
    j["last_transition"] = std::move(transition);
    j["duties"] = std::move(duties);
    return j;
}

StatusInputs status_inputs_for(const ConnectionState& state) {
    StatusInputs in;
    in.state = std::string(connection_state_name(state.state));
    // A state without a reason leaves the field unset, which ends up as null in the file.
    if (auto reason = connection_reason_name(state.state, state.reason)) in.reason = std::string(*reason);
    in.display = format_connection_state(state.state, state.reason);
    in.since = state.since;
    in.retry_hint = state.retry_hint;
    in.retry_delay = retry_delay_for(state);
    in.counters = state.counters;
    in.last_transition = {state.last_transition.from, state.last_transition.to, state.last_transition.cause,
                          state.last_transition.at};
    const ConnectionDuties duties = duties_for(state.state);
    in.duties = {std::string(duties.bridge), std::string(duties.vipd), std::string(duties.host),
                 std::string(duties.presence), duties.update, duties.trust};
    return in;
}

fs::path status_file_path(const fs::path& state_dir) { return state_dir / "status.json"; }

std::optional<std::string> read_vipd_version(const fs::path& virtualip_dir, const fs::path& home) {
    auto text = read_home_file(home, virtualip_dir / "bin" / "tel-vipd.version", kVersionFileCap);
    if (!text) return std::nullopt;
    auto version = trim(*text);
    // Content that fails a check is treated like a missing file: the version is optional, and the
    // status is still written without it.
    if (version.empty() || version.size() > kMostVersionBytes || !is_version_text(version)) return std::nullopt;
    return std::string(version);
}

StatusRecord build_status_record(const StatusInputs& in, bool running, std::int64_t now) {
    StatusRecord r;
    r.state = in.state;
    r.reason = in.reason;
    r.display = in.display;
    r.since = in.since;
    r.updated = now;
    // The loop's own session wins; the supervisor's fills in while the loop holds none.
    r.session = in.session ? in.session : in.supervisor_session;
    r.agent_version = kAgentVersion;
    r.vipd_version = read_vipd_version(in.virtualip_dir, in.home);
    r.pid = in.pid;
    r.process = running ? "running" : "stopped";
    r.retry_after = in.retry_hint;
    // Counted from the start of the state, not from this write: since 1000 with a delay of 30
    // gives 1030, however often the file is rewritten meanwhile. Without a delay the field stays
    // empty.
    if (in.retry_delay) r.next_retry_at = saturating_add(in.since, *in.retry_delay);
    r.detail = in.detail;
    r.install_id = in.device_id;
    r.layout = std::string(layout_kind_name(in.layout));
    r.container = in.container;
    r.counters = in.counters;
    r.last_transition = in.last_transition;
    r.duties = in.duties;
    return r;
}

std::string status_file_text(const StatusRecord& record) { return to_pretty_json(to_json(record)) + "\n"; }

Status replace_state_file(const fs::path& target, std::string_view bytes, SyncWrite sync) {
    fs::path temp = target;
    // Appends to the file name, where `/` would add a path level. The temporary file thus shares
    // the target's folder, and the rename stays within one file system.
    temp += ".tmp";
    return replace_file_via_temp(target, temp, bytes,
                                 {.sync = sync == SyncWrite::yes ? platform::full_sync : nullptr});
}

Status write_status_file(const fs::path& state_dir, const StatusRecord& record) {
    // Made again when it was removed; the start has judged the one there.
    std::error_code ec;
    // An error while looking also counts as no folder, so make_state_folder gets to report what is
    // wrong.
    if (!fs::is_directory(state_dir, ec)) {
        if (auto made = make_state_folder(state_dir); !made) return made;
    }
    return replace_state_file(status_file_path(state_dir), status_file_text(record), SyncWrite::yes);
}

void write_agent_status(const fs::path& state_dir, const StatusInputs& inputs, bool running, std::int64_t now,
                        std::int64_t& last_write_at) {
    auto written = write_status_file(state_dir, build_status_record(inputs, running, now));
    if (!written) log_warn("status.json not written: {}", written.error().message);
    last_write_at = now;
}

Result<std::string> read_status_file(const fs::path& state_dir) {
    return read_text_file(status_file_path(state_dir));
}

}  // namespace telvoro
