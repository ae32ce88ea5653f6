// The commands that prepare what another part of the agent needs and hand over
// to it: `session-hold`, `desktop-host` and `automation-serve`.

#include "app/delegated_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "app/command_line.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "core/state_folder.h"
#include "machost/helper_serve.h"
#include "platform/spawn.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Exit codes of `automation-serve` besides kUsageError: this one when its state folder is refused
// or cannot be made, the next when the io_context cannot be built.
constexpr int kCannotCreate = 73;
constexpr int kInternalError = 70;

// ---------------------------------------------------------------- options

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = parse_u64_saturating(text);
    // Checked while the number is still wide, because the cast would wrap: 65537 would turn into
    // port 1.
    if (!value || *value == 0 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The buffer has the size of an IPv6 address, the larger of the two forms, so it serves both
// calls; only the verdict is kept. inet_pton resolves no names: "::1" passes on the second call,
// "localhost" on neither.
bool is_ip_address(const std::string& text) {
    std::array<unsigned char, sizeof(in6_addr)> buffer{};
    return ::inet_pton(AF_INET, text.c_str(), buffer.data()) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer.data()) == 1;
}

// Leaves `it` on the value when there is one, so that the caller's loop step moves on to the next
// option.
Result<std::uint16_t> port_option(ArgIter& it, ArgIter end) {
    auto value = next_nonempty_option_value(it, end, "--port");
    if (!value) return std::unexpected(value.error());
    const auto port = parse_port(*value);
    if (!port) return fail(fmt::format("--port {} is not a port", *value));
    return *port;
}

int option_error(std::string_view error, std::string_view usage) {
    fmt::print(stderr, "{}\nusage: telvoro-agent {}\n", error, usage);
    return kUsageError;
}

// ---------------------------------------------------------------- the holder

std::string error_answer(std::string_view text) { return to_wire_json(Json{{"error", text}}); }

// All of standard input; nothing when it cannot be read or is not text.
std::optional<std::string> read_standard_input() {
    auto text = read_all(STDIN_FILENO);
    // Input that is not UTF-8 counts as unreadable, so the spec parser is given valid text only.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// The holder's first line, trimmed; empty when it wrote none, or no text.
std::string read_ready_line(int fd) {
    std::string line;
    std::array<char, 8192> buffer{};
    for (;;) {
        // A pipe may deliver the line in pieces, so reading goes on until a newline or the end of
        // the pipe.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal that interrupts the read is no failure; any other error drops what was read
            // so far.
            if (errno == EINTR) continue;
            return {};
        }
        // The write end is closed everywhere. Text that came without a newline is still used as
        // the line.
        if (n == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        const auto nl = chunk.find('\n');
        // Anything after the newline in the same chunk is dropped: "ab\ncd" adds "ab\n" and ends
        // the loop.
        line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
        if (nl != std::string_view::npos) break;
    }
    // Checked on the whole line, as one character may be split between two reads.
    if (!is_valid_utf8(line)) return {};
    return std::string(trim(line));
}

}  // namespace

// The order of the tests matters, since std::next must not be taken from the end. `it` moves only
// on success, and the value is taken whatever it looks like: after "--home", a following "--port"
// is the folder's name.
Result<std::string> next_nonempty_option_value(ArgIter& it, ArgIter end, std::string_view option) {
    if (it == end || std::next(it) == end || std::next(it)->empty()) {
        return fail(fmt::format("{} needs a value", option));
    }
    ++it;
    return *it;
}

// Starts from the defaults in DesktopHostSettings and overwrites them option by option, so "--port
// 2000 --port 3000" leaves 3000. The first bad argument ends the parse with its message.
Result<DesktopHostSettings> parse_desktop_host_options(const ArgList& args) {
    DesktopHostSettings settings;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& arg = *it;
        if (arg == "--port") {
            auto port = port_option(it, args.end());
            if (!port) return std::unexpected(port.error());
            settings.port = *port;
        } else if (arg == "--bind") {
            auto bind = next_nonempty_option_value(it, args.end(), arg);
            if (!bind) return std::unexpected(bind.error());
            if (!is_ip_address(*bind)) return fail(fmt::format("--bind {} is not an address", *bind));
            settings.bind = std::move(*bind);
        } else if (arg == "--home") {
            auto home = next_nonempty_option_value(it, args.end(), arg);
            if (!home) return std::unexpected(home.error());
            settings.home = std::move(*home);
        } else if (arg == "--no-login-item") {
            settings.login_item = false;
        } else if (arg == "--autostarted" || arg.starts_with("-psn_")) {
            // Added by the system when it opens the app bundle.
        } else {
            return fail(fmt::format("unknown option {}", arg));
        }
    }
    return settings;
}

Result<AutomationServeOptions> parse_automation_serve_options(const ArgList& args) {
    AutomationServeOptions options;
    // Optional, so that a missing option still shows after the loop; the check has to wait until
    // all arguments are read.
    std::optional<std::string> token_file;
    for (auto it = args.begin(); it != args.end(); ++it) {
        const std::string& arg = *it;
        if (arg == "--port") {
            auto port = port_option(it, args.end());
            if (!port) return std::unexpected(port.error());
            options.port = *port;
            continue;
        }
        // The other options each take one text, so the chain only picks where it goes and the
        // value is read in one place. An unknown word fails before the argument after it is looked
        // at.
        std::optional<std::string>* field = nullptr;
        if (arg == "--token-file") field = &token_file;
        else if (arg == "--home") field = &options.home;
        else if (arg == "--state-dir") field = &options.state_dir;
        else return fail(fmt::format("unknown option {}", arg));
        auto value = next_nonempty_option_value(it, args.end(), arg);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    if (!token_file) return fail("--token-file <file> is required");
    options.token_file = std::move(*token_file);
    return options;
}

Result<std::string> read_helper_token_file(const fs::path& path) { return machost::read_helper_token_file(path); }

// The credential is not looked at; automation_serve_command passes this object where the context
// asks for an AccountServer.
Result<std::string> RefusingAccountServer::account_of(std::string_view) {
    return fail("automation-serve admits through the Ruzur Azad only");
}

// Blocks until the holder writes a line or its write end closes; there is no time limit. `child`
// in the answer is -1 when the pipe or the fork failed, and is set from then on, even if the
// holder gave no line or one without "hid". The child is not waited for here.
HolderStart start_detached_holder(const HoldSpec& hold, SessionHolder holder) {
    std::array<int, 2> pipe_fds{};
    // Close-on-exec keeps both ends out of programs started later; a stray copy of the write end
    // would hide the end of the pipe from the reader.
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return {error_answer("pipe failed"), 1, -1};
    const auto [read_fd, write_fd] = pipe_fds;
    // The child is detached from the caller's session and terminal; it becomes
    // the holder and never returns to the entry.
    const auto forked = platform::fork_detached(write_fd, [&hold, &holder, write_fd] { return holder(hold, write_fd); });
    if (!forked) {
        ::close(read_fd);
        ::close(write_fd);
        return {error_answer("fork failed"), 1, -1};
    }
    const pid_t child = *forked;

    ::close(write_fd);
    // Must come after the parent has closed its own write end: with that still open, a holder that
    // ended without a line would leave this read waiting for ever.
    std::string line = read_ready_line(read_fd);
    ::close(read_fd);
    if (line.empty()) return {error_answer("the holder ended before it was ready"), 1, child};
    // A search for the quoted key, not a JSON parse. {"hid":"a"} gives 0; {"error":"x"} is relayed
    // just the same, but with 1.
    const int code = line.find("\"hid\"") != std::string::npos ? 0 : 1;
    return {std::move(line), code, child};
}

// Takes the spec from standard input, not from its arguments, so the caller must close that input
// before an answer can come. Errors are printed as a JSON line on standard output as well, which
// leaves the caller one stream to read.
int session_hold_command(const ArgList&) {
    const auto input = read_standard_input();
    if (!input) {
        fmt::print("{}\n", error_answer("no spec on stdin"));
        return kUsageError;
    }
    const auto hold = parse_hold_spec(*input);
    if (!hold) {
        fmt::print("{}\n", error_answer(fmt::format("bad spec: {}", hold.error().message)));
        return kUsageError;
    }
    const HolderStart start = start_detached_holder(*hold, run_session_holder);
    fmt::print("{}\n", start.answer);
    return start.exit_code;
}

int desktop_host_command(const CommonOptions&, const ArgList& args) {
    auto settings = parse_desktop_host_options(args);
    if (!settings) {
        return option_error(settings.error().message,
                            "desktop-host [--port 1177] [--bind 127.0.0.1] [--home <dir>] [--no-login-item]");
    }
    return host_exit_code(run_desktop_host(*settings));
}

// Options, home, token and state folder are checked in that order before the runtime and the
// context are built, so a wrong call ends with a message and with no folder made.
int automation_serve_command(const CommonOptions&, const ArgList& args) {
    auto options = parse_automation_serve_options(args);
    if (!options) {
        return option_error(options.error().message,
                            "automation-serve --token-file <file> [--port 1179] [--home <dir>] "
                            "[--state-dir <dir>]");
    }
    std::string home;
    if (options->home) {
        home = *options->home;
    } else if (const char* env = std::getenv("HOME")) {
        home = env;
    }
    // A relative home is refused as well as an empty one: the default state folder is built on it
    // and would otherwise depend on the working directory.
    if (home.empty() || home.front() != '/') {
        fmt::print(stderr, "automation-serve: no HOME\n");
        return kUsageError;
    }
    auto token = read_helper_token_file(options->token_file);
    if (!token) {
        fmt::print(stderr, "automation-serve: {}\n", token.error().message);
        return kUsageError;
    }
    const fs::path state_dir =
        options->state_dir ? fs::path(*options->state_dir)
                           : fs::path(home) / "Library/Application Support/Telvoro Ruzur Azad/automation";
    // Asked before create_directories, so that nothing is made under a folder that is refused.
    if (const auto refused = state_folder_not_roots_alone(state_dir)) {
        fmt::print(stderr, "automation-serve: state dir: {}\n", *refused);
        return kCannotCreate;
    }
    std::error_code ec;
    // A folder that already exists is no error, so a later start with the same state folder
    // passes.
    fs::create_directories(state_dir, ec);
    if (ec) {
        fmt::print(stderr, "automation-serve: state dir: {}\n", io_error_words(ec.value()));
        return kCannotCreate;
    }

    // An io_context cannot be moved, so the optional lets it be built inside the try and still
    // live to the end of the function. The 1 is asio's concurrency hint: one thread is expected to
    // run it.
    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(1);
    } catch (const boost::system::system_error& e) {
        log_error("automation-serve: no runtime: {}", io_error_words(e.code().value()));
        return kInternalError;
    }
    const auto context = new_automation_context(
        AutomationServeSettings{.home = home, .state_dir = state_dir, .port = options->port},
        std::make_shared<RefusingAccountServer>());
    // Adopting holders and recovering runs both come before serving, so the first request meets
    // sessions and runs that have already been gone through.
    reconcile_held_sessions(context);
    recover_automation_runs(context);
    // The token read above is handed over together with its file's path; `runtime` goes by
    // reference and outlives the call.
    return host_exit_code(machost::run_automation_serve(*runtime, context, options->token_file, options->port,
                                                        std::move(*token), state_dir));
}

}  // namespace telvoro
