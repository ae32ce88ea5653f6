#pragma once
// The held sessions of one process (the run loop, the desktop host or
// automation-serve): the registry and the hooks of its sessions, where holders
// keep their files and which program they run as, the AI tools' readiness
// cache, the attach count, and the push notices. Built once per process and
// shared by reference counting; the session routes work with it beside the
// host's context, and automation runs reach it from above.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/layout.h"
#include "sessions/hooks.h"
#include "sessions/read_log.h"
#include "sessions/registry.h"
#include "sessions/tools/readiness.h"

namespace telvoro {

// Sends the push notice of a session or run to the account's devices.
class PushNotifier {
public:
    virtual ~PushNotifier() = default;
    // kind: "done", "input" or "error"; never waits.
    virtual void push(const std::string& session_id, const std::string& title, const std::string& kind) = 0;
};

struct SessionsContextOptions {
    std::filesystem::path home;
    std::optional<std::filesystem::path> sessions_dir;
    std::optional<std::filesystem::path> hooks_dir;
    // Set to an empty value: holders run inside the process.
    std::optional<std::optional<std::filesystem::path>> holder_executable;
    std::filesystem::path state_dir;
    std::optional<InstallLayout> layout;
    std::optional<std::chrono::seconds> access_recheck;
    std::shared_ptr<PushNotifier> push_notifier;
};

struct SessionsContext {
    std::filesystem::path sessions_dir;
    // The home the sessions folder lies in, and its owner when the process is
    // root and the home another user's: the folder is then the owner's alone.
    std::filesystem::path home;
    std::optional<HomeOwner> owner;
    // The home could not be looked at when the process started (a root
    // process, a home not there yet): its owner is looked up at each use.
    bool owner_unknown = false;
    std::optional<std::filesystem::path> holder_executable;  // none: holders run inside the process
    // The folder of the tool choice file when the process has no install layout.
    std::filesystem::path state_dir;
    std::optional<InstallLayout> layout;
    // How often an attached caller's access is checked again.
    std::chrono::seconds access_recheck{30};

    SessionRegistry registry;
    std::shared_ptr<HooksContext> hooks;
    ReadinessState readiness;
    std::atomic<std::uint64_t> live_attachments{0};
    std::shared_ptr<PushNotifier> push_notifier;
    ReadLog read_log;
};

// The sessions folder as this process reaches it. While the home's owner is
// unknown, the folder is reached beneath the home, so nothing is made in it
// by name before the owner is.
SessionsFolder sessions_folder_of(const SessionsContext& held);

// Builds the held sessions' part; creates nothing on disk.
std::shared_ptr<SessionsContext> new_sessions_context(SessionsContextOptions options);

// The running program made canonical, else "telvoro-agent".
std::filesystem::path default_holder_executable(const std::optional<std::string>& running_program);

}  // namespace telvoro
