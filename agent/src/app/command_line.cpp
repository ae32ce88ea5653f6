/*
 * Sorts a command's words into the options shared by several commands and those of its own, and
 * holds the usage text. command_arguments picks the treatment by command name: strict parsing,
 * parsing with some words left out, a split into two lists, or no parsing at all. All parsing ends
 * in parse_common_options, and errors travel back as a Result whose message agent_main prints
 * above the usage text. Nothing here checks whether a command exists.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace telvoro {

namespace {

// A raw string, printed exactly as it stands: line breaks and indentation are part of the output.
// The text starts right after the opening parenthesis so that no blank line comes first.
constexpr std::string_view kUsage = R"(usage: telvoro-agent <command> [options]

commands:
  run        run in the foreground (logs to stderr)
  service    run under the service manager (Linux: systemd notify + watchdog;
             macOS: LaunchDaemon com.telvoro.agent, log file from TELVORO_AGENT_LOG_FILE)
  status     print status.json
  monitor    print CPU / RAM / disk / net / top processes + the last 24 h
             (--json: one line; the app runs it over SSH)
  version    print the version
  fetch-vipd --channel <c>
             put the tel-vipd of <c>'s signed release (static musl, TQ-1145)
             where the agent's supervisor takes it (<state dir>/vipd/tel-vipd),
             and its Varnet client helper beside it (vipd/telvoro-vip, TQ-1199)
             and Lumo Link's tel-link (vipd/tel-link, TQ-1267)
  update-swap --exe <path>
             (internal) Windows rename-on-restart helper of the self-update
  update-ready [--wait] [--max <seconds>] [--force] [--request-restart]
             may the agent be restarted now? Never while the device is live
             (a Lumo-in client on tel-vipd, an Vezoraz session, SSH through
             Varnet): exit 0 = idle >= 2 min (or --force), and the next agent
             stop hands tel-vipd over to the next run (same pid); exit 4 =
             live. --wait polls up to --max (default 1800 s);
             --request-restart: still live -> the running agent restarts
             itself at its next idle moment
  verify --manifest <file> --sig <file> [--channel <c>] [--target <triple>] [--file <binary>]
             check a downloaded release with the compiled-in release keys
             (signature, shape, channel, target; with --file its sha256 + size);
             prints 'ok <version> <target> <url>' (installer, TQ-1136)
  report --kind version|bad --detail <text> [--channel <c>]
             send one signed device_self agent_report (installer / cut)
  migrate --from-java --check
             the cut's kill switch: exit 0 = rollout open, 3 = paused or no answer
  migrate --from-java --delete-self-ssh-key [--authorized-keys <file>]...
             owner decision 9: delete sshcerts/UserCert.* and their
             authorized_keys lines; prints a JSON line
  service-install --home <dir> [--user <account>] [--exe <path>]
             Windows: register (or update) the service TelvoroAgent -
             LocalSystem, automatic (delayed) start, recovery = restart
  service-uninstall
             Windows: stop and remove the service TelvoroAgent
  lumo-out-enable | lumo-out-disable
             Linux, as root (TQ-1199): allow / forbid MCP Lumo outs from this
             server - a systemd drop-in that lets the Varnet helper (and only
             it) create its tun interface; restart the agent afterwards
  host-switch [--shell on|off] [--member-processes on|off]
             Windows: set / print this device's switches for its shell and
             monitor on 1177 (shell is off by default; an administrator turns
             it on; member-processes off = only the owner / admins see the
             monitor's process list). Files follow the device access alone
  public-key --key <file>
             print the SPKI PEM of a device key (the Windows installer's pairing)
  devicelumo run | enrol | status | unregister
             Device Lumo (Linux): this machine as a Lumo-out client of a company,
             its own service telvoro-devicelumo (`telvoro-agent devicelumo help`)

  automation-serve --token-file <file> [--port 1179] [--home <dir>] [--state-dir <dir>]
             (internal, TQ-1369) Automation v2 for the Mac Ruzur Azad helper:
             the automation API + scheduler for the current user on
             127.0.0.1 only, every request with the helper's token (file 0600)
  desktop-host [--port 1177] [--bind 0.0.0.0] [--home <dir>] [--no-login-item]
             (TQ-1405) the Mac Telvoro Ruzur Azad: Vezoraz Lumo + automations
             on 1177 for the current user, admitted as the App Store app's
             account says (identity push) - no bridge, no Varnet, no update.
             Also what the Ruzur Azad bundle runs when it is opened

shared sessions (dev/docs/agenticlumo/SHARED_SESSIONS.md; Linux + macOS):
  session-hold      (internal) hold one CLI session: spec JSON on stdin,
                    hid + socket on stdout, then runs on detached
  sessions          list the held sessions in ~/.telvoro/sessions
  attach <id>       attach this terminal (detach: ctrl-\ then d)
  end <id>          end a held session

options (run, service, status, monitor, fetch-vipd, report, migrate, update-ready, host-switch):
  --home <dir>          the install user's home (default: HOME / USERPROFILE)
  --state-dir <dir>     where status.json and the lock live
  --properties <file>   telvoro.properties (default: from the install layout)
  --user <account>      Windows: whose files / shell the agent serves on 1177
                        (default: the user signed in at the console)
)";

// Must match the names in parse_common_options. A name found only here would be collected and then
// refused as unknown; one found only there would stay among the command's own words when the list
// is split.
constexpr std::array<std::string_view, 5> kCommonOptionNames = {
    "--home", "--state-dir", "--properties", "--telbon-root", "--user"};

bool is_common_option(std::string_view arg) {
    // Only the exact word matches, so "--home=/srv" is not taken for a common option.
    return std::ranges::find(kCommonOptionNames, arg) != kCommonOptionNames.end();
}

// The commands whose own options mix freely with the common ones.
bool splits_common_options(std::string_view command) {
    return command == "report" || command == "migrate" || command == "update-ready" ||
           command == "host-switch" || command == "service-install";
}

// Keeps the order within each list. For "--kind bad --home /srv --detail x" the common list is
// "--home /srv" and the command's own list is "--kind bad --detail x".
Result<CommandArguments> split_common_options(const ArgList& args) {
    ArgList common;
    ArgList own;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!is_common_option(*it)) {
            // Own words are copied one at a time without pairing names and values; checking them
            // is left to the command.
            own.push_back(*it);
            continue;
        }
        // Bound to the word itself, not to the iterator, because next_option_value moves the
        // iterator on to the value while the name is still needed for the push below.
        const std::string& option = *it;
        auto value = next_option_value(it, args.end(), option);
        if (!value) return std::unexpected(value.error());
        common.push_back(option);
        common.push_back(std::move(*value));
    }
    // The collected list holds complete name and value pairs by now, so this step fills the fields
    // from them.
    auto parsed = parse_common_options(common);
    if (!parsed) return std::unexpected(parsed.error());
    return CommandArguments{std::move(*parsed), std::move(own)};
}

// The arguments that `keep` accepts are parsed as common options; the command
// still sees every argument.
template <class Keep>
Result<CommandArguments> common_options_except(const ArgList& args, Keep keep) {
    ArgList common;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // keep receives the position rather than the word, since fetch-vipd has to leave out a
        // value that it can recognise only by where it stands.
        if (keep(i)) common.push_back(args[i]);
    }
    auto parsed = parse_common_options(common);
    if (!parsed) return std::unexpected(parsed.error());
    return CommandArguments{std::move(*parsed), args};
}

}  // namespace

// The view points at a constant with static lifetime, so it may be kept for as long as the program
// runs.
std::string_view usage_text() { return kUsage; }

// On success the iterator rests on the value, and the caller's loop increment then steps to the
// next name. On failure it has not moved. Any following word counts as the value, even one that
// begins with dashes: "--home --user" gives "--user" as the home.
Result<std::string> next_option_value(ArgIter& it, ArgIter end, std::string_view option) {
    if (it == end || std::next(it) == end) return fail(fmt::format("{} needs a value", option));
    ++it;
    return *it;
}

std::optional<std::string> last_option_value(std::span<const std::string> args,
                                             std::string_view option) {
    // Searches from the back, so the last occurrence wins: "--channel a --channel b" gives "b".
    auto last = std::ranges::find(args.rbegin(), args.rend(), option);
    // The first test means the option is absent. The second means it is the very last word and has
    // no value; the result is then empty even if an earlier occurrence had one.
    if (last == args.rend() || last == args.rbegin()) return std::nullopt;
    // One step back in reverse order is one step forward in the list, which is the word after the
    // option name.
    return *std::prev(last);
}

// Every word must be a known name followed by its value; the first one that is not ends the parse
// with an error. A repeated option overwrites the earlier value, and options not given stay unset,
// as they all do for an empty list.
Result<CommonOptions> parse_common_options(std::span<const std::string> args) {
    // Copied into an ArgList because next_option_value walks that list's iterators, not those of a
    // span.
    const ArgList list(args.begin(), args.end());
    CommonOptions options;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Points at the member to fill, so that reading and storing the value is written once for
        // all names.
        std::optional<std::string>* field = nullptr;
        if (*it == "--home") field = &options.home;
        else if (*it == "--state-dir") field = &options.state_dir;
        else if (*it == "--properties") field = &options.properties;
        else if (*it == "--telbon-root") field = &options.telbon_root;
        else if (*it == "--user") field = &options.user;
        else return fail(fmt::format("unknown option {}", *it));
        // Taken before the iterator moves, so an error about a missing value names the option.
        const std::string& option = *it;
        auto value = next_option_value(it, list.end(), option);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    return options;
}

Result<CommandArguments> command_arguments(std::string_view command, const ArgList& args) {
    if (command == "monitor") {
        // Leaves out --json wherever it stands and however often; any other word must be a common
        // option. The command still finds --json in its full argument list.
        return common_options_except(args, [&](std::size_t i) { return args[i] != "--json"; });
    }
    if (command == "fetch-vipd") {
        // Only the first --channel and its value belong to the command.
        const auto first = std::ranges::find(args, "--channel");
        // For "--home /srv --channel beta" this is 2, so words 2 and 3 are left out and "--home
        // /srv" is parsed. Without --channel it equals the size of the list and no position
        // matches. A second --channel is not left out and fails as an unknown option.
        const auto at = static_cast<std::size_t>(first - args.begin());
        return common_options_except(args, [&](std::size_t i) { return i != at && i != at + 1; });
    }
    if (splits_common_options(command)) return split_common_options(args);
    // These commands have no options of their own, so any word that is not a common option or its
    // value is an error.
    if (command == "run" || command == "service" || command == "status") {
        auto parsed = parse_common_options(args);
        if (!parsed) return std::unexpected(parsed.error());
        return CommandArguments{std::move(*parsed), args};
    }
    // The remaining commands read their words themselves and get unset common options. An unknown
    // command also passes through here without an error and is refused afterwards, when agent_main
    // finds that run_command has no exit code for it.
    return CommandArguments{CommonOptions{}, args};
}

// True for an empty list as well, so agent_main also asks whether it runs inside an app bundle
// before it starts the desktop host. macOS may add a process serial number such as "-psn_0_12345"
// when it opens a bundle, hence the match on the prefix alone.
bool only_bundle_launch_arguments(std::span<const std::string> args) {
    return std::ranges::all_of(args, [](const std::string& arg) {
        return arg == "--autostarted" || arg.starts_with("-psn_");
    });
}

}  // namespace telvoro
