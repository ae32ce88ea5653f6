/*
 * Runs the devicelumo command line: it reads the arguments into options, resolves the state
 * directory and hands both to one command, whose return value is the exit code. The run and enrol
 * commands are defined here and share the reading of the Lobby Code, name and tags. Both keep a
 * code as a pending enrolment in the state directory before they load the state from it. From
 * there, run enters the service loop with a real tunnel connector, while enrol tries once without
 * tunnels and reports how it went.
 */
#include "devicelumo/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "core/deployment.h"
#include "vip/kept_manifest.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "core/log.h"
#include "core/options.h"
#include "devicelumo/service.h"
#include "devicelumo/status_doc.h"
#include "platform/platform.h"

namespace telvoro::devicelumo {

// Built-in bridge of the Device Lumo tunnels, used when neither the option nor
// the environment names one.
constexpr std::string_view kDefaultBridgeUrl = deployment::kDefaultBridgeUrl;

// Limit for a code read from a file or stdin. A code has 64 characters, so this leaves ample room
// for stray whitespace while bounding what is read.
constexpr std::size_t kMaxLobbyCodeInput = 65'536;

const char* const kUsageText =
    "devicelumo run [--allow-root] [--internet] [--state-dir <dir>] [--api-url <u>] [--bridge-url <u>]\n"
    "             the Device Lumo service (telvoro-devicelumo.service): enrols with the pending\n"
    "             Device Lobby Code, polls its config every 5 min, connects to its targets\n"
    "devicelumo enrol [--lobby-code-stdin] [--name <n>] [--tags <a,b>] [--state-dir <dir>] [--no-wait]\n"
    "             (installer) keep the Lobby Code (TELVORO_LOBBY_CODE or stdin, never an argument)\n"
    "             and enrol now: exit 0 enrolled, 2 refused, 3 not reached yet (the service keeps trying)\n"
    "devicelumo status [--json] [--state-dir <dir>]\n"
    "             lobby / waiting for approval / connected to ... (from the running service)\n"
    "devicelumo audit [--tail <n>] [--json] [--state-dir <dir>]\n"
    "             what came IN from the target side: every inbound flow to this machine's\n"
    "             tunnel address and every dropped packet that was not for it (audit.log)\n"
    "devicelumo unregister [--state-dir <dir>] [--api-url <u>]\n"
    "             leave the company: tell the service and delete this machine's key and config";

namespace {

// A variable that is set but empty gives an empty text, not none, so it still takes precedence
// over later sources in read_lobby_code.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// Reads an option's value or sets a flag; false for an unknown argument.
bool take_option(LumoOptions& o, const std::string& name, const std::string* value) {
    // The options with a value share one assignment through this pointer. `value` may be null for
    // flags and is read only when a slot was found.
    std::optional<std::string>* slot = nullptr;
    if (name == "--state-dir") slot = &o.state_dir;
    else if (name == "--api-url") slot = &o.api_url;
    else if (name == "--bridge-url") slot = &o.bridge_url;
    else if (name == "--name") slot = &o.name;
    else if (name == "--tags") slot = &o.tags;
    else if (name == "--lobby-code-file") slot = &o.lobby_code_file;
    else if (name == "--tail") slot = &o.tail;
    if (slot != nullptr) {
        *slot = *value;
        return true;
    }
    if (name == "--allow-root") o.allow_root = true;
    else if (name == "--internet") o.internet = true;
    else if (name == "--lobby-code-stdin") o.lobby_code_stdin = true;
    else if (name == "--no-wait") o.no_wait = true;
    else if (name == "--json") o.json = true;
    else if (name != "--help") return false;
    return true;
}

// Has to name the same options as the slot chain in take_option. One listed only there would
// arrive with a null value and be dereferenced.
bool takes_value(const std::string& name) {
    return name == "--state-dir" || name == "--api-url" || name == "--bridge-url" || name == "--name" ||
           name == "--tags" || name == "--lobby-code-file" || name == "--tail";
}

// `first_line` is either empty or ends with its own line break, because the usage text follows it
// directly. The return value 64 is the conventional exit code for wrong usage.
int usage_error(const std::string& first_line) {
    fmt::print(stderr, "{}usage: telvoro-agent {}\n", first_line, kUsageText);
    return 64;
}

std::optional<std::string> read_code_file(const std::string& path) {
    // The installer may hand a pipe here, so this waits for its writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened or read looks to the caller the same as no code at all.
    if (!fd) return std::nullopt;
    auto text = read_all(fd.get(), kMaxLobbyCodeInput);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A staged helper starts only when it matches the signed release manifest kept
// beside it.
HelperFileCheck staged_helper_check() {
    return [](const fs::path& executable) -> Status {
        // The check returns a text when it refuses the helper and nothing when it accepts it; this
        // turns that around into a Status.
        if (auto refused = check_helper_kept_manifest(executable)) return fail(*refused);
        return {};
    };
}

// The bridge base URL; an error text when its scheme is refused.
Result<std::string> bridge_base(const LumoOptions& options) {
    // The option wins over the environment even when blank, and a blank choice means the built-in
    // bridge, just as for the API address.
    std::string chosen = options.bridge_url ? *options.bridge_url : env("TELVORO_DEVICELUMO_BRIDGE").value_or("");
    if (trim(chosen).empty()) chosen = std::string(kDefaultBridgeUrl);
    // The bridge falls under the same scheme rule as the API, including the exception for http.
    if (auto ok = check_url_scheme(chosen); !ok) return std::unexpected(ok.error());
    std::string_view base = trim(chosen);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

// The flag can only switch this on. Without it, the variable must be 1, true or yes in lower case;
// " yes " passes, while "TRUE" and "on" do not.
bool internet_choice(const LumoOptions& options) {
    if (options.internet) return true;
    const auto value = env("TELVORO_LUMO_INTERNET");
    if (!value) return false;
    const std::string_view v = trim(*value);
    return v == "1" || v == "true" || v == "yes";
}

// A code from TELVORO_LOBBY_CODE is kept for the enrolment at start-up.
void keep_lobby_code_from_env(const LumoOptions& options, const fs::path& state_dir) {
    // An existing identity or pending enrolment wins, so a service that restarts with the variable
    // still set does not overwrite either.
    if (read_identity_file(state_dir) || read_enrol_file(state_dir)) return;
    // Default options name no file and no stdin, so the service start looks at the environment
    // alone and cannot block on input.
    auto code = read_lobby_code(LumoOptions{});
    if (!code) return;
    if (!is_lobby_code(*code)) {
        log_error("devicelumo: TELVORO_LOBBY_CODE is not a Device Lobby Code (64 characters)");
        return;
    }
    auto [name, tags] = read_lumo_name_tags(options);
    (void)write_enrol_file(state_dir, PendingEnrolment{*code, std::move(name), std::move(tags)});
}

}  // namespace

// The first source that is present decides: the environment, then the file, then stdin. If it
// turns out blank or unreadable, the result is none and the next source is not tried.
std::optional<std::string> read_lobby_code(const LumoOptions& options) {
    std::optional<std::string> raw;
    if (auto value = env("TELVORO_LOBBY_CODE")) {
        raw = std::move(value);
    } else if (options.lobby_code_file) {
        raw = read_code_file(*options.lobby_code_file);
    } else if (options.lobby_code_stdin) {
        auto text = read_all(STDIN_FILENO, kMaxLobbyCodeInput);
        if (text && is_valid_utf8(*text)) raw = std::move(*text);
    }
    if (!raw) return std::nullopt;
    // Whitespace goes from the middle as well as the ends, so a code wrapped over two lines or
    // ended by a line break is still accepted. The cast is needed because isspace is undefined for
    // negative char values.
    std::erase_if(*raw, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    if (raw->empty()) return std::nullopt;
    return raw;
}

// Option and variable are chosen for name and tags separately, so one can come from each. The name
// is trimmed before it is cut to 120 characters, so leading spaces do not count.
std::pair<std::string, std::vector<std::string>> read_lumo_name_tags(const LumoOptions& options) {
    const auto name = options.name ? options.name : env("TELVORO_LUMO_NAME");
    const auto tags = options.tags ? options.tags : env("TELVORO_LUMO_TAGS");
    return {name ? std::string(first_utf8_chars(trim(*name), 120)) : std::string(),
            tags ? parse_lumo_tags(*tags) : std::vector<std::string>{}};
}

int devicelumo_main(const std::vector<std::string>& args) {
    if (args.empty()) return usage_error("");
    LumoOptions options;
    // Starts at 1 because args[0] is the command word, which is looked at only after all the
    // options have parsed.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (takes_value(arg)) {
            if (i + 1 >= args.size()) {
                fmt::print(stderr, "{} needs a value\n", arg);
                return 64;
            }
            // The next argument is taken as the value whatever it looks like, and the increment
            // keeps the loop from reading it again as an option.
            take_option(options, arg, &args[++i]);
        } else if (!take_option(options, arg, nullptr)) {
            return usage_error(fmt::format("unknown option {}\n", arg));
        }
    }
    const fs::path state_dir = resolve_state_dir(options.state_dir);
    const std::string& command = args.front();
    if (command == "run") return run_command(options, state_dir);
    if (command == "enrol" || command == "enroll") return enrol_command(options, state_dir);
    if (command == "status") return status_command(options, state_dir);
    if (command == "audit") return audit_command(options, state_dir);
    if (command == "unregister") return unregister_command(options, state_dir);
    if (command == "help" || command == "--help" || command == "-h") {
        fmt::print("usage: telvoro-agent {}\n", kUsageText);
        return 0;
    }
    return usage_error(fmt::format("unknown devicelumo command {}\n", command));
}

int run_command(const LumoOptions& options, const fs::path& state_dir) {
    // Comes before create_state_dir, so a refused start as root leaves no root-owned directory
    // behind. The exit code 77 conventionally means lacking permission.
    if (::geteuid() == 0 && !options.allow_root) {
        fmt::print(stderr,
                   "devicelumo does not run as root. The installer runs it as the user telvoro-devicelumo "
                   "(systemctl start telvoro-devicelumo); a container that has no other user passes --allow-root.\n");
        return 77;
    }
    if (platform::system_name() != "linux") {
        log_warn("devicelumo: tunnels run on Linux only - this machine only enrols and polls");
    }
    if (auto made = create_state_dir(state_dir); !made) {
        log_error("devicelumo: {}: {}", state_dir.string(), made.error().message);
        return 1;
    }
    // Needs the directory made above, and has to come before load_cached_state reads that
    // directory.
    keep_lobby_code_from_env(options, state_dir);
    // A bad API or bridge address ends the start with 64, before any connector or state is built.
    auto api = lumo_api_base(options.api_url);
    if (!api) {
        log_error("devicelumo: {}", api.error().message);
        return 64;
    }
    auto bridge = bridge_base(options);
    if (!bridge) {
        log_error("devicelumo: bridge: {}", bridge.error().message);
        return 64;
    }
    TunnelSettings tunnels;
    tunnels.bridge_url = *bridge;
    tunnels.state_dir = state_dir;
    tunnels.internet = internet_choice(options);
    tunnels.verify_helper = staged_helper_check();
    auto factory = new_target_connector(std::move(tunnels));
    // Only a warning: enrolment and polling do not need a tunnel, so the service starts anyway.
    if (auto refused = check_tunnel_host()) {
        log_warn("devicelumo: tunnels cannot start yet: {} ({})", refused->message, refused->code);
    }
    // Installed before the loop begins, so a stop signal during the loop finds its handler. If
    // that fails, the service still runs.
    if (auto installed = install_stop_signal_handlers(); !installed) {
        log_warn("devicelumo: stop signals not handled: {}", installed.error().message);
    }
    log_info("devicelumo: telvoro-agent {} started (state {})", kAgentVersion, state_dir.string());
    // The client and the connector are moved into the state, so neither local may be used after
    // this line.
    LumoServiceState state = load_cached_state(state_dir, std::move(*api), std::move(factory));
    return run_service_loop(state);
}

int enrol_command(const LumoOptions& options, const fs::path& state_dir) {
    if (auto made = create_state_dir(state_dir); !made) {
        fmt::print(stderr, "devicelumo: {}: {}\n", state_dir.string(), made.error().message);
        return 1;
    }
    // Makes a repeated installation harmless: an enrolled machine gives exit code 0 without
    // needing a code, and nothing is replaced.
    if (auto identity = read_identity_file(state_dir)) {
        fmt::print("already enrolled as Device Lumo device {} (company {}) - nothing to do\n", identity->device_id,
                   clean_text(identity->company));
        return 0;
    }
    auto code = read_lobby_code(options);
    if (!code) {
        fmt::print(stderr,
                   "devicelumo enrol: no Device Lobby Code (TELVORO_LOBBY_CODE, --lobby-code-file or --lobby-code-stdin)\n");
        return 64;
    }
    // Checked before anything is written, so text that cannot be a code never reaches enrol.json.
    // The exit code is 2, the same as for a refusal by the server.
    if (!is_lobby_code(*code)) {
        fmt::print(stderr, "devicelumo enrol: that is not a Device Lobby Code (64 characters A-Z a-z 0-9 - _)\n");
        return 2;
    }
    auto [name, tags] = read_lumo_name_tags(options);
    // Kept before the network is tried, so if the server cannot be reached the service finds the
    // code and goes on from there.
    if (auto written = write_enrol_file(state_dir, PendingEnrolment{*code, std::move(name), std::move(tags)});
        !written) {
        fmt::print(stderr, "devicelumo enrol: {}: {}\n", (state_dir / "enrol.json").string(), written.error().message);
        return 1;
    }
    // Returns before the API address is looked at, so a wrong --api-url does not show up here. The
    // code is masked because installer output is often logged.
    if (options.no_wait) {
        fmt::print("Lobby Code {} kept - the service enrols\n", mask_lobby_code(*code));
        return 0;
    }
    auto api = lumo_api_base(options.api_url);
    if (!api) {
        fmt::print(stderr, "devicelumo enrol: {}\n", api.error().message);
        return 64;
    }
    // This process only enrols, so it gets a factory without tunnels; connecting is left to the
    // service.
    LumoServiceState state = load_cached_state(state_dir, std::move(*api), no_tunnel_factory());
    const std::uint64_t now = unix_now_unsigned();
    // A service that shares this directory may have enrolled since the check at the top. The
    // loaded identity then goes straight to the success message.
    if (!state.identity) {
        enrol_device(state, now);
        // Written after success and failure alike, so the status file reflects this attempt.
        write_status_file(state, now);
    }
    if (state.identity) {
        fmt::print("enrolled: Device Lumo device {} - waits in the company's Device Lobby until an admin approves it\n",
                   state.identity->device_id);
        return 0;
    }
    const OrderedJson doc = build_status_document(state, now);
    // Text in `operator` marks a failure that a person has to resolve. The pending enrolment is
    // removed so that the service does not go on trying a refused code.
    if (doc["operator"].is_string()) {
        fmt::print(stderr, "devicelumo enrol refused: {}\n", doc["operator"].get<std::string>());
        remove_enrol_file(state_dir);
        return 2;
    }
    // Here enrol.json stays in place, which is what lets the service take over after exit code 3.
    fmt::print(stderr, "devicelumo enrol: not reached yet ({}) - the service keeps trying\n",
               doc["last_error"].is_string() ? doc["last_error"].get<std::string>() : "unknown");
    return 3;
}

}  // namespace telvoro::devicelumo
