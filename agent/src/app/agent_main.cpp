#include "app/agent_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app/claude_shim.h"
#include "app/command_line.h"
#include "app/commands.h"
#include "app/delegated.h"
#include "platform/platform.h"

namespace telvoro {

namespace {


// A closed standard descriptor would be handed to the next file we open, and
// our messages would end up in it.
void reopen_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (opened < 0 || opened == fd) {
            if (opened == fd) ::fcntl(fd, F_SETFD, 0);
            continue;
        }
        ::dup2(opened, fd);
        ::close(opened);
    }
}

// The last component of argv[0]: the name the program was started under.
std::string started_name(std::string_view argv0) {
    while (argv0.size() > 1 && argv0.ends_with('/')) argv0.remove_suffix(1);
    const auto slash = argv0.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return std::string(name);
}

bool inside_app_bundle(std::string_view argv0) {
    if (find_enclosing_app_bundle(argv0)) return true;
    const auto executable = platform::executable_path();
    return executable && find_enclosing_app_bundle(*executable);
}

int usage_error(std::string_view message) {
    fmt::print(stderr, "{}\n\n{}\n", message, usage_text());
    return kUsageError;
}

}  // namespace

int agent_main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Blocks of 1 MiB and more (listings and other large answers, upload
    // parts) are mapped on their own and go back to the system when freed;
    // with the default, growing threshold they would stay in the heaps of the
    // worker threads, which trimming does not empty.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    reopen_closed_standard_descriptors();
    platform::capture_executable_path();

    const std::string argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const ArgList args = argc > 1 ? ArgList(argv + 1, argv + argc) : ArgList{};

    const std::string name = started_name(argv0);
    if (name == "claude") return claude_shim(args);
    if (name == "telvoro") return run_sessions_console(args);

    const std::string command = args.empty() ? std::string() : args.front();
    const ArgList command_args = args.empty() ? ArgList{} : ArgList(args.begin() + 1, args.end());
    if (command == "session-hold") return session_hold_command(command_args);
    if (command == "sessions" || command == "attach" || command == "end") {
        return run_sessions_console(args);
    }

    // Opening the app bundle starts the Mac agent host with its defaults.
    if (only_bundle_launch_arguments(args) && inside_app_bundle(argv0)) {
        return host_exit_code(run_desktop_host(DesktopHostSettings{}));
    }

    if (args.empty()) {
        const std::string_view usage = usage_text();
        std::fwrite(usage.data(), 1, usage.size(), stderr);
        return kUsageError;
    }

    auto arguments = command_arguments(command, command_args);
    if (!arguments) return usage_error(arguments.error().message);
    if (auto code = run_command(command, *arguments)) return *code;
    return usage_error(fmt::format("unknown command {}", command));
}

}  // namespace telvoro
