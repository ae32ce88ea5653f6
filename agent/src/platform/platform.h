#pragma once
// Every answer that depends on the operating system lives behind this folder.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro::platform {

// The build's names, as texts that name the system use them.
std::string_view system_name();     // "linux" here, "macos" on an Apple build
std::string_view processor_name();  // "x86_64"
// The name release manifests list this build under.
std::string_view release_target();  // "x86_64-unknown-linux-gnu" here, "universal-apple-darwin" on an Apple build

// Flushes a file to stable storage (F_FULLFSYNC on macOS, fsync here),
// retried while interrupted by a signal.
Status full_sync(int fd);

// The running executable's path, captured once at start (before anything can
// rename the binary); capture_executable_path is called first thing in main.
void capture_executable_path();
std::optional<std::string> executable_path();

// The path an open descriptor names now, links resolved (its entry in
// /proc/self/fd here, F_GETPATH on macOS); none when the system cannot say.
std::optional<std::string> descriptor_path(int fd);

// A signal 0 reaches the process (or is refused for want of rights) and it is
// not a zombie.
bool process_alive(int pid);

}  // namespace telvoro::platform
