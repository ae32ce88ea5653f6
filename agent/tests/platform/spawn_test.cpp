#include "platform/spawn.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/own_children.h"
#include "platform/child_signals.h"
#include "platform/child_wait.h"
#include "platform/signals.h"

namespace telvoro::platform {
namespace {

TEST(Spawn, ADetachedStartReportsWhichStepFailed) {
    const Status missing = start_detached_program({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sys_errno, ENOENT);
    EXPECT_NE(missing.error().message.find("exec"), std::string::npos) << missing.error().message;

    const SystemCallFault no_fork(SystemCall::Fork, EAGAIN);
    const Status refused = start_detached_program({"/bin/true"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sys_errno, EAGAIN);
    EXPECT_NE(refused.error().message.find("fork"), std::string::npos) << refused.error().message;

    bool ran = false;
    const auto detached = fork_detached(-1, [&ran] {
        ran = true;
        return 0;
    });
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().sys_errno, EAGAIN);
    EXPECT_FALSE(ran);
}

// A detached program stopped before its exec (its middle child watches it)
// is killed, and the start fails as not started within the start's limit.
TEST(Spawn, ADetachedProgramStoppedBeforeItsExecIsKilledAndItsStartFails) {
    // The killed program, an orphan once its middle child ends, comes back here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::optional<pid_t> stopped;
    std::jthread watch([&] {
        (void)telvoro::testing::wait_until([&] {
            for (pid_t middle : telvoro::testing::own_children()) {
                const auto tasks = std::filesystem::path("/proc") / std::to_string(middle) / "task";
                std::error_code ignored;
                for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
                    std::istringstream pids(telvoro::testing::slurp(task.path() / "children"));
                    for (pid_t pid; pids >> pid;) {
                        if (telvoro::testing::process_state(pid) == 'T') stopped = pid;
                    }
                }
            }
            return stopped.has_value();
        });
    });
    const auto began = std::chrono::steady_clock::now();
    Status started;
    {
        const ChildrenStopBeforeExec stopped_before_exec;
        started = start_detached_program({"/bin/sleep", "30"});
    }
    const auto took = std::chrono::steady_clock::now() - began;
    watch.join();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().sys_errno, ETIMEDOUT);
    EXPECT_EQ(started.error().message, "/bin/sleep did not start: it neither ran nor failed within 5 s");
    EXPECT_GE(took, kChildStartLimit);
    EXPECT_LT(took, kChildStartLimit + kKilledChildLimit + std::chrono::seconds(1));
    ASSERT_TRUE(stopped) << "the program never stopped before its exec";
    const auto ended = reap_within(*stopped, kKilledChildLimit);
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE(WIFSIGNALED(**ended) && WTERMSIG(**ended) == SIGKILL);
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);

    // Without the stop it starts as before.
    EXPECT_TRUE(start_detached_program({"/bin/true"}));
}

TEST(Spawn, AFailedExecInPlaceReturnsTheSystemsError) {
    EXPECT_EQ(exec_program("/nonexistent/program", {"program"}).sys_errno, ENOENT);
}

}  // namespace
}  // namespace telvoro::platform
