// The Mac host's own routes: the update answer and its channel, the headless
// AI tool call (output cap, cancel), and the Trash.

#include <sys/stat.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "host/host_context.h"
#include "machost/cli_run.h"
#include "machost/own_routes.h"

namespace telvoro::machost {
namespace {

namespace fs = std::filesystem;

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
