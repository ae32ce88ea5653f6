// The alias table that tells the virtual-IP daemon which link process carries
// the flows of each remote network.

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "core/log.h"
#include "platform/platform.h"
#include "vip/lumolink_worker.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Rows without an alias are left out, and so are those whose network has no carrier, since there
// is no device whose files could be named. The names come from the builder that start_one also
// uses, with the third element of the alias address as the alias number and the carrier's active
// device, not a pending one.
std::vector<AliasTableRow> table_rows(const LinkState& state) {
    std::vector<AliasTableRow> rows;
    for (const auto& row : state.rows) {
        if (!row.alias) continue;
        const auto carrier = state.carriers.find(row.network_id);
        if (carrier == state.carriers.end()) continue;
        rows.push_back(AliasTableRow{.alias = *row.alias,
                                     .real = row.real,
                                     .unique_real = row.direct,
                                     .files = build_lumolink_file_names(state.settings, row.alias->address[2],
                                                                        carrier->second.active.device)});
    }
    return rows;
}

std::string table_json(const std::vector<AliasTableRow>& rows) {
    OrderedJson table = OrderedJson::array();
    for (const auto& row : rows) {
        OrderedJson entry;
        entry["alias"] = subnet_text(row.alias);
        entry["real"] = subnet_text(row.real);
        entry["unique_real"] = row.unique_real;
        entry["sock"] = row.files.sock.string();
        entry["udp_sock"] = row.files.dgram.string();
        entry["state"] = row.files.state.string();
        table.push_back(std::move(entry));
    }
    return to_pretty_json(table);
}

// ENOENT counts as success because an absent table is the wanted result, so a call with no rows
// works whether or not a file exists.
Status remove_table(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(fmt::format("{}: {}", path.string(), Error::from_errno(errno).message));
}

Status write_table(const fs::path& path, const std::vector<AliasTableRow>& rows) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return fail(fmt::format("{}: no folder", path.string()));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("{}: {}", path.string(), Error::from_errno(ec.value()).message));
    // The temp file shares the target's folder because a rename cannot cross filesystems, and the
    // pid keeps two processes from using one name: for lumolink.json and pid 812 it is
    // .lumolink.json.812.tmp.
    const fs::path temp = folder / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    const auto written = replace_file_via_temp(
        path, temp, table_json(rows), {.mode = 0600, .sync = platform::full_sync, .remove_temp_on_failure = true});
    if (!written) return fail(fmt::format("{}: {}", path.string(), written.error().message));
    return {};
}

std::string rows_summary(const std::vector<AliasTableRow>& rows) {
    if (rows.empty()) return " - removed";
    std::string text = " [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("{} -> {} via {}", subnet_text(rows[i].alias), subnet_text(rows[i].real),
                            rows[i].files.sock.filename().string());
    }
    return text + "]";
}

}  // namespace

void write_vipd_alias_table(LinkState& state) {
    std::vector<AliasTableRow> rows = table_rows(state);
    // Until a first success last_table is unset, which compares unequal even to an empty list. The
    // first call therefore reaches the disk in any case, and with no rows it removes a table left
    // by an earlier run.
    if (state.last_table == rows) return;
    const fs::path& path = state.settings.table_path;
    const Status done = rows.empty() ? remove_table(path) : write_table(path, rows);
    if (!done) {
        // A failure leaves last_table as it was, so the next call tries again, while the stored
        // text keeps the same error from being logged at every tick.
        if (state.last_table_error != done.error().message) {
            log_warn("lumolink: the table for tel-vipd is not written ({}) - tried again at the next step",
                     done.error().message);
            state.last_table_error = done.error().message;
        }
        return;
    }
    const bool none_before = !state.last_table || state.last_table->empty();
    // Going from no known table to no rows is not logged, as nothing changed for the daemon.
    if (!(rows.empty() && none_before)) {
        log_info("lumolink: table for tel-vipd ({}): {} network(s){}", path.string(), rows.size(), rows_summary(rows));
    }
    state.last_table = std::move(rows);
    state.last_table_error.reset();
}

}  // namespace telvoro
