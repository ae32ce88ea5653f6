/*
 * Finds which discovered sessions run in a terminal by tying live processes to them. A scan reads
 * the process table, from /proc or else through ps and lsof, and KeptCommand cuts command lines
 * down to the words the later steps need. classify_cli_processes then drops the processes of the
 * agent's own sessions and those started below another tool process, and
 * match_cli_processes_to_sessions ties the rest to sessions, first by an id on the command line,
 * then by folder. find_running_discovered_sessions hands on an unreadable table as none, so it is
 * not taken for an empty one.
 */
#include "sessions/discovered/process_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/files.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/proc_files.h"
#include "platform/programs.h"
#include "platform/signals.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProgramLimit{10};
// Bounds the walk from a process up its parents. The table is read entry by entry while processes
// come and go, so its parent links could form a loop.
constexpr int kMaxParentSteps = 64;
// What is read of a command line: a prompt of the largest word a program can
// be given, and the flags after it.
constexpr std::size_t kCommandLineRead = 256 * 1024;
// No word the scan looks for is longer than a path.
constexpr std::size_t kWordCap = 4096;
// What is kept of one command line: the program and the two words after it,
// the fork flag, and pairs of an id flag and its value.
constexpr std::size_t kKeptWords = 16;
constexpr std::size_t kKeptBytes = 8 * 1024;
// What the whole table may hold; a larger one is not read.
constexpr std::size_t kTableHeld = 16u << 20;
constexpr std::string_view kForkFlag = "--fork-session";

platform::ProgramOptions limited() {
    platform::ProgramOptions options;
    options.limit = kProgramLimit;
    return options;
}

// The whole text has to be digits: "12a", "-3", an empty text and a number above 32 bits give
// none. The /proc scan relies on this to pass over entries that are not processes.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> split_white(std::string_view text) {
    const auto words = split_ascii_white_space(text);
    return {words.begin(), words.end()};
}

bool is_agent_exe(std::string_view exe) { return last_component(exe) == "telvoro-agent"; }

bool is_id_flag(std::string_view word) { return word == "--resume" || word == "-r" || word == "--session-id"; }

// What the scan needs of a command line, kept as its words go by, so that a
// line of any length or number of words costs what is kept: the program and
// the two words after it (which tool runs, and whether as one of its helper
// processes), the fork flag once, each id flag with the word after it (in
// their order, so each flag is still followed by its value), and whether it
// is a session holder. A word past what one line may keep is kept empty,
// which names no tool and no session.
class KeptCommand {
public:
    // Sorts a word by its place and by the word before it, so words have to come in command line
    // order, one call for each. `whole` is false for a word that was cut short; such a word can
    // match no flag and is kept, if at all, as an empty one.
    void add(std::string_view word, bool whole) {
        // The two holder marks are looked for before anything is dropped, so they are found even
        // in words that are not kept.
        if (whole && word.ends_with("telvoro-agent")) agent_ = true;
        if (whole && word == "session-hold") hold_ = true;
        const bool leading = seen_++ < 3;
        const bool value = after_flag_;
        // An id flag is taken only while there is room for its value too: with 14 words kept the
        // pair fills the 16 places, with 15 the flag is left out. A flag without its value would
        // otherwise be paired with a later word.
        const bool flag = whole && is_id_flag(word) && args_.size() + 2 <= kKeptWords;
        const bool fork = whole && word == kForkFlag && !fork_;
        after_flag_ = flag;
        if (!leading && !value && !flag && !fork) return;
        // The fork flag may go one past the limit, because without it explicit_claude_ids would
        // read a forked session's --resume id as the session that runs.
        if (!fork && args_.size() >= kKeptWords) return;
        fork_ = fork_ || fork;
        // The word is emptied but its place stays, so the words after it keep their positions and
        // a flag is not paired with the wrong value.
        if (!whole || bytes_ + word.size() > kKeptBytes) word = {};
        args_.push_back(utf8_lossy(word));
        // Counts the converted text, which can be longer than the word read when invalid bytes are
        // replaced.
        bytes_ += args_.back().size();
    }

    [[nodiscard]] bool holder(std::string_view exe) const { return hold_ && (agent_ || is_agent_exe(exe)); }
    // What the words kept hold beyond the process's own entry.
    [[nodiscard]] std::size_t bytes() const { return bytes_ + args_.size() * sizeof(std::string); }
    // Gives away the words but leaves the holder marks, so holder() still answers afterwards,
    // while bytes() has to be asked before.
    std::vector<std::string> take() { return std::move(args_); }

private:
    std::vector<std::string> args_;
    std::size_t seen_ = 0;
    std::size_t bytes_ = 0;
    bool after_flag_ = false;
    bool fork_ = false;
    bool agent_ = false;
    bool hold_ = false;
};

// The scans set `holder` from the full command line, and that answer is final when true. Otherwise
// the kept words and the executable are judged, which also serves a CliProcess whose flag was not
// filled in.
bool is_session_holder(const CliProcess& process) {
    if (process.holder) return true;
    const bool agent = is_agent_exe(process.exe) ||
                       std::any_of(process.args.begin(), process.args.end(),
                                   [](const std::string& arg) { return arg.ends_with("telvoro-agent"); });
    return agent && std::find(process.args.begin(), process.args.end(), "session-hold") != process.args.end();
}

// Makes the folder of a process and that of a session comparable as text: "/home/a/" becomes
// "/home/a", while "/" alone stays. Links are not resolved.
std::string normalise_folder(std::string_view folder) {
    std::string text(trim(folder));
    if (text.size() >= 2 && text.back() == '/') text.pop_back();
    return text;
}

// The claude session ids a process names on its command line.
std::vector<std::string> explicit_claude_ids(const std::vector<std::string>& args) {
    // With the fork flag the resumed id names the session copied from, not the one now running, so
    // --resume and -r are ignored; --session-id still counts.
    const bool fork = std::find(args.begin(), args.end(), "--fork-session") != args.end();
    std::vector<std::string> ids;
    for (std::size_t n = 0; n + 1 < args.size(); ++n) {
        const bool resume = (args[n] == "--resume" || args[n] == "-r") && !fork;
        if (!resume && args[n] != "--session-id") continue;
        const std::string& value = args[n + 1];
        // A flag may stand without a value, and the next word is then another flag, not an id.
        if (value.starts_with("-")) continue;
        // The value may be a path to the transcript: "/x/abc.jsonl" gives "abc".
        std::string id(last_component(value));
        if (id.ends_with(".jsonl")) id.resize(id.size() - 6);
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace

std::optional<std::vector<CliProcess>> scan_proc_table(const fs::path& proc_root) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec) return std::nullopt;
    std::vector<CliProcess> processes;
    std::size_t held = 0;  // by the tool processes' words and links
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Any account may start processes by the thousand: a stop or the
        // end of the caller's work ends the scan with the table unread.
        if (work_stop_requested()) return std::nullopt;
        const auto pid = parse_u32(it->path().filename().string());
        if (!pid) continue;
        const fs::path dir = it->path();
        KeptCommand words;
        // Words go straight into `words` as they are read, so a huge command line is not held
        // whole. A process whose words cannot be read is left out of the table.
        if (!platform::read_process_command_words(dir, kCommandLineRead, kWordCap,
                                                  [&words](std::string_view word, bool whole) { words.add(word, whole); })) {
            continue;
        }
        // Asked before take(), which empties the list this sum is made from.
        const std::size_t kept = words.bytes();
        CliProcess process;
        process.pid = *pid;
        process.args = words.take();
        const auto state = platform::read_process_state(dir);
        if (process.args.empty() || !state) continue;  // kernel threads and processes that just ended
        process.ppid = state->parent;
        process.exe = platform::read_process_link(dir, "exe").value_or("");
        process.holder = words.holder(process.exe);
        // Without a status both users stay none, and processes_owned_by then leaves the process
        // out.
        if (const auto status = platform::read_process_status(dir)) {
            process.uid = status->uid;
            process.euid = status->euid;
        }
        if (classify_cli_command(process.args)) {
            process.cwd = platform::read_process_link(dir, "cwd").value_or("");
            held += kept + process.exe.size() + process.cwd.size();
        } else {
            // Of every other process only its parent, owner and whether it
            // holds a session count.
            process.args = {};
            process.exe = {};
        }
        processes.push_back(std::move(process));
        // Counts the slots the vector has reserved, not just those in use, since growth takes the
        // memory ahead. Over the limit the result is none rather than a partial table, from which
        // a running session could seem stopped.
        if (held + processes.capacity() * sizeof(CliProcess) > kTableHeld) return std::nullopt;
    }
    return processes;
}

// An executable path may hold spaces that a plain split would break: "/opt/my app/x run" with the
// executable "/opt/my app/x" gives two words. The next character must be white space or the end,
// so "/bin/node" does not match "/bin/nodejs".
std::vector<std::string> split_command(std::string_view command, std::string_view exe) {
    if (!exe.empty() && command.starts_with(exe) &&
        (command.size() == exe.size() || is_ascii_space(command[exe.size()]))) {
        std::vector<std::string> args{std::string(exe)};
        auto rest = split_white(command.substr(exe.size()));
        args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
        return args;
    }
    return split_white(command);
}

std::vector<CliProcess> parse_ps_output(std::string_view output) {
    std::vector<CliProcess> processes;
    const std::string text = utf8_lossy(output);
    for (std::string_view line : split(text, '\n')) {
        std::size_t pos = 0;
        // Each call moves `pos` past one field, so the pid must be asked for before the parent,
        // and the command text starts where the second call stopped. A line that has run out gives
        // an empty field, which parse_u32 refuses.
        auto field = [&]() {
            while (pos < line.size() && is_ascii_space(line[pos])) ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && !is_ascii_space(line[pos])) ++pos;
            return line.substr(start, pos - start);
        };
        const auto pid = parse_u32(field());
        const auto ppid = parse_u32(field());
        if (!pid || !ppid) continue;
        KeptCommand words;
        // ps joins the arguments with spaces, so an argument that holds spaces arrives here as
        // several words.
        for (std::string_view rest = trim(line.substr(pos)); !rest.empty();) {
            const auto word = rest.substr(0, std::find_if(rest.begin(), rest.end(), is_ascii_space) - rest.begin());
            words.add(word, word.size() <= kWordCap);
            rest = trim(rest.substr(word.size()));
        }
        CliProcess process;
        process.pid = *pid;
        process.ppid = *ppid;
        process.args = words.take();
        process.holder = words.holder("");
        if (!process.args.empty()) processes.push_back(std::move(process));
    }
    return processes;
}

std::map<std::uint32_t, std::string> parse_lsof_cwd(std::string_view output) {
    std::map<std::uint32_t, std::string> folders;
    std::optional<std::uint32_t> current;
    for (const std::string_view line : split(output, '\n')) {
        // A "p" line sets the process for the "n" lines after it: "p42" then "n/home/a" gives 42
        // the folder /home/a. A pid that cannot be parsed clears it, so the following folder is
        // not given to the process before.
        if (line.starts_with("p")) current = parse_u32(trim(line.substr(1)));
        else if (line.starts_with("n") && current) folders[*current] = std::string(trim(line.substr(1)));
    }
    return folders;
}

std::optional<std::vector<CliProcess>> scan_with_ps() {
    // The "=" after a column name leaves its heading empty, so the output has no header line.
    const auto ps = platform::run_named_program("ps", {"-axo", "pid=,ppid=,command="}, limited());
    if (!ps || ps->timed_out || !ps->status.success()) return std::nullopt;
    std::vector<CliProcess> processes = parse_ps_output(ps->out);
    std::string pids;
    for (const auto& process : processes) {
        if (!classify_cli_command(process.args)) continue;
        if (!pids.empty()) pids += ",";
        pids += std::to_string(process.pid);
    }
    if (pids.empty()) return processes;
    // "-a" joins the conditions; without it lsof would list what meets either of them. Its exit
    // status is not examined, because lsof also reports failure when one of the listed processes
    // has ended, and the folders it did print are still used.
    const auto lsof = platform::run_named_program("lsof", {"-a", "-p", pids, "-d", "cwd", "-Fn"}, limited());
    if (!lsof) return processes;
    const auto folders = parse_lsof_cwd(lsof->out);
    for (auto& process : processes) {
        if (!classify_cli_command(process.args)) continue;
        if (const auto it = folders.find(process.pid); it != folders.end()) process.cwd = it->second;
    }
    return processes;
}

std::optional<std::vector<CliProcess>> scan_cli_processes() {
    std::error_code ec;
    if (fs::is_directory("/proc/self", ec)) return scan_proc_table("/proc");
    return scan_with_ps();
}

std::set<std::uint32_t> held_process_ids(SessionRegistry& registry) {
    std::vector<HeldSessionRef> sessions;
    {
        // The lock covers just the copy of the list; whether a session runs is asked after it is
        // released.
        std::lock_guard lock(registry.list_lock);
        sessions = registry.sessions;
    }
    std::set<std::uint32_t> pids;
    for (const auto& session : sessions) {
        if (!session_is_running(*session)) continue;
        for (const std::uint32_t pid : {session->holder_pid, session->child_pid}) {
            if (pid > 1) pids.insert(pid);
        }
    }
    return pids;
}

// Looks at no more than the first three words, which is why KeptCommand keeps those whatever they
// are. A script run by node or bun is judged by the script: "node /x/claude-code/cli.js -r id" is
// claude with its own words from index 2.
std::optional<AiCli> classify_cli_command(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    std::string_view tool = last_component(args[0]);
    std::size_t own = 1;
    if (tool == "node" || tool == "bun") {
        if (args.size() < 2) return std::nullopt;
        tool = args[1].ends_with("claude-code/cli.js") ? std::string_view("claude") : last_component(args[1]);
        own = 2;
    }
    const auto cli = parse_ai_cli(tool);
    // A tool started without further words is counted as it stands, as there is no subcommand to
    // rule it out.
    if (!cli || own >= args.size()) return cli;
    const std::string& first = args[own];
    for (const char* aux : {"daemon", "bg-pty-host", "bg-spare", "--bg-pty-host", "--bg-spare", "mcp"}) {
        if (first == aux) return std::nullopt;
    }
    // These words rule out codex alone: "codex exec" gives none, while "claude exec" still counts
    // as claude.
    if (*cli == AiCli::Codex) {
        for (const char* aux : {"exec", "login", "logout", "mcp", "proto", "app-server"}) {
            if (first == aux) return std::nullopt;
        }
    }
    return cli;
}

// Takes two passes, because a parent may stand later in the table than its child: the first fills
// the maps, the second walks them. Of a claude process 20 and a claude child 30 below it, even
// with a shell between them, 20 alone is counted.
std::vector<CountedProcess> classify_cli_processes(const std::vector<CliProcess>& processes,
                                                   const std::set<std::uint32_t>& held) {
    std::set<std::uint32_t> excluded = held;
    std::map<std::uint32_t, std::uint32_t> parents;
    std::map<std::uint32_t, AiCli> recognised;
    for (const auto& process : processes) {
        if (is_session_holder(process)) excluded.insert(process.pid);
        parents[process.pid] = process.ppid;
        if (auto tool = classify_cli_command(process.args)) recognised[process.pid] = *tool;
    }
    std::vector<CountedProcess> counted;
    for (const auto& process : processes) {
        const auto tool = recognised.find(process.pid);
        if (tool == recognised.end() || is_agent_exe(process.exe) || excluded.contains(process.pid)) continue;
        bool inner = false;
        std::uint32_t pid = process.pid;
        for (int step = 0; step < kMaxParentSteps; ++step) {
            const auto parent = parents.find(pid);
            // The walk ends at a parent missing from the table, at pid 0 or 1, and at a process
            // listed as its own parent.
            if (parent == parents.end() || parent->second < 2 || parent->second == pid) break;
            pid = parent->second;
            if (excluded.contains(pid) || recognised.contains(pid)) {
                inner = true;
                break;
            }
        }
        if (!inner) counted.push_back({process, tool->second});
    }
    return counted;
}

// A process that names a known session is tied to it. The others are counted by tool and folder,
// and each count is spent on that many of the newest sessions there: two unnamed claude processes
// in a folder with three sessions mark the newer two.
std::set<std::string> match_cli_processes_to_sessions(const std::vector<DiscoveredSession>& sessions,
                                                      const std::vector<CountedProcess>& processes) {
    std::set<std::string> keys;
    for (const auto& session : sessions) keys.insert(session.key);
    std::set<std::string> running;
    std::map<std::pair<AiCli, std::string>, int> folders;
    for (const auto& [process, tool] : processes) {
        if (tool == AiCli::Claude) {
            bool named = false;
            for (const auto& id : explicit_claude_ids(process.args)) {
                if (keys.contains(id)) {
                    running.insert(id);
                    named = true;
                }
            }
            // A process tied by name must not claim a second session by its folder. One whose ids
            // match no known session falls through to the folder.
            if (named) continue;
        }
        if (!process.cwd.empty()) ++folders[{tool, normalise_folder(process.cwd)}];
    }
    std::vector<DiscoveredSession> ordered = sessions;
    sort_newest_first(ordered);
    for (const auto& session : ordered) {
        // A session already named does not use up a place, which goes to the next newest in that
        // folder.
        if (running.contains(session.key)) continue;
        const auto slot = folders.find({session.cli, normalise_folder(session.cwd)});
        if (slot == folders.end() || slot->second <= 0) continue;
        running.insert(session.key);
        --slot->second;
    }
    return running;
}

std::optional<std::set<std::string>> find_running_discovered_sessions(SessionRegistry& registry,
                                                                      const std::vector<DiscoveredSession>& sessions) {
    const auto processes = scan_cli_processes();
    if (!processes) return std::nullopt;
    // Asked after the table is read, so processes of a session the agent registers in between are
    // still left out.
    const auto held = held_process_ids(registry);
    return match_cli_processes_to_sessions(sessions, classify_cli_processes(*processes, held));
}

bool discovered_claude_session_runs(SessionRegistry& registry, const std::filesystem::path& home,
                                    const std::filesystem::path& file, std::string_view id, const ShownFiles& shown) {
    const auto own = read_claude_session_file(file, shown);
    if (!own || own->sessionId != id) return false;
    const auto processes = scan_cli_processes();
    if (!processes) return false;
    const auto counted = classify_cli_processes(*processes, held_process_ids(registry));
    // A process claims a session it names or, by its folder, the newest one
    // there not named: none that could claim this one even were it the only
    // session means none does, and no other file need be read.
    if (!match_cli_processes_to_sessions({*own}, counted).contains(own->key)) return false;
    // The full list is needed now, since a newer session in the same folder may take the place
    // this one could claim alone.
    const auto sessions = discover_claude_sessions(home, kLookupLimit, shown);
    const bool listed = std::any_of(sessions.begin(), sessions.end(),
                                    [&](const DiscoveredSession& session) { return session.sessionId == id; });
    return listed && match_cli_processes_to_sessions(sessions, counted).contains(own->key);
}

// An unknown user is unequal to any owner, so the process is dropped. A table from ps carries no
// users and leaves nothing here.
std::vector<CliProcess> processes_owned_by(std::vector<CliProcess> processes, std::uint32_t owner) {
    std::erase_if(processes, [owner](const CliProcess& process) { return process.uid != owner || process.euid != owner; });
    return processes;
}

bool process_alive(std::uint32_t pid) {
    return pid >= 2 && platform::process_alive(static_cast<int>(pid));
}

bool send_signal(std::uint32_t pid, int signal_number) {
    // To kill(), pid 0 means the caller's whole process group, and pid 1 is the system's first
    // process.
    if (pid < 2) return false;
    return platform::send_signal(static_cast<pid_t>(pid), signal_number).has_value();
}

std::int64_t file_age_secs(const fs::path& file) {
    const auto stamp = file_mtime_secs(file);
    if (!stamp) return -1;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now < stamp->mtime ? -1 : now - stamp->mtime;
}

std::string process_terminal(std::uint32_t pid, const fs::path& proc_root) {
    const fs::path dir = platform::process_folder(static_cast<pid_t>(pid), proc_root);
    if (const auto state = platform::read_process_state(dir)) {
        if (state->terminal == 0) return "";
        // The standard streams usually still point at the terminal.
        for (const char* fd : {"fd/0", "fd/1", "fd/2"}) {
            const auto target = platform::read_process_link(dir, fd);
            struct stat info {};
            // A stream may point at another device such as /dev/null, so the device number must
            // equal that of the process's terminal. "/dev/pts/3" is then returned as "pts/3".
            if (target && target->starts_with("/dev/") && ::stat(target->c_str(), &info) == 0 &&
                S_ISCHR(info.st_mode) && static_cast<std::int64_t>(info.st_rdev) == state->terminal) {
                return target->substr(5);
            }
        }
    }
    // Reached when the process state cannot be read or no standard stream leads to the terminal,
    // as when all three are redirected.
    const auto ps = platform::run_named_program("ps", {"-o", "tty=", "-p", std::to_string(pid)}, limited());
    if (!ps || ps->timed_out || !ps->status.success()) return "";
    return std::string(trim(ps->out));
}

}  // namespace telvoro
