// A child stopped between taking the home owner's ids and its exec (as the
// home's user may stop every process of its own at any moment) holds up no
// start: the start fails within its limit, or at once at a stop, and the
// child is killed and reaped with its group. A stop also ends the wait on a
// child that stopped after its exec.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/own_children.h"
#include "fakes/temp_dir.h"
#include "platform/captured_run.h"
#include "platform/child_signals.h"
#include "platform/process.h"
#include "platform/terminal_spawn.h"

namespace telvoro::child_start_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::gone_with_its_group;
using testing::own_children;
using testing::TempDir;
using testing::wait_for_stopped_child;

constexpr uid_t kOwner = 65533;

// Plain goes through spawn_process, Terminal through platform::spawn_on_terminal; both get the
// same owner, folder and limit.
enum class Starter { Plain, Terminal };

// Gives each test a home that belongs to another user and the two ways to start a program as that
// user. Without root the tests are skipped before anything is set up.
class StartOfAStoppedChild : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
        // The child enters the home with the owner's ids, so that user must be able to pass
        // through the folder above it.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directory(home_);
        ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
        owner_ = HomeOwner{kOwner, kOwner, {kOwner}, home_.string(), ""};
    }

    // The child leads a group of its own, so that the tests can check that nothing of the group is
    // left. The exec makes the shell and the sleep one process.
    SpawnOptions plain(std::chrono::milliseconds start_limit) const {
        SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "exec /bin/sleep 30"};
        options.cwd = home_.string();
        options.group = ProcessGroup::NewGroup;
        options.run_as = owner_;
        options.start_limit = start_limit;
        return options;
    }

    // The start's error, given the child it stopped (or none when it started).
    std::optional<Error> start(Starter starter, std::chrono::milliseconds start_limit) const {
        if (starter == Starter::Plain) {
            auto child = spawn_process(plain(start_limit));
            // A child that did start is killed without any grace, so a start that works leaves
            // nothing for the later check of own_children to find.
            if (child) (void)child->stop(SIGKILL, 0ms);
            return child ? std::nullopt : std::optional(child.error());
        }
        auto child = platform::spawn_on_terminal({.program = "/bin/sleep",
                                                  .argv = {"/bin/sleep", "30"},
                                                  .env = {"PATH=/usr/bin:/bin"},
                                                  .cwd = home_.string(),
                                                  .size = {80, 24},
                                                  .run_as = owner_,
                                                  .start_limit = start_limit});
        if (!child) return child.error();
        ::kill(-child->pid, SIGKILL);
        (void)platform::wait_for_exit_without_reaping(child->pid);
        // The order matters: the whole group is killed by the negative pid, then the end of the
        // child is awaited while its pid stays taken, and only then is it reaped.
        platform::reap_ended_child(child->pid);
        return std::nullopt;
    }

    TempDir dir_{"telvoro-child-start"};
    // Built from dir_, so it must stay declared after it.
    fs::path home_ = dir_ / "home";
    HomeOwner owner_;
};

TEST_F(StartOfAStoppedChild, FailsWithinItsLimitAndLeavesNoProcess) {
    struct Case {
        const char* name;
        Starter starter;
        std::chrono::milliseconds limit;
    };
    // Each starter runs with the product's limit and with 300 ms, which shows that the limit
    // passed in is the one that counts and not a fixed one.
    const Case cases[] = {
        {"a plain child, the product's limit", Starter::Plain, platform::kChildStartLimit},
        {"one on a terminal, the product's limit", Starter::Terminal, platform::kChildStartLimit},
        {"a plain child, a short limit", Starter::Plain, 300ms},
        {"one on a terminal, a short limit", Starter::Terminal, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the start, as it makes the children stop; it lasts for one pass of the
        // loop.
        const ChildrenStopBeforeExec stopped_before_exec;
        std::optional<pid_t> stopped;
        // start() blocks until its limit, so the stopped child has to be watched for from a second
        // thread. The join comes before the first read of `stopped`.
        std::jthread watch([&] { stopped = wait_for_stopped_child(); });
        const auto began = Clock::now();
        const auto error = start(c.starter, c.limit);
        const auto took = Clock::now() - began;
        watch.join();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->sys_errno, ETIMEDOUT);
        const std::string program = c.starter == Starter::Plain ? "/bin/sh" : "/bin/sleep";
        // Position 0 means that the message begins with this text, and so with the program that
        // was asked for.
        EXPECT_EQ(error->message.find(program + " did not start: it neither ran nor failed within "), 0U)
            << error->message;
        if (c.limit == platform::kChildStartLimit) {
            EXPECT_NE(error->message.find("within 5 s"), std::string::npos);
        }
        EXPECT_GE(took, c.limit);
        // On top of the limit the start may spend the time allowed for a killed child to end, and
        // one second of slack. With 300 ms that is 1.3 s plus kKilledChildLimit.
        EXPECT_LT(took, c.limit + platform::kKilledChildLimit + 1s);
        // Shows that the timeout came from a child that was stopped, and not from a start that was
        // slow for some other reason.
        ASSERT_TRUE(stopped) << "the child never stopped before its exec";
        EXPECT_TRUE(gone_with_its_group(*stopped));
        EXPECT_TRUE(own_children().empty());
    }
}

// The counterpart of the test above: the same 300 ms are enough when nothing stops the child, so
// the failures there come from the stop and not from a limit too short to start in.
TEST_F(StartOfAStoppedChild, WithoutAStopBeforeItsExecEachStarterStartsAsBefore) {
    EXPECT_FALSE(start(Starter::Plain, 300ms));
    EXPECT_FALSE(start(Starter::Terminal, 300ms));
    EXPECT_TRUE(own_children().empty());
}

// A stop ends the wait on a child that stopped, before its exec or after it,
// within a second, in every runner that takes one; the child goes with its group.
TEST_F(StartOfAStoppedChild, AStopEndsTheWaitOnAStoppedChildAtOnce) {
    enum class Runner { Piped, ByLines, Terminal };
    struct Case {
        const char* name;
        bool before_exec;
        Runner runner;
    };
    // The terminal has no case after the exec: its start returns once the program runs, so there
    // is no wait left to stop.
    const Case cases[] = {
        {"stopped before its exec, piped run", true, Runner::Piped},
        {"stopped before its exec, run by lines", true, Runner::ByLines},
        {"stopped before its exec, on a terminal", true, Runner::Terminal},
        {"stopped after its exec, piped run", false, Runner::Piped},
        {"stopped after its exec, run by lines", false, Runner::ByLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Optional because only some cases want it. It stays in place until the pass ends, thus
        // over the whole run.
        std::optional<ChildrenStopBeforeExec> stopped_before_exec;
        if (c.before_exec) stopped_before_exec.emplace();
        SpawnOptions options = plain(platform::kChildStartLimit);
        // The shell stops itself once it is running. The start has then succeeded, and what the
        // stop must end is the wait for the program.
        if (!c.before_exec) options.args = {"-c", "kill -STOP $$; exec /bin/sleep 30"};

        std::stop_source stop;
        std::optional<pid_t> stopped;
        Clock::time_point stop_asked;
        std::jthread stopper([&] {
            stopped = wait_for_stopped_child();
            // Taken before the request, so the measured time covers all of the reaction to it.
            stop_asked = Clock::now();
            stop.request_stop();
        });
        bool canceled = false;
        // Each runner reports a stop in its own way: the run by lines sets a flag in its result,
        // while the other two return an error with ECANCELED.
        if (c.runner == Runner::ByLines) {
            const CapturedRun run = run_group_by_lines(options, 60s, nullptr, stop.get_token());
            canceled = run.stopped;
            // The error is expected only when the start itself was cut short; a program that
            // already ran is just marked as stopped.
            if (c.before_exec) {
                EXPECT_EQ(run.error, "operation canceled");
            }
        } else if (c.runner == Runner::Piped) {
            const auto run = run_piped(options, {}, 60s, stop.get_token());
            canceled = !run && run.error().sys_errno == ECANCELED;
        } else {
            const auto child = platform::spawn_on_terminal({.program = "/bin/sleep",
                                                            .argv = {"/bin/sleep", "30"},
                                                            .env = {},
                                                            .cwd = home_.string(),
                                                            .size = {80, 24},
                                                            .run_as = owner_,
                                                            .stop = stop.get_token()});
            canceled = !child && child.error().sys_errno == ECANCELED;
        }
        // Taken before the join, so the time the watching thread needs to finish does not count.
        // stop_asked is written by that thread and may be read only after the join.
        const auto ended = Clock::now();
        stopper.join();
        EXPECT_TRUE(canceled);
        ASSERT_TRUE(stopped);
        EXPECT_LT(ended - stop_asked, 1s);
        EXPECT_TRUE(gone_with_its_group(*stopped));
        EXPECT_TRUE(own_children().empty());
    }
}

}  // namespace telvoro::child_start_test
