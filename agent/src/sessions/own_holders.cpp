/*
 * Keeps a small JSON list of started processes, each pinned by its process id together with its
 * start time, so that a reused id is not taken for the process listed. Adding and listing both
 * read the file, filter it and write it back under the lock of the shared OwnHolders. The
 * membership test takes no lock and works on a list its caller fetched before. Without a file
 * nothing is stored and every listing is empty.
 */
#include "sessions/own_holders.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "core/atomic_write.h"
#include "core/log.h"
#include "platform/proc_files.h"

namespace telvoro {

namespace {

// Far above what kMaxOwnHolders entries take.
constexpr std::size_t kMaxListBytes = 64 * 1024;

// A process that has ended gives no start time, and an empty optional equals no number, so it
// counts as gone, just like a newer process under the same id.
bool still_runs(const OwnHolder& holder) {
    return holder.pid != 0 && process_start_ticks(static_cast<pid_t>(holder.pid)) == holder.start_ticks;
}

// An unreadable file or broken JSON gives an empty list, and a malformed entry is skipped without
// losing the others.
std::vector<OwnHolder> read_list(const std::filesystem::path& file) {
    std::vector<OwnHolder> list;
    const auto text = read_file(file, {.max_bytes = kMaxListBytes, .follow_links = false});
    if (!text) return list;
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return list;
    for (const Json& item : *parsed) {
        if (list.size() == kMaxOwnHolders) break;
        if (!item.is_object()) continue;
        const auto hid = json_string_member(item, "hid");
        const Json* pid = json_member(item, "pid");
        const Json* start = json_member(item, "start");
        if (!hid || !pid || !start || !pid->is_number_unsigned() || !start->is_number_unsigned()) continue;
        const auto pid_value = pid->get<std::uint64_t>();
        // The upper bound keeps the later cast to pid_t positive.
        if (pid_value == 0 || pid_value > INT32_MAX) continue;
        list.push_back({*hid, static_cast<std::uint32_t>(pid_value), start->get<std::uint64_t>()});
    }
    return list;
}

void write_list(const std::filesystem::path& file, const std::vector<OwnHolder>& list) {
    Json json = Json::array();
    for (const OwnHolder& holder : list) {
        json.push_back({{"hid", holder.hid}, {"pid", holder.pid}, {"start", holder.start_ticks}});
    }
    if (auto written = write_file_atomically(file, to_wire_json(json), true); !written) {
        log_warn("agentic lumo: the list of held sessions was not written: {}", written.error().message);
    }
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
    const auto state = platform::read_process_state(platform::process_folder(pid));
    // A start of 0 counts as unknown, so an entry that stores 0 matches no process.
    if (!state || state->start_ticks == 0) return std::nullopt;
    return state->start_ticks;
}

void note_own_holder(OwnHolders& own, const std::string& hid, pid_t pid) {
    if (!own.file || pid <= 0) return;
    const auto start = process_start_ticks(pid);
    if (!start) return;
    std::lock_guard lock(own.lock);
    std::vector<OwnHolder> list = read_list(*own.file);
    // The old entry of the same hid goes too, so a renewed one moves to the end and the front
    // stays the one noted longest ago.
    std::erase_if(list, [&hid](const OwnHolder& holder) { return holder.hid == hid || !still_runs(holder); });
    // With 256 entries the front one gives way, as read_list would stop before a 257th.
    if (list.size() == kMaxOwnHolders) list.erase(list.begin());
    list.push_back({hid, static_cast<std::uint32_t>(pid), *start});
    write_list(*own.file, list);
}

std::vector<OwnHolder> own_holders(OwnHolders& own) {
    if (!own.file) return {};
    std::lock_guard lock(own.lock);
    std::vector<OwnHolder> list = read_list(*own.file);
    // The file is rewritten only when an entry was dropped, so a plain listing costs no write.
    if (std::erase_if(list, [](const OwnHolder& holder) { return !still_runs(holder); }) != 0) {
        write_list(*own.file, list);
    }
    return list;
}

bool is_own_holder(const std::vector<OwnHolder>& listed, const std::string& hid, pid_t peer) {
    return peer > 0 && std::ranges::any_of(listed, [&](const OwnHolder& holder) {
               return holder.hid == hid && holder.pid == static_cast<std::uint32_t>(peer) &&
                      process_start_ticks(peer) == holder.start_ticks;
           });
}

}  // namespace telvoro
