// The Mac host's own routes: the update answer and its channel, the headless
// AI tool call (output cap, cancel, time limit, descendants that hold its
// pipes), and the Trash.

#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "machost/cli_run.h"
#include "machost/own_routes.h"

namespace telvoro::machost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gone, or a zombie that is not ours: an orphan's zombie is its new parent's
// to reap.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return state == 'Z' && parent != ::getpid();
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(HostUpdateAnswer, ChannelAndVersion) {
    testing::TempDir dir{"own-routes"};
    ::unsetenv("TELVORO_AUTOMATION_CHANNEL");
    EXPECT_EQ(build_host_update_answer(dir.path()), (Json{{"version", "1.2.54"}, {"channel", "stable"}}));
    std::ofstream(dir / "channel") << "  Canary \n";
    EXPECT_EQ(read_automation_channel(dir.path()), "canary");
    std::ofstream(dir / "channel") << "beta";
    EXPECT_EQ(read_automation_channel(dir.path()), "stable");
}

class HeadlessRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        context_.home_dir = dir_.path();
        set_cli_search_dirs(context_, ToolSearchDirs{{dir_ / "bin"}, {}});
    }
    void tool(const std::string& body) {
        const auto path = dir_ / "bin" / "claude";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // A tool that leaves `child` (a command) running in the background with
    // its standard output and error, notes its pid and the tool's, and then
    // runs `then`.
    void tool_with_child(const std::string& child, const std::string& then) {
        tool(child + " & echo $! > '" + (dir_ / "child.pid").string() + "'\necho $$ > '" + (dir_ / "tool.tmp").string() +
             "'; /bin/mv '" + (dir_ / "tool.tmp").string() + "' '" + (dir_ / "tool.pid").string() + "'\n" + then);
    }
    bool tool_started() const { return fs::exists(dir_ / "tool.pid"); }
    pid_t tool_pid() const { return read_pid(dir_ / "tool.pid"); }
    pid_t child_pid() const { return read_pid(dir_ / "child.pid"); }

    JsonAnswer run(const std::atomic<bool>& gone, CliRunLimits limits = {}) {
        return run_headless_cli(Json{{"cli", "claude"}, {"prompt", "hello"}}, context_, dir_ / "support",
                                CliRunCancel{&gone}, limits);
    }

    testing::TempDir dir_{"headless"};
    HostContext context_{nullptr};
};

TEST_F(HeadlessRun, OutputIsCappedAndThePromptArrivesOnStandardInput) {
    tool("/bin/cat; echo \"$*\" >&2; /usr/bin/head -c 100 /dev/zero | /usr/bin/tr '\\0' x");
    std::atomic<bool> gone{false};
    const JsonAnswer answer = run(gone, {.keep_bytes = 10});
    EXPECT_EQ(answer.body["exitCode"], 0);
    EXPECT_EQ(answer.body["stdout"], "helloxxxxx");
    EXPECT_EQ(answer.body["stderr"], "-p --tools");  // "-p --tools \n" cut at 10
    EXPECT_EQ(answer.body["truncated"], true);
}

TEST_F(HeadlessRun, ACallerThatGoesAwayDuringTheRunKillsAndReapsTheTool) {
    testing::LogCapture log;
    const fs::path pid_file = dir_ / "tool.pid";
    tool("echo $$ > '" + pid_file.string() + ".tmp'; /bin/mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
         "'; exec /bin/sleep 30");
    std::atomic<bool> gone{false};
    std::jthread caller([&gone, &pid_file](std::stop_token stop) {
        while (!stop.stop_requested() && !fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gone = true;
    });
    const JsonAnswer answer = run(gone);
    EXPECT_EQ(answer.body,
              (Json{{"exitCode", -1}, {"stdout", ""}, {"stderr", "the request went away"}, {"code", "cancelled"}}));
    EXPECT_TRUE(log.has("agent host: headless claude call (fast false) - cancelled after ")) << log.text();
    std::ifstream pid_in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(pid_in >> pid);
    EXPECT_EQ(::kill(pid, 0), -1);  // not even a zombie: reaped
    EXPECT_EQ(errno, ESRCH);
}

// One thread feeds the prompt and reads both outputs: the largest prompt
// goes through a tool that echoes it as it reads, and a tool that reads none
// of it costs the run nothing (no SIGPIPE, no stall).
TEST_F(HeadlessRun, TheLargestPromptGoesThroughOrIsDropped) {
    std::string prompt(524288, 'p');
    for (std::size_t i = 0; i < prompt.size(); i += 1000) prompt[i] = '\n';
    const CliRunCancel never;
    tool("/bin/cat; /bin/cat /dev/null >&2");
    JsonAnswer echoed = run_headless_cli(Json{{"cli", "claude"}, {"prompt", prompt}}, context_, dir_ / "support", never);
    EXPECT_EQ(echoed.body["exitCode"], 0);
    EXPECT_TRUE(echoed.body["stdout"] == prompt);
    tool("exit 0");
    EXPECT_EQ(run_headless_cli(Json{{"cli", "claude"}, {"prompt", prompt}}, context_, dir_ / "support", never).body,
              (Json{{"exitCode", 0}, {"stdout", ""}, {"stderr", ""}}));
    EXPECT_EQ(run_headless_cli(Json{{"cli", "claude"}, {"prompt", prompt + "x"}}, context_, dir_ / "support", never).body,
              (Json{{"error", "the prompt is too long"}}));
}

// The tool leads its own group: a background child it left holding its output
// dies with it, and the run does not wait for that output to end.
TEST_F(HeadlessRun, ACancelledRunEndsWholeWithItsBackgroundChild) {
    tool_with_child("/bin/sleep 300", "exec /bin/sleep 300");
    std::atomic<bool> gone{false};
    std::jthread caller([this, &gone](std::stop_token stop) {
        while (!stop.stop_requested() && !tool_started()) std::this_thread::sleep_for(5ms);
        gone = true;
    });
    EXPECT_EQ(run(gone).body["code"], "cancelled");
    EXPECT_EQ(::kill(tool_pid(), 0), -1);  // reaped
    EXPECT_TRUE(testing::wait_until([this] { return process_ended(child_pid()); }, 10s));
}

// The product's own limit on a test clock: the run ends when more than 169
// whole seconds have passed, and the group goes with the tool.
TEST_F(HeadlessRun, TheTimeLimitEndsTheWholeGroup) {
    tool_with_child("/bin/sleep 300", "exec /bin/sleep 300");
    auto clock = std::make_shared<FakeClock>();
    std::atomic<bool> gone{false};
    std::jthread mover([this, clock](std::stop_token stop) {
        while (!stop.stop_requested() && !tool_started()) std::this_thread::sleep_for(5ms);
        clock->advance(170s);
    });
    testing::LogCapture log;
    EXPECT_EQ(run(gone, {.clock = clock}).body,
              (Json{{"exitCode", -1}, {"stdout", ""}, {"stderr", "the AI tool did not answer in time"}, {"code", "timeout"}}));
    EXPECT_TRUE(log.has("agent host: headless claude call (fast false) - timeout after 170")) << log.text();
    EXPECT_EQ(::kill(tool_pid(), 0), -1);
    EXPECT_TRUE(testing::wait_until([this] { return process_ended(child_pid()); }, 10s));
}

// A descendant that left the tool's group holds its pipes: the run still
// ends, on a cancel at once and after an exit with what the tool wrote.
TEST_F(HeadlessRun, ADescendantOutsideTheGroupCannotHoldTheRun) {
    tool_with_child("/usr/bin/setsid /bin/sleep 300", "echo done; exit 3");
    std::atomic<bool> gone{false};
    const JsonAnswer exited = run(gone);
    const pid_t first_stray = child_pid();
    EXPECT_EQ(exited.body, (Json{{"exitCode", 3}, {"stdout", "done\n"}, {"stderr", ""}}));
    EXPECT_FALSE(process_ended(first_stray));  // outside the group: not the run's to stop

    fs::remove(dir_ / "tool.pid");
    tool_with_child("/usr/bin/setsid /bin/sleep 300", "exec /bin/sleep 300");
    std::jthread caller([this, &gone](std::stop_token stop) {
        while (!stop.stop_requested() && !tool_started()) std::this_thread::sleep_for(5ms);
        gone = true;
    });
    EXPECT_EQ(run(gone).body["code"], "cancelled");
    for (const pid_t stray : {first_stray, child_pid()}) ::kill(stray, SIGKILL);
}

TEST_F(HeadlessRun, AHostThatEndsCancelsTheRunToo) {
    tool("exec /bin/sleep 30");
    std::atomic<bool> caller_here{false};
    std::atomic<bool> ending{true};
    const JsonAnswer answer = run_headless_cli(Json{{"cli", "claude"}, {"prompt", "x"}}, context_, dir_ / "support",
                                               CliRunCancel{&caller_here, &ending});
    EXPECT_EQ(answer.body["code"], "cancelled");
}

TEST_F(HeadlessRun, UnknownToolsAndMissingPromptsAreRefused) {
    const CliRunCancel never;
    EXPECT_EQ(run_headless_cli(Json{{"cli", "other"}, {"prompt", "x"}}, context_, dir_.path(), never).status, 400);
    EXPECT_EQ(run_headless_cli(Json{{"cli", "claude"}}, context_, dir_.path(), never).status, 400);
    EXPECT_EQ(run_headless_cli(Json{{"cli", "gemini"}, {"prompt", "x"}}, context_, dir_.path(), never).body["code"],
              "cli_not_found");
}

TEST(Trash, ASecondItemOfTheSameNameKeepsBoth) {
    testing::TempDir dir{"trash"};
    const std::string home = fs::canonical(dir.path()).string();
    TrashCall call;
    call.account.home = home;
    for (int i = 0; i < 2; ++i) {
        std::ofstream(dir / "a.txt") << i;
        call.body = Json{{"path", home + "/a.txt"}};
        const FileAnswer answer = move_to_trash(call);
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
    }
    EXPECT_TRUE(fs::exists(dir / ".Trash/a.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".Trash"), fs::directory_iterator()), 2);
    call.body = Json{{"path", home}};
    EXPECT_EQ(move_to_trash(call).body["detail"], "a root cannot be deleted");
    call.body = Json{{"path", home + "/none"}};
    EXPECT_EQ(move_to_trash(call).status, 404);
}

}  // namespace
}  // namespace telvoro::machost
