#pragma once
// The shared state of one local host: the gate, the connection limits, the
// listener's port, the user's home folder, the tool folders, and the hooks
// through which later subsystems (router, sessions, compatibility API) plug in.
//
// Built once per process and shared by reference counting; its plain members
// are set before the host starts and only read afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/admission/descriptor_bound.h"
#include "host/admission/device_gate.h"
#include "host/admission/gate_lookups.h"
#include "host/admission/owner_devices.h"
#include "host/admission/peer_limits.h"
#include "host/cli_search_path.h"
#include "host/files/shown_files.h"
#include "host/memory/memory_backstop.h"
#include "host/memory/memory_turns.h"

namespace telvoro {

class HostConnection;
struct InstallLayout;

// Serves one accepted connection to its end (the host thread's runtime calls
// it; the connection closes when the last reference to it is dropped).
using HostConnectionHandler = std::function<void(std::shared_ptr<HostConnection>)>;

// The session registry's operations the host loop drives (empty: nothing to do).
struct HostSessionOps {
    std::function<void()> reconcile_held_sessions;           // may block
    std::function<void(std::int64_t unix_now)> prune_session_records;
    // Ends the running sessions started by the apps; returns how many.
    std::function<std::size_t()> end_agent_held_sessions;
};

// The compatibility listener: off unless a process switches it on.
struct CompatSetting {
    bool enabled = false;
    std::uint16_t port = 0;
    HostConnectionHandler serve;
};

// How a request of the main port is read.
struct HostReadSettings {
    std::chrono::milliseconds deadline{std::chrono::seconds(120)};
    bool allow_large_uploads = true;
};

class HostContext final {
public:
    explicit HostContext(std::shared_ptr<DeviceGate> gate, PeerLimitSettings limits = {});
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    std::shared_ptr<DeviceGate> gate;
    // The gate's look-ups at its checker (none without a gate); the host
    // thread stops them when it ends.
    std::shared_ptr<GateLookups> gate_lookups;
    PeerLimits peer_limits;
    // Where the owner was admitted from lately (written only by an Owner's admission).
    OwnerDevices owner_devices;
    // Sockets still answering or draining after their place went back.
    DescriptorBound descriptors;
    std::uint16_t listener_port = 1177;
    std::filesystem::path home_dir;
    // Monotonic time of the limits and the gate; the host's timers and
    // deadlines keep it too, and share it.
    std::shared_ptr<const Clock> clock;
    HostReadSettings read;
    HostSessionOps sessions;
    CompatSetting compat;
    // The hand-off of a connection of the main port; empty: the host answers
    // every admitted request itself with "no such endpoint".
    HostConnectionHandler route;
    // The files later rooms keep a key, a credential or a secret in (the
    // automation secrets, Device Lumo's key, the virtual-IP daemon's session),
    // as the process that assembles the rooms names them. The file routes
    // refuse each under any other name as under its own. Asked only when a
    // file with more than one name is judged; may read the disk.
    std::function<std::vector<std::filesystem::path>()> secret_files;
    // The judge of files read from folders anyone may write (the AI tools',
    // v1 projects') before a caller sees them: the file routes' paths never
    // served and their secrets. One per request; empty: nothing is judged.
    std::function<ShownFiles()> shown_files;
    // The memory the answers of callers without Owner access hold together.
    std::shared_ptr<MemoryTurns> memory_turns = std::make_shared<MemoryTurns>(kOthersAnswerMemory);
    // The backstop the host thread drives while it runs (none: no backstop):
    // near the memory ceiling, callers without Owner access are turned away.
    std::shared_ptr<MemoryBackstop> memory_backstop;
    // Asked for when the host stops: long work done for a caller (a tool's
    // probe, a holder's start) ends on it, since its answer can no longer go out.
    std::stop_source work_stop;

private:
    friend ToolSearchDirs snapshot_cli_search_dirs(const HostContext& context);
    friend void set_cli_search_dirs(HostContext& context, ToolSearchDirs dirs);
    mutable std::mutex tools_mutex_;
    ToolSearchDirs tool_dirs_;
};

// The context of the unattended agent: the service's gate for the install's
// identity (owner id: the identity's user id), port 1177, the user's home.
std::shared_ptr<HostContext> new_unattended_host_context(const InstallLayout& layout, std::filesystem::path home_dir,
                                                         std::optional<std::string> owner_id);

// The backstop turns callers without Owner access away now.
bool memory_near_ceiling(const HostContext& context);

// The context's judge of shown files, or one that judges nothing.
ShownFiles shown_files_of(const HostContext& context);

// A copy of the tool folders, taken under the context's lock.
ToolSearchDirs snapshot_cli_search_dirs(const HostContext& context);
// Replaces the first folder list and whether it is root-only, keeping the second.
void set_cli_search_dirs(HostContext& context, ToolSearchDirs dirs);

}  // namespace telvoro
