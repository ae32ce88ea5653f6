// Which AI tool processes count, which sessions they run, the process table
// read from a proc fixture tree and through ps and lsof, and whose processes
// a takeover may reach.

#include "sessions/discovered/process_scan.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/stop_flag.h"
#include "base/text.h"
#include "fakes/temp_dir.h"
#include "platform/proc_files.h"
#include "platform/programs.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

// Checks process classification, session matching and the takeover filter on hand-built tables,
// then the scans that produce such tables from real input. The builders below make processes and
// sessions in memory; classification picks the tool processes to count, and matching turns those
// into the keys of running sessions. The later tests write a proc-like folder tree or small shell
// scripts in place of ps and lsof, scan them, and in one case pass the result through the same two
// steps. The program paths set for ps and lsof outlive the call that sets them, so they go in
// before a scan and are reset after it.
CliProcess proc(std::uint32_t pid, std::uint32_t ppid, std::vector<std::string> args, std::string cwd = "",
                std::string exe = "") {
    CliProcess made;
    made.pid = pid;
    made.ppid = ppid;
    made.args = std::move(args);
    made.cwd = std::move(cwd);
    made.exe = std::move(exe);
    return made;
}

DiscoveredSession session(AiCli cli, std::string key, std::string cwd, std::int64_t last) {
    DiscoveredSession made;
    // Copies the key before the next line moves it away; in the other order sessionId would take a
    // moved-from string.
    made.sessionId = key;
    made.key = std::move(key);
    made.cwd = std::move(cwd);
    made.lastActive = last;
    made.cli = cli;
    return made;
}

// Keeps the order of the counted processes, so comparing with a vector checks their order as well
// as which ones were kept.
std::vector<std::uint32_t> pids(const std::vector<CountedProcess>& counted) {
    std::vector<std::uint32_t> out;
    for (const auto& c : counted) out.push_back(c.process.pid);
    return out;
}

// Each case pairs an argument list with the tool it counts as, nullopt meaning it does not count.
// The program is told by the last part of its path, case-sensitively. Behind node or bun the
// script decides, so a bare "node" is nothing, while "claude" after vim is just an argument.
// Excluded subcommands belong to a tool: "exec" rules out codex but not gemini.
TEST(Classify, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::optional<AiCli> tool;
    };
    for (const Case& c : std::vector<Case>{
             {{"/usr/local/bin/claude"}, AiCli::Claude},
             {{"claude", "--resume", "x"}, AiCli::Claude},
             {{"node", "/opt/lib/node_modules/@x/claude-code/cli.js", "-c"}, AiCli::Claude},
             {{"/usr/bin/bun", "/home/a/.bun/bin/gemini"}, AiCli::Gemini},
             {{"node"}, std::nullopt},
             {{"codex", "exec", "task"}, std::nullopt},
             {{"codex", "app-server"}, std::nullopt},
             {{"codex", "resume", "id"}, AiCli::Codex},
             {{"claude", "mcp", "serve"}, std::nullopt},
             {{"claude", "--bg-pty-host"}, std::nullopt},
             {{"gemini", "exec"}, AiCli::Gemini},
             {{"Claude"}, std::nullopt},
             {{"vim", "claude"}, std::nullopt}}) {
        // The failure message reads the first argument, so a case must never have an empty
        // argument list.
        EXPECT_EQ(classify_cli_command(c.args), c.tool) << c.args.front();
    }
}

TEST(Classify, OnlyTheOutermostToolOutsideHeldSessionsCounts) {
    // Each row tries one way the walk up the parents can end. Process 11 goes to bash (10) and
    // then to pid 1, which is not in the table, so it counts. Process 12 meets claude (11) and
    // process 21 meets the holder (20), so both drop out. Process 50 is its own parent, and a walk
    // without a check for that would never finish.
    const std::vector<CliProcess> table = {
        proc(10, 1, {"/bin/bash"}),
        proc(11, 10, {"claude"}, "/w"),                                   // a terminal claude: counts
        proc(12, 11, {"node", "x/claude-code/cli.js"}),                   // inside another tool
        proc(20, 1, {"/opt/telvoro-agent", "session-hold"}),              // a holder
        proc(21, 20, {"codex"}),                                          // under the holder
        proc(30, 1, {"x", "session-hold"}, "", "/usr/bin/telvoro-agent"),  // a holder known by its executable
        proc(31, 30, {"gemini"}),
        proc(40, 1, {"gemini"}),  // a held session's own child
        proc(50, 50, {"codex"}),  // its own parent ends the walk
        proc(60, 999, {"claude", "-p"}, "", "/x/telvoro-agent")};  // the agent itself
    // The set {40} names the held child, which is dropped for being in it although its parent
    // chain shows no holder.
    EXPECT_EQ(pids(classify_cli_processes(table, {40})), (std::vector<std::uint32_t>{11, 50}));
}

TEST(Match, ExplicitIdsFirstThenTheNewestSessionsOfEachFolder) {
    // The folder "/w/" of the middle session must compare equal to "/w". The codex session is the
    // most recent in that folder, so a match that ignored the tool would pick it for a claude
    // process.
    const std::vector<DiscoveredSession> sessions = {
        session(AiCli::Claude, "newest", "/w", 30), session(AiCli::Claude, "middle", "/w/", 20),
        session(AiCli::Claude, "oldest", "/w", 10), session(AiCli::Codex, "cx", "/w", 40),
        session(AiCli::Gemini, "gm", "/g", 5)};
    // Labels every given process with one tool and skips classification, so these cases test
    // matching alone.
    const auto run = [&](std::vector<CliProcess> processes, AiCli tool = AiCli::Claude) {
        std::vector<CountedProcess> counted;
        for (auto& p : processes) counted.push_back({std::move(p), tool});
        return match_cli_processes_to_sessions(sessions, counted);
    };
    using Keys = std::set<std::string>;
    EXPECT_EQ(run({proc(1, 0, {"claude", "--resume", "oldest"}, "/w")}), Keys{"oldest"});
    // An id may come as a path: "/p/oldest.jsonl" is cut down to "oldest". No folder is needed
    // when the id is known.
    EXPECT_EQ(run({proc(1, 0, {"claude", "-r", "/p/oldest.jsonl"}, "")}), Keys{"oldest"});
    EXPECT_EQ(run({proc(1, 0, {"claude", "--session-id", "middle"}, "")}), Keys{"middle"});
    // With --fork-session the named id is not the session being run, so the process falls back to
    // its folder and takes the newest session there.
    EXPECT_EQ(run({proc(1, 0, {"claude", "--resume", "oldest", "--fork-session"}, "/w")}), Keys{"newest"});
    // Two processes without an id in one folder take its two newest sessions, with activity 30 and
    // 20, not the same one twice. The trailing slash and the leading space in their folders are
    // ignored.
    EXPECT_EQ(run({proc(1, 0, {"claude"}, "/w/"), proc(2, 0, {"claude"}, " /w")}), (Keys{"newest", "middle"}));
    EXPECT_EQ(run({proc(1, 0, {"claude", "--resume", "unknown"}, "")}), Keys{});
    EXPECT_EQ(run({proc(1, 0, {"codex"}, "/w")}, AiCli::Codex), Keys{"cx"});
    // Without a folder (lsof missing) a codex or gemini process marks nothing.
    EXPECT_EQ(run({proc(1, 0, {"gemini"}, "")}, AiCli::Gemini), Keys{});
}

// Both the real and the effective user must be the home's owner. A mix such as 1000/0 is refused,
// as is root, and an unknown user counts as a mismatch rather than a pass.
TEST(Owners, ATakeoverOnlyReachesTheHomeOwnersProcesses) {
    struct Case {
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> euid;
        bool kept;
    };
    constexpr std::uint32_t kOwner = 1000;
    for (const Case& c : std::vector<Case>{{1000, 1000, true},
                                           {1001, 1001, false},
                                           {0, 0, false},
                                           {1000, 0, false},
                                           {0, 1000, false},
                                           {std::nullopt, std::nullopt, false}}) {
        CliProcess p = proc(5, 1, {"claude"});
        p.uid = c.uid;
        p.euid = c.euid;
        EXPECT_EQ(processes_owned_by({p}, kOwner).size(), c.kept ? 1u : 0u)
            << c.uid.value_or(-1) << "/" << c.euid.value_or(-1);
    }
}

TEST(ProcTable, ReadsArgumentsParentsOwnersAndToolFolders) {
    TempDir dir("telvoro-proc");
    const auto add = [&](const std::string& pid, std::string_view cmdline, const std::string& stat,
                         const std::string& status) {
        put(dir / pid / "cmdline", cmdline);
        put(dir / pid / "stat", stat);
        put(dir / pid / "status", status);
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the text after the first NUL; a plain literal would end at "claude". In
    // the stat line the parent is the number after the state letter, here 42.
    add("100", "claude\0--resume\0abc\0"sv, "100 (claude) S 42 100 100 34816 0", "Name:\tclaude\nUid:\t1000\t1000\t1000\t1000\n");
    fs::create_directory_symlink("/tmp", dir / "100" / "cwd");
    // The link's target need not exist. The " (deleted)" ending must be removed from it, so the
    // executable still reads as /usr/bin/claude.
    fs::create_symlink("/usr/bin/claude (deleted)", dir / "100" / "exe");
    // The name holds ") ", so the fields have to be found from its last closing bracket; cutting
    // at the first would take "S" for the parent. The differing ids 0 and 1000 show that real and
    // effective user are not swapped.
    add("200", "/bin/bash\0"sv, "200 (a) b) S 1 200 200 0 0", "Uid:\t0\t1000\t0\t0\n");
    fs::create_directory_symlink("/tmp", dir / "200" / "cwd");
    add("300", ""sv, "300 (kthreadd) S 2 0 0 0 0", "Uid:\t0\t0\t0\t0\n");  // a kernel thread
    // A folder whose name is not a number is no process and must not add a row.
    put(dir / "self" / "cmdline", "x");

    auto table = scan_proc_table(dir.path());
    ASSERT_TRUE(table);
    // Folder entries come in no fixed order, so the rows are sorted before they are read by index.
    std::sort(table->begin(), table->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(table->size(), 2u);
    const CliProcess& claude = (*table)[0];
    EXPECT_EQ(claude.args, (std::vector<std::string>{"claude", "--resume", "abc"}));
    EXPECT_EQ(claude.ppid, 42u);
    EXPECT_EQ(claude.uid, 1000u);
    EXPECT_EQ(claude.euid, 1000u);
    EXPECT_EQ(claude.cwd, "/tmp");
    EXPECT_EQ(claude.exe, "/usr/bin/claude");
    const CliProcess& shell = (*table)[1];
    EXPECT_EQ(shell.ppid, 1u);  // a name with ") " in it
    EXPECT_EQ(shell.uid, 0u);
    EXPECT_EQ(shell.euid, 1000u);
    EXPECT_EQ(shell.cwd, "");  // only tool processes get their folder
    // An unreadable table gives no result, which callers can tell from a table with no processes.
    EXPECT_FALSE(scan_proc_table(dir / "missing"));
}

// Ordinary tool processes beside a holder and other programs, with prompts of
// a few KB and many flags: what the scan keeps of each line names the same
// tool, process and sessions as the whole line does.
TEST(ProcTable, WhatIsKeptOfOrdinaryLinesTellsWhatTheWholeLinesTell) {
    using namespace std::string_literals;
    struct Line {
        std::uint32_t pid;
        std::uint32_t ppid;
        std::string cmdline;
        std::string cwd;
    };
    const std::string prompt(4000, 'p');
    std::string flags;
    for (int n = 0; n < 30; ++n) flags += "--add-dir\0/w/d" + std::to_string(n) + '\0';
    const std::vector<Line> lines = {
        {100, 1, "claude\0-p\0"s + prompt + "\0--resume\0s-resumed\0"s, "/w"},
        {101, 1, "node\0/usr/lib/node_modules/@x/claude-code/cli.js\0--session-id\0s-named\0--verbose\0"s, ""},
        {102, 1, "claude\0--resume\0s-forked\0--fork-session\0"s, "/w"},
        {103, 1, "claude\0"s + flags + "--model\0opus\0-r\0/h/.claude/projects/-w/s-late.jsonl\0"s, "/x"},
        {104, 1, "claude\0"s, "/w/"},
        {105, 1, "gemini\0--prompt-interactive\0"s + prompt + "\xff\0"s, "/g"},
        {106, 1, "/usr/bin/bun\0/home/a/.bun/bin/codex\0resume\0cx\0"s, "/c"},
        {107, 1, "codex\0exec\0"s + prompt, "/c"},
        {108, 1, "bash\0-c\0claude --resume s-newest\0"s, "/w"},
        {120, 1, "/opt/telvoro/telvoro-agent\0session-hold\0"s, "/"},
        {121, 120, "claude\0--resume\0s-held\0"s, "/w"},
        {130, 1, "claude\0mcp\0serve\0"s, "/w"},
    };
    TempDir dir("telvoro-proc-ordinary");
    std::vector<CliProcess> whole;
    for (const Line& line : lines) {
        const fs::path folder = dir / std::to_string(line.pid);
        put(folder / "cmdline", line.cmdline);
        put(folder / "stat", std::to_string(line.pid) + " (p) S " + std::to_string(line.ppid) + " 1 1 0 0");
        put(folder / "status", "Uid:\t1000\t1000\t1000\t1000\n");
        if (!line.cwd.empty()) fs::create_directory_symlink(line.cwd, folder / "cwd");
        std::vector<std::string> args = platform::split_command_line(line.cmdline);
        for (std::string& arg : args) arg = utf8_lossy(arg);
        CliProcess process = proc(line.pid, line.ppid, std::move(args));
        // Mirrors the scan, which fills in the folder for tool processes only; without this the
        // bash row would differ.
        if (classify_cli_command(process.args)) process.cwd = line.cwd;
        process.uid = process.euid = 1000;
        whole.push_back(std::move(process));
    }
    auto table = scan_proc_table(dir.path());
    ASSERT_TRUE(table);
    std::sort(table->begin(), table->end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(table->size(), whole.size());
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(whole[n].pid);
        EXPECT_EQ(classify_cli_command((*table)[n].args), classify_cli_command(whole[n].args));
        // The first argument has to survive unchanged for tool processes; for other programs only
        // the classification and the folder are compared.
        if (classify_cli_command(whole[n].args)) {
            EXPECT_EQ((*table)[n].args.front(), whole[n].args.front());
        }
        EXPECT_EQ((*table)[n].cwd, whole[n].cwd);
    }
    const std::vector<DiscoveredSession> sessions = {
        session(AiCli::Claude, "s-newest", "/w", 90),  session(AiCli::Claude, "s-resumed", "/w", 80),
        session(AiCli::Claude, "s-named", "/n", 70),   session(AiCli::Claude, "s-forked", "/w", 60),
        session(AiCli::Claude, "s-late", "/w", 50),    session(AiCli::Claude, "s-held", "/w", 40),
        session(AiCli::Claude, "s-older", "/w", 30),   session(AiCli::Gemini, "g1", "/g", 20),
        session(AiCli::Codex, "cx", "/c", 10),         session(AiCli::Codex, "cx-older", "/c", 5)};
    const auto counted = classify_cli_processes(*table, {});
    EXPECT_EQ(pids(counted), pids(classify_cli_processes(whole, {})));
    // Missing are 107 (codex exec), 108 (bash, which only mentions claude in an argument), 120
    // (the holder), 121 (under it) and 130 (claude mcp).
    EXPECT_EQ(pids(counted), (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106}));
    const auto running = match_cli_processes_to_sessions(sessions, counted);
    EXPECT_EQ(running, match_cli_processes_to_sessions(sessions, classify_cli_processes(whole, {})));
    // Processes 100, 101, 103 and 106 name their sessions. The fork 102 and the plain 104 both
    // fall back to /w, where s-newest (90) is free, s-resumed (80) is already taken by 100, and
    // s-forked (60) comes next. So s-forked is here through its folder, not through the id in
    // 102's arguments.
    EXPECT_EQ(running, (std::set<std::string>{"s-resumed", "s-named", "s-late", "s-newest", "s-forked", "g1", "cx"}));
}

// Any account may fill the process table: the end of the caller's work ends
// the scan with the table unread.
TEST(ProcTable, AnEndedWorkEndsTheScan) {
    TempDir dir("telvoro-proc-stop");
    put(dir / "100" / "cmdline", "claude");
    put(dir / "100" / "stat", "100 (claude) S 1 100 100 0 0");
    // Shows that the table is readable, so the failure below can only come from the stop request.
    ASSERT_TRUE(scan_proc_table(dir.path()));
    const std::stop_source pool;
    std::stop_source work;
    // The scan takes no stop argument; it learns of the request through this scope, which must be
    // in place when it runs.
    const WorkStopScope scope(pool, work);
    work.request_stop();
    EXPECT_FALSE(scan_proc_table(dir.path()));
}

TEST(PsAndLsof, OutputsAreReadAsThePartsName) {
    // Only pids 10 and 13 survive: the heading has no number, 11 has no command and 12 has no
    // numeric parent.
    const auto table = parse_ps_output("  PID junk\n  10     1 /usr/bin/claude --resume x\n 11 10\n12 x y\n13 1   codex  \n");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].args, (std::vector<std::string>{"/usr/bin/claude", "--resume", "x"}));
    EXPECT_EQ(table[0].ppid, 1u);
    EXPECT_EQ(table[1].args, (std::vector<std::string>{"codex"}));
    // A known executable path keeps its spaces as one argument. It must end where an argument
    // ends, so the next case does not cut "/a/claudex" after "/a/claude".
    EXPECT_EQ(split_command("/Applications/My Tools/claude -c", "/Applications/My Tools/claude"),
              (std::vector<std::string>{"/Applications/My Tools/claude", "-c"}));
    EXPECT_EQ(split_command("/a/claudex -c", "/a/claude"), (std::vector<std::string>{"/a/claudex", "-c"}));
    // A "p" line sets the process for the "n" line after it, and the space at the end of a folder
    // is dropped.
    EXPECT_EQ(parse_lsof_cwd("p10\nfcwd\nn/home/a/proj \np11\nfcwd\nn/w\n"),
              (std::map<std::uint32_t, std::string>{{10, "/home/a/proj"}, {11, "/w"}}));
}

TEST(PsAndLsof, AMissingPsMakesLivenessUnknownAndAMissingLsofLeavesFoldersEmpty) {
    TempDir dir("telvoro-ps");
    ASSERT_TRUE(platform::set_program_path("ps", (dir / "no-ps").string()));
    EXPECT_FALSE(scan_with_ps());
    put(dir / "ps", "#!/bin/sh\nprintf '  7 1 claude\\n  8 1 codex resume x\\n'\n");
    // Without the execute permission the script could not be started and would look like a missing
    // ps.
    fs::permissions(dir / "ps", fs::perms::owner_all);
    ASSERT_TRUE(platform::set_program_path("ps", (dir / "ps").string()));
    ASSERT_TRUE(platform::set_program_path("lsof", (dir / "no-lsof").string()));
    auto table = scan_with_ps();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0].cwd, "");
    // The stub answers only if its third argument is "7,8", so one call must ask for both
    // processes at once. It exits with 1 to show that the printed folders are used despite a
    // failing status.
    put(dir / "lsof", "#!/bin/sh\n[ \"$3\" = 7,8 ] && printf 'p7\\nn/w7\\np8\\nn/w8\\n'\nexit 1\n");
    fs::permissions(dir / "lsof", fs::perms::owner_all);
    ASSERT_TRUE(platform::set_program_path("lsof", (dir / "lsof").string()));
    table = scan_with_ps();
    // Comes before the next assertion, which would leave the test on failure and skip the reset.
    platform::reset_program_paths();
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)[0].cwd, "/w7");
    EXPECT_EQ((*table)[1].cwd, "/w8");
}

TEST(Processes, AliveSignalsAndFileAge) {
    EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
    // Pids 0 and 1 are refused outright, even though process 1 exists. For kill, pid 0 means the
    // caller's whole process group, so a zero from an unset field must not get through.
    EXPECT_FALSE(process_alive(1));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(send_signal(1, 0));
    EXPECT_FALSE(send_signal(0, 0));
    TempDir dir("telvoro-age");
    put(dir / "f", "x");
    fs::last_write_time(dir / "f", fs::file_time_type::clock::now() - std::chrono::seconds(30));
    EXPECT_NEAR(file_age_secs(dir / "f"), 30, 2);
    // A time in the future gives -1, the same as a missing file, not a negative age of an hour.
    fs::last_write_time(dir / "f", fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_EQ(file_age_secs(dir / "f"), -1);
    EXPECT_EQ(file_age_secs(dir / "missing"), -1);
}

}  // namespace
}  // namespace telvoro
