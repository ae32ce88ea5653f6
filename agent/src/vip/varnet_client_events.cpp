// What the helper reports over its report connection, and the status
// operations that read it.

#include <openssl/crypto.h>

#include "base/text.h"
#include "vip/varnet_client.h"

namespace telvoro::vip {

namespace {

constexpr std::size_t kMaxFailureChars = 300;

// A missing, negative or fractional member reads as absent, so the caller picks the fallback:
// "traffic" counts it as 0, while "reach" keeps the last round-trip time.
std::optional<std::uint64_t> unsigned_member(const Json& event, const char* name) {
    auto it = event.find(name);
    if (it == event.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Text that is blank after trimming still comes back as an empty string, not as absent, which is
// why apply_assigned tests the address for both.
std::optional<std::string> trimmed_text(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string(trim(it->get_ref<const std::string&>()));
}

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        // One pass steps over a lead byte and then its continuation bytes (10xxxxxx), so the cut
        // never falls inside a character. With "aé" (3 bytes) and a count of 2, `at` goes 0, 1, 3.
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// An event without a usable address changes nothing, so the earlier assignment stays. A usable one
// replaces the whole assignment; the remap entries of the earlier one are not merged in.
void apply_assigned(VarnetHelperReport& report, const Json& event) {
    auto it = event.find("assignment");
    if (it == event.end() || !it->is_object()) return;
    const Json& assignment = *it;
    auto address = trimmed_text(assignment, "address");
    if (!address || address->empty()) return;
    VarnetAssignment parsed{*address, {}, trimmed_text(assignment, "deviceAddress"),
                            trimmed_text(assignment, "gateway")};
    if (auto remap = assignment.find("remap"); remap != assignment.end() && remap->is_object()) {
        for (const auto& [from, to] : remap->items()) {
            if (to.is_string()) parsed.remap.emplace(from, to.get<std::string>());
        }
    }
    report.assignment = std::move(parsed);
    // The event's object is kept as received beside the parsed form: its texts are untrimmed, and
    // members the parse passes over are still there. Both are set together, so they describe the
    // same event.
    report.assignment_json = assignment;
}

}  // namespace

bool secret_equals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
    // Texts of unequal length return at once; only the content comparison takes constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void apply_helper_event(VarnetHelperReport& report, std::string_view line, std::chrono::steady_clock::time_point now) {
    auto parsed = parse_json(line);
    // A line that is not a JSON object with a text "type" is dropped and leaves the report as it
    // was; an unknown type falls through the chain below with the same result.
    if (!parsed || !parsed->is_object()) return;
    const Json& event = *parsed;
    auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string()) return;
    const std::string& type = type_it->get_ref<const std::string&>();

    if (type == "assigned") {
        apply_assigned(report, event);
    } else if (type == "path") {
        auto it = event.find("direct");
        // A missing or non-boolean "direct" sets the flag to false instead of keeping its old
        // value.
        report.direct = it != event.end() && it->is_boolean() && it->get<bool>();
    } else if (type == "failed") {
        auto it = event.find("message");
        std::string message = it != event.end() && it->is_string() ? it->get<std::string>() : "the Varnet helper failed";
        report.failure = first_code_points(message, kMaxFailureChars);
    } else if (type == "stopped") {
        report.stopped = true;
    } else if (type == "traffic") {
        const std::uint64_t up = unsigned_member(event, "up").value_or(0);
        const std::uint64_t down = unsigned_member(event, "down").value_or(0);
        // Must run before the totals are overwritten, since a rise in `down` is what counts as
        // having received something. Going from 100 to 150 stamps the time; a repeated 150 does
        // not.
        if (down > report.down) report.last_receive = now;
        report.up = up;
        report.down = down;
    } else if (type == "reach") {
        report.last_receive = now;
        if (auto rtt = unsigned_member(event, "rtt_ms")) report.rtt_ms = rtt;
    } else if (type == "inbound") {
        // At the limit the oldest event makes room for the new one, so the queue never exceeds
        // kMaxQueuedInbound and the loss shows up in the next drain.
        if (report.inbound.size() >= kMaxQueuedInbound) {
            report.inbound.pop_front();
            ++report.dropped_inbound;
        }
        report.inbound.push_back(event);
    }
}

void set_request_context(VarnetHelper& helper, std::shared_ptr<const LumoRequestContext> context) {
    std::lock_guard lock(helper.context_mutex);
    helper.request_context = std::move(context);
}

// Running means that the helper was started, its process has not exited and it has not reported
// "stopped". The report pointer is copied under running_mutex and its own lock is taken only after
// that one is released, so the two are not held together here.
bool is_varnet_helper_running(VarnetHelper& helper) {
    std::shared_ptr<VarnetHelperReport> report;
    {
        std::lock_guard lock(helper.running_mutex);
        if (!helper.running) return false;
        auto ended = helper.running->child.try_wait();
        // A failure to ask counts as still running.
        if (ended && ended->has_value()) return false;
        report = helper.running->report;
    }
    std::lock_guard lock(report->mutex);
    return !report->stopped;
}

// Returns the live report, not a snapshot: the reader thread goes on writing to it, so callers
// must lock its mutex before touching a field. The shared pointer keeps it valid after the helper
// is stopped. Null means no helper was started.
std::shared_ptr<VarnetHelperReport> clone_varnet_helper_state(VarnetHelper& helper) {
    std::lock_guard lock(helper.running_mutex);
    if (!helper.running) return nullptr;
    return helper.running->report;
}

bool read_varnet_helper_flag(VarnetHelper& helper) {
    auto report = clone_varnet_helper_state(helper);
    if (!report) return false;
    std::lock_guard lock(report->mutex);
    return report->direct;
}

std::pair<std::vector<Json>, std::uint64_t> drain_inbound_reports(VarnetHelper& helper) {
    auto report = clone_varnet_helper_state(helper);
    if (!report) return {{}, 0};
    // Events and drop counter are taken and reset under one lock, so the returned count belongs to
    // exactly this batch.
    std::lock_guard lock(report->mutex);
    std::vector<Json> events(std::make_move_iterator(report->inbound.begin()),
                             std::make_move_iterator(report->inbound.end()));
    report->inbound.clear();
    return {std::move(events), std::exchange(report->dropped_inbound, 0)};
}

std::vector<std::string> helper_features(VarnetHelper& helper) {
    std::lock_guard lock(helper.running_mutex);
    return helper.running ? helper.running->features : std::vector<std::string>{};
}

}  // namespace telvoro::vip
