#pragma once
// The older, smaller API that apps released before the current local host API
// speak: host facts on "/host/v1", the monitor snapshot on "/monitor/v1", the
// shell on "/shell/v1" and the file API on "/files/v1/<operation>". One request
// per connection, admitted through the same device gate as the main port.
//
// Off unless a process switches it on with enable_compat_api; the contexts the
// agent builds leave it off.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/options.h"
#include "host/admission/caller_admission.h"
#include "host/compat/switches.h"
#include "host/files/path_admission.h"
#include "host/files/run_as.h"
#include "service/actions.h"

namespace telvoro {

class HostConnection;
class HostContext;

inline constexpr std::uint16_t kCompatPort = 1178;

// What one admitted caller may do here, decided once per request.
struct CompatRights {
    bool shell = false;
    bool monitor = false;
    bool processes = false;  // the snapshot keeps its process list
    FilesAccess files = FilesAccess::Off;
    bool operator==(const CompatRights&) const = default;
};

// The account file operations act for, asked afresh for every file request on
// the blocking pool; an error's text says why nobody can be acted for.
using AccountResolver = std::function<Result<FileAccount>()>;

// The snapshot for /monitor/v1 (blocking); empty: the monitor's own collection.
using CompatSnapshotTask = std::function<Result<Json>(const std::filesystem::path& state_dir)>;

struct CompatApiSettings {
    std::uint16_t port = kCompatPort;
    std::filesystem::path state_dir;  // "host.json" and the monitor's records
    FileHostDescription files;
    AccountResolver resolve_account;  // empty: nobody to act for
    CompatSnapshotTask snapshot;
    std::string agent_version = kAgentVersion;
    std::chrono::milliseconds head_deadline{std::chrono::seconds(15)};
    std::chrono::milliseconds body_deadline{std::chrono::seconds(300)};
};

// Switches the API on: the host thread then opens the compatibility port and
// serves its connections with serve_compat_api.
void enable_compat_api(HostContext& context, CompatApiSettings settings);

// Serves one request of the connection (on the host thread) and closes it.
void serve_compat_api(const std::shared_ptr<HostConnection>& connection,
                      std::shared_ptr<const CompatApiSettings> settings);

// The JSON answer: the head, the compact body with sorted keys, then the
// sending side shut down. Write errors end the request silently.
void write_compat_answer(const std::shared_ptr<HostConnection>& connection, int status, const Json& value,
                         std::function<void()> done = {});

// "OK", "Partial Content", ... "Not Implemented"; "Status" for any other code.
std::string_view compat_reason_phrase(int status);

// The head of write_compat_answer for a body of `body_length` bytes.
std::string compat_answer_head(int status, std::size_t body_length);

// Download-only callers may use exactly "GET" with these reading operations.
bool download_only_allows(std::string_view method, std::string_view operation);

// The rights of an allowed gate answer, given the gate's owner id and the
// host switches.
CompatRights compat_rights(const GateAnswer& answer, const std::optional<std::string>& owner_id,
                           const Switches& switches);

// The "/host/v1" answer; "os" and "port" are what the older apps expect.
Json compat_host_json(const CompatRights& rights, const Switches& switches, std::string_view agent_version);

}  // namespace telvoro
