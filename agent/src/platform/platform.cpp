/*
 * Answers the questions whose answer differs between Linux and macOS: the build's names, flushing
 * to disk, the running program's path, the path behind a descriptor and whether a process lives.
 * The branch is picked at compile time, so a build holds one system's code. The executable path is
 * the one piece of shared state: it is read once under a once flag and later calls return the kept
 * value.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>


#include "base/files.h"
#include "platform/command_line.h"
#include "platform/proc_files.h"
#include "platform/signals.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <stdlib.h>
#endif

namespace telvoro::platform {

std::string_view system_name() {
#ifdef __APPLE__
    return "macos";
#else
    return "linux";
#endif
}

std::string_view processor_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "unsupported processor: add its name here"
#endif
}

std::string_view release_target() {
#if defined(__APPLE__)
    return "universal-apple-darwin";  // one binary for both processors
#elif defined(__x86_64__)
    return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-unknown-linux-gnu";
#else
#error "unsupported processor: add its release target here"
#endif
}

// Loops because a signal can interrupt the flush before it is done; any other error is returned at
// once with its errno.
Status full_sync(int fd) {
    for (;;) {
#ifdef __APPLE__
        int rc = ::fcntl(fd, F_FULLFSYNC);
#else
        int rc = ::fsync(fd);
#endif
        if (rc == 0) return {};
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

namespace {

// The flag guards g_exe_path against two threads filling it together. A failed read is kept as
// well: later calls return none and do not try again.
std::once_flag g_exe_once;
std::optional<std::string> g_exe_path;

std::optional<std::string> read_executable_path() {
#ifdef __APPLE__
    // The first call is meant to fail: with no room given it stores the length needed in `size`,
    // which then sizes the buffer.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(buf.data(), resolved) != nullptr) return std::string(resolved);
    return std::string(buf.data());
#else
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target without an error and adds no NUL, so a completely filled
        // buffer may hold a cut path. With 4096 bytes of room, a result of 4095 is accepted and
        // one of 4096 leads to another try with 8192.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
#endif
}

}  // namespace

void capture_executable_path() {
    std::call_once(g_exe_once, [] { g_exe_path = read_executable_path(); });
}

std::optional<std::string> executable_path() {
    // Callers that run before main captured it (tests) still get an answer.
    capture_executable_path();
    return g_exe_path;
}

std::optional<std::vector<std::string>> own_command_line() {
    return read_process_command_line(own_process_folder(), kMaxReadFileBytes);
}

std::optional<std::string> descriptor_path(int fd) {
    if (fd < 0) return std::nullopt;
#ifdef __APPLE__
    char buf[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
    return std::string(buf);
#else
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(entry.c_str(), buf.data(), buf.size());
    // A result that fills the buffer may have been cut, so it counts as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    std::string path(buf.data(), static_cast<std::size_t>(n));
    // A file whose name was removed meanwhile, or something that is no file.
    if (!path.starts_with('/') || path.ends_with(" (deleted)")) return std::nullopt;
    return path;
#endif
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    if (!process_exists(pid)) return false;
#if defined(__linux__)
    // A zombie still has its id and answers signal 0, so the state letter has to settle it. A
    // state that cannot be read, perhaps because the process has just ended, leaves the answer at
    // alive.
    const auto state = read_process_state(process_folder(pid));
    return !state || state->state != 'Z';
#else
    return true;
#endif
}

}  // namespace telvoro::platform
