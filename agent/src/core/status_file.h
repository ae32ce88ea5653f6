#pragma once
// status.json: the running agent's account of itself for people and tools.
// The run loop rewrites it whole on every state change, at least every 300 s
// and once more at stop; the `status` command prints it as it is.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/layout.h"

namespace telvoro {

// The latest change of the connection state.
struct StatusTransition {
    std::optional<std::string> from;
    std::string to;
    std::string cause;
    std::int64_t at = 0;
};

// The duties of the current connection state.
struct StatusDuties {
    std::string bridge;
    std::string vipd;
    std::string host;
    std::string presence;
    bool update = false;
    bool trust = false;
};

struct ConnectionState;

// What the run loop knows when it writes the file: the connection state's part
// (status_inputs_for) and the loop's own bookkeeping.
struct StatusInputs {
    std::string state;                  // the state's name
    std::optional<std::string> reason;  // none for `active`
    std::string display;                // format_connection_state's text
    std::int64_t since = 0;
    std::optional<std::uint32_t> retry_hint;   // the service's retry-after hint
    std::optional<std::uint32_t> retry_delay;  // retry_delay_for, seconds
    std::map<std::string, std::uint32_t> counters;
    StatusTransition last_transition;
    StatusDuties duties;

    std::optional<std::string> session;             // bridge session key the loop holds
    std::optional<std::string> supervisor_session;  // published by the daemon's supervisor
    std::optional<std::string> detail;              // identity or configuration problem
    std::optional<std::string> device_id;           // of the last identity check
    LayoutKind layout = LayoutKind::linux_user;
    std::filesystem::path virtualip_dir;
    std::filesystem::path home;  // the home a per-user layout lies in; empty for the install root's
    bool container = false;
    std::uint32_t pid = 0;
};

struct StatusRecord {
    std::uint32_t schema = 1;
    std::string state;
    std::optional<std::string> reason;
    std::string display;
    std::int64_t since = 0;
    std::int64_t updated = 0;
    std::optional<std::string> session;
    std::string agent_version;
    std::optional<std::string> vipd_version;
    std::uint32_t pid = 0;
    std::string process;  // "running" or "stopped"
    std::optional<std::uint32_t> retry_after;
    std::optional<std::int64_t> next_retry_at;
    std::optional<std::string> detail;
    std::optional<std::string> install_id;
    std::string layout;
    bool container = false;
    std::map<std::string, std::uint32_t> counters;
    StatusTransition last_transition;
    StatusDuties duties;
};

OrderedJson to_json(const StatusRecord& record);

// The connection state's part of the inputs: names, text, since, retry hint
// and delay, counters, last transition and duties. The rest stays default.
StatusInputs status_inputs_for(const ConnectionState& state);

// state_dir/status.json
std::filesystem::path status_file_path(const std::filesystem::path& state_dir);

// The trimmed content of bin/tel-vipd.version, when readable, 1 to 40 bytes
// and a version ("0.9.3", "v1.2.3-rc.1+7": numbers and dots, then a
// pre-release or build part), so no other text a file holds is published.
// A folder in `home` is read as read_home_file reads it.
std::optional<std::string> read_vipd_version(const std::filesystem::path& virtualip_dir,
                                             const std::filesystem::path& home = {});

// Builds the record; reads only the daemon's version file.
StatusRecord build_status_record(const StatusInputs& inputs, bool running, std::int64_t now);

// The file's bytes: pretty-printed, followed by one newline.
std::string status_file_text(const StatusRecord& record);

// Creates state_dir and replaces status.json through "status.json.tmp" with a
// full sync before the rename.
Status write_status_file(const std::filesystem::path& state_dir, const StatusRecord& record);

// Builds and writes the record; a failure is logged, never returned. The time
// of this attempt goes into last_write_at whatever the outcome.
void write_agent_status(const std::filesystem::path& state_dir, const StatusInputs& inputs,
                        bool running, std::int64_t now, std::int64_t& last_write_at);

// The whole of status.json as text. The error keeps the system error number
// (EILSEQ when the bytes are not UTF-8 text) so the caller can name its kind.
Result<std::string> read_status_file(const std::filesystem::path& state_dir);

// Shared by the state files: writes the bytes into "<name>.tmp" beside the
// target (mode 0666 before the umask; a stale one removed first, the new one
// created exclusively without following links), optionally syncs them to
// stable storage, and renames it over the target. A failure leaves the target
// as it was.
enum class SyncWrite { no, yes };
Status replace_state_file(const std::filesystem::path& target, std::string_view bytes, SyncWrite sync);

}  // namespace telvoro
