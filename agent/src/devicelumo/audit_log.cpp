/*
 * Turns the inbound events reported for tunnels into JSON lines in audit.log and into counts held
 * in the service state. append_audit_records drives it: each report becomes a record, the record
 * is counted, and its line joins one text that is appended at the end. Counting comes before
 * writing, so a failed write loses lines but not counts. The append step also rotates the file,
 * and may do so several times for one large text.
 */
#include "devicelumo/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro::devicelumo {

namespace {

// Limits each text taken from an event, so that a long value cannot swell every line.
constexpr std::size_t kMaxFieldChars = 64;
// A device name as the enrolment takes one; the config's names are the
// service's and may be longer, but not in every line of the audit.
constexpr std::size_t kMaxTargetNameChars = 120;

// A field that is absent or not a string gives an empty text, so the record keeps its columns.
std::string text_field(const Json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end() || !it->is_string()) return {};
    return std::string(first_utf8_chars(it->get_ref<const std::string&>(), kMaxFieldChars));
}

// Negative, fractional and non-numeric values count as 0: -5, 1.5 and "80" all give 0.
std::uint64_t count_field(const Json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end()) return 0;
    // Tested first, because a value above the signed 64-bit maximum would not survive the signed
    // read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// audit.log -> .1 -> .2 -> .3; renames that fail are left as they are.
void rotate_audit_log(const fs::path& log) {
    struct stat st{};
    // lstat measures the entry itself and does not follow a link. When there is no file yet, there
    // is nothing to rotate.
    if (::lstat(log.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kAuditLogRotateBytes) return;
    std::error_code ignored;
    const std::string base = log.string();
    // Oldest first: each rename replaces its destination, so the reverse order would overwrite .2
    // before it had moved to .3.
    fs::rename(base + ".2", base + ".3", ignored);
    fs::rename(base + ".1", base + ".2", ignored);
    fs::rename(log, base + ".1", ignored);
}

}  // namespace

std::optional<OrderedJson> build_audit_record(const InboundReport& report,
                                              const std::map<std::string, std::string>& names, std::uint64_t now) {
    const Json& event = report.event;
    if (!event.is_object()) return std::nullopt;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string() || type->get_ref<const std::string&>() != "inbound") {
        return std::nullopt;
    }
    auto name = names.find(report.target);
    auto action = event.find("action");
    // Nothing but the exact text "allowed" counts as allowed. An event with no action, or an
    // unknown one, is recorded as dropped.
    const bool allowed = action != event.end() && action->is_string() && action->get_ref<const std::string&>() == "allowed";
    OrderedJson record{{"time", format_utc_time(static_cast<std::int64_t>(now))},
                       {"ts", now},
                       {"target", report.target},
                       {"target_name", name == names.end() ? std::string()
                                                           : std::string(first_utf8_chars(name->second,
                                                                                          kMaxTargetNameChars))},
                       {"action", allowed ? "allowed" : "dropped"},
                       {"proto", text_field(event, "proto")},
                       {"src", text_field(event, "src")},
                       {"dst", text_field(event, "dst")},
                       {"src_port", count_field(event, "src_port")},
                       {"dst_port", count_field(event, "dst_port")},
                       {"bytes", count_field(event, "bytes")}};
    // Written when above zero only, which is why count_audit_record looks it up instead of
    // expecting it.
    if (auto suppressed = count_field(event, "suppressed"); suppressed > 0) record["suppressed_before"] = suppressed;
    // The tunnel's own interface, when it has one, stands for the event's.
    std::string interface(first_utf8_chars(report.interface, kMaxFieldChars));
    if (interface.empty()) interface = text_field(event, "interface");
    if (!interface.empty()) record["interface"] = interface;
    return record;
}

// Expects a record from build_audit_record: ts, src, proto, dst_port and action are read without
// checking that they exist.
void count_audit_record(InboundSummary& summary, const OrderedJson& record) {
    const auto ts = record["ts"].get<std::uint64_t>();
    // A since of 0 means that no record has been counted yet. Records may come in any time order,
    // as both ends are compared.
    if (summary.since == 0 || ts < summary.since) summary.since = ts;
    if (ts > summary.until) summary.until = ts;
    // Source port and target are not part of the key, so 50 attempts from one address to port 22
    // over tcp make one entry of 50, if all had the same action.
    InboundSummary::Key key{record["src"].get<std::string>(), record["proto"].get<std::string>(),
                            record["dst_port"].get<std::uint64_t>(), record["action"].get<std::string>()};
    // Looked up before the size is tested, so kinds already known go on counting when the summary
    // is full.
    if (auto it = summary.entries.find(key); it != summary.entries.end()) {
        ++it->second;
    } else if (summary.entries.size() < kMaxInboundSummaryKeys) {
        summary.entries.emplace(std::move(key), 1);
    } else {
        // Overflow is still 0 for the first flow that finds no room, so a flood gives one warning
        // and not one per record.
        if (summary.overflow == 0) {
            log_warn("devicelumo: the inbound summary holds {} kinds of flows - further new ones are only counted until "
                     "the next poll",
                     kMaxInboundSummaryKeys);
        }
        ++summary.overflow;
    }
    if (auto it = record.find("suppressed_before"); it != record.end()) summary.suppressed += it->get<std::uint64_t>();
}

Status append_audit_lines(const fs::path& state_dir, std::string_view lines) {
    const fs::path log = state_dir / "audit.log";
    // A tick's lines go in one write, unless a flood of them would carry the
    // file past the rotation size by more than kAuditLogSlackBytes: then they
    // are split at line ends and the file rotated between the parts, so no
    // file outgrows what `devicelumo audit` reads.
    while (!lines.empty()) {
        // Comes before the open on each pass, so the descriptor belongs to the new file and not to
        // the one just renamed.
        rotate_audit_log(log);
        // Non-blocking and no links: whatever sits in the file's place must not stall or redirect the service.
        UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd) return std::unexpected(Error::from_errno(errno));
        struct stat st{};
        // Checks the descriptor and not the path, so the type and size belong to the file that is
        // written to.
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
        if (!S_ISREG(st.st_mode)) return fail("not a regular file");
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t limit = kAuditLogRotateBytes + kAuditLogSlackBytes;
        std::size_t take = lines.size();
        // With the limit at 6291456 bytes, a file of 5242000 and 2000000 bytes of lines leave room
        // for 1049456. The cut falls after the last line end within that room, and the next pass
        // rotates before it writes the rest.
        if (size + take > limit) {
            const std::size_t room = size < limit ? static_cast<std::size_t>(limit - size) : 0;
            // Index room - 1 is the last byte that fits, so a line end found there still lies
            // within the limit. A room of 0 is handled apart, as the subtraction would wrap
            // around.
            const std::size_t end = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
            // At least one whole line, so every pass writes something.
            const std::size_t first_end = lines.find('\n');
            take = end != std::string_view::npos         ? end + 1
                   : first_end != std::string_view::npos ? first_end + 1
                                                         : lines.size();
        }
        // An error ends the call with the remaining lines unwritten; parts from earlier passes
        // stay in the log.
        if (auto written = write_all(fd.get(), lines.substr(0, take)); !written) return written;
        lines.remove_prefix(take);
    }
    return {};
}

void append_audit_records(LumoServiceState& state, const std::vector<InboundReport>& reports, std::uint64_t now) {
    std::map<std::string, std::string> names;
    if (state.config) {
        // If a device id occurs twice, emplace keeps the first name.
        for (const auto& t : state.config->targets) names.emplace(t.device_id, t.device_name);
    }
    std::string lines;
    for (const auto& report : reports) {
        auto record = build_audit_record(report, names, now);
        if (!record) continue;
        count_audit_record(state.inbound_summary, *record);
        lines += to_compact_json(*record);
        lines += '\n';
    }
    // A tick without inbound events neither creates nor rotates the file.
    if (lines.empty()) return;
    if (auto written = append_audit_lines(state.state_dir, lines); !written) {
        log_warn("devicelumo: audit.log not written: {}", written.error().message);
    }
}

}  // namespace telvoro::devicelumo
