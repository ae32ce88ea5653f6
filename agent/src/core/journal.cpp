#include "core/journal.h"

#include <algorithm>
#include <limits>

#include "base/files.h"
#include "core/status_file.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

StartReason reason_from_exit(const std::optional<std::string>& exit) {
    return exit == "update" ? StartReason::update : StartReason::start;
}

Result<std::uint64_t> unsigned_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return fail(fmt::format("\"{}\" is not a count", key));
    return it->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> optional_unsigned_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_null()) return std::optional<std::uint64_t>{};
    auto value = unsigned_member(object, key);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::uint64_t>{*value};
}

Result<std::vector<StartEntry>> starts_from_json(const Json& value) {
    if (!value.is_array()) return fail("\"starts\" is not a list");
    std::vector<StartEntry> starts;
    for (const auto& item : value) {
        if (!item.is_object()) return fail("a start is not an object");
        auto at = unsigned_member(item, "at");
        if (!at) return std::unexpected(at.error());
        auto name = item.find("reason");
        if (name == item.end() || !name->is_string()) return fail("a start has no reason");
        auto reason = parse_start_reason(name->get_ref<const std::string&>());
        if (!reason) return fail("a start has an unknown reason");
        starts.push_back({*at, *reason});
    }
    return starts;
}

}  // namespace

std::string_view start_reason_name(StartReason reason) {
    switch (reason) {
        case StartReason::start: return "start";
        case StartReason::update: return "update";
        case StartReason::crash: return "crash";
        case StartReason::watchdog: return "watchdog";
        case StartReason::boot: return "boot";
    }
    return "start";
}

std::optional<StartReason> parse_start_reason(std::string_view name) {
    for (auto reason : {StartReason::start, StartReason::update, StartReason::crash, StartReason::watchdog,
                        StartReason::boot}) {
        if (start_reason_name(reason) == name) return reason;
    }
    return std::nullopt;
}

OrderedJson to_json(const Journal& journal) {
    OrderedJson starts = OrderedJson::array();
    for (const auto& entry : journal.starts) {
        OrderedJson item = OrderedJson::object();
        item["at"] = entry.at;
        item["reason"] = start_reason_name(entry.reason);
        starts.push_back(std::move(item));
    }
    OrderedJson j = OrderedJson::object();
    j["schema"] = journal.schema;
    j["running"] = journal.running;
    j["exit"] = journal.exit ? OrderedJson(*journal.exit) : OrderedJson(nullptr);
    j["withheld_at"] = journal.withheld_at ? OrderedJson(*journal.withheld_at) : OrderedJson(nullptr);
    j["starts"] = std::move(starts);
    j["gave_up"] = journal.gave_up;
    return j;
}

Result<Journal> journal_from_json(const Json& value) {
    if (!value.is_object()) return fail("the journal is not an object");
    Journal journal;
    auto schema = unsigned_member(value, "schema");
    if (!schema) return std::unexpected(schema.error());
    if (*schema > std::numeric_limits<std::uint32_t>::max()) return fail("\"schema\" is out of range");
    journal.schema = static_cast<std::uint32_t>(*schema);

    auto running = value.find("running");
    if (running == value.end() || !running->is_boolean()) return fail("\"running\" is not a boolean");
    journal.running = running->get<bool>();

    auto exit = value.find("exit");
    if (exit == value.end() || !(exit->is_null() || exit->is_string())) return fail("\"exit\" is not a text");
    if (exit->is_string()) journal.exit = exit->get<std::string>();

    auto withheld = optional_unsigned_member(value, "withheld_at");
    if (!withheld) return std::unexpected(withheld.error());
    journal.withheld_at = *withheld;

    auto starts = value.find("starts");
    if (starts == value.end()) return fail("\"starts\" is missing");
    auto entries = starts_from_json(*starts);
    if (!entries) return std::unexpected(entries.error());
    journal.starts = std::move(*entries);

    auto gave_up = value.find("gave_up");
    if (gave_up == value.end() || !gave_up->is_array()) return fail("\"gave_up\" is not a list");
    for (const auto& at : *gave_up) {
        if (!at.is_number_unsigned()) return fail("\"gave_up\" holds a value that is not a time");
        journal.gave_up.push_back(at.get<std::uint64_t>());
    }
    return journal;
}

Json to_json(const RestartSummary& summary) {
    Json j = Json::object();
    j["last1h"] = summary.last1h;
    j["last24h"] = summary.last24h;
    j["lastReason"] = start_reason_name(summary.lastReason);
    j["lastStartAt"] = summary.lastStartAt;
    if (summary.watchdogGiveUpAt) j["watchdogGiveUpAt"] = *summary.watchdogGiveUpAt;
    return j;
}

fs::path restart_journal_path(const fs::path& state_dir) { return state_dir / "restarts.json"; }

Journal read_journal(const fs::path& state_dir) {
    auto text = read_file(restart_journal_path(state_dir));
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed) return {};
    auto journal = journal_from_json(*parsed);
    return journal ? std::move(*journal) : Journal{};
}

void write_journal(const fs::path& state_dir, const Journal& journal) {
    // A lost write costs only history; the next occasion writes it again.
    (void)replace_state_file(restart_journal_path(state_dir), to_compact_json(to_json(journal)), SyncWrite::no);
}

StartReason add_start(Journal& journal, std::uint64_t now, std::uint64_t uptime) {
    StartReason reason = reason_from_exit(journal.exit);
    if (!journal.starts.empty()) {
        bool booted_since = uptime != 0 && journal.starts.back().at < minus_or_zero(now, uptime);
        if (booted_since) {
            reason = StartReason::boot;
        } else if (journal.running) {
            if (journal.withheld_at) {
                reason = StartReason::watchdog;
                journal.gave_up.push_back(*journal.withheld_at);
            } else {
                reason = StartReason::crash;
            }
        }
    }

    journal.schema = 1;
    journal.starts.push_back({now, reason});
    journal.running = true;
    journal.exit.reset();
    journal.withheld_at.reset();

    // The start just added is never older than the cut, so the newest stays.
    const std::uint64_t oldest_kept = minus_or_zero(now, kJournalKeepSeconds);
    std::erase_if(journal.starts, [&](const StartEntry& e) { return e.at < oldest_kept; });
    if (journal.starts.size() > kJournalMaxStarts) {
        journal.starts.erase(journal.starts.begin(),
                             journal.starts.end() - static_cast<std::ptrdiff_t>(kJournalMaxStarts));
    }
    std::erase_if(journal.gave_up, [&](std::uint64_t at) { return at < oldest_kept; });
    return reason;
}

StartReason record_agent_start(const fs::path& state_dir, std::uint64_t now, std::uint64_t uptime) {
    Journal journal = read_journal(state_dir);
    StartReason reason = add_start(journal, now, uptime);
    write_journal(state_dir, journal);
    return reason;
}

void record_agent_exit(const fs::path& state_dir, std::string_view cause) {
    Journal journal = read_journal(state_dir);
    journal.running = false;
    journal.withheld_at.reset();
    journal.exit = std::string(cause);
    write_journal(state_dir, journal);
}

void set_watchdog_withheld(const fs::path& state_dir, bool withheld, std::uint64_t now) {
    Journal journal = read_journal(state_dir);
    std::optional<std::uint64_t> wanted = withheld ? std::optional<std::uint64_t>(now) : std::nullopt;
    if (journal.withheld_at == wanted) return;
    journal.withheld_at = wanted;
    write_journal(state_dir, journal);
}

std::optional<RestartSummary> summarize_restart_journal(const Journal& journal, std::uint64_t now) {
    if (journal.starts.empty()) return std::nullopt;
    RestartSummary summary;
    const std::uint64_t hour_ago = minus_or_zero(now, 3600);
    const std::uint64_t day_ago = minus_or_zero(now, 86400);
    for (const auto& entry : journal.starts) {
        if (entry.reason == StartReason::boot) continue;
        if (entry.at > hour_ago) ++summary.last1h;
        if (entry.at > day_ago) ++summary.last24h;
    }
    summary.lastStartAt = journal.starts.back().at;
    summary.lastReason = journal.starts.back().reason;
    if (!journal.gave_up.empty()) {
        summary.watchdogGiveUpAt = *std::max_element(journal.gave_up.begin(), journal.gave_up.end());
    }
    return summary;
}

}  // namespace telvoro
