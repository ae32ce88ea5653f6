/*
 * Launches real child processes and checks how they are started, polled, stopped and cleaned up
 * after, mostly through ProcessLinkLauncher. The ticket text decides what the fake link program
 * does: one makes it report changing paths, another makes it exit with 3. The fake writes what it
 * was given to an .args file beside its state file, so a missing .args file shows that it did not
 * run. The last test spawns its processes itself and leaves stop_stale_link_processes() to find
 * them through state files. Several checks read /proc, which ties them to Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "platform/process.h"
#include "vip/lumolink_launcher.h"

namespace telvoro {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

const std::string kFakeLink = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tel_link";

// File names join alias and device: 4 and far-a give 4-fara, the dash dropped, as the expected
// paths in the first test show.
LinkSpec spec_in(const TempDir& dir, std::string ticket) {
    LinkSettings settings;
    settings.runtime_dir = dir / "run";
    settings.log_dir = dir / "log";
    return LinkSpec{.device = "far-a",
                    .signal_url = "wss://b.example/signal?domain=d",
                    .ticket = std::move(ticket),
                    .client_id = "cid",
                    .subnets = {"10.0.4.0/24", "10.0.5.0/24"},
                    .files = build_lumolink_file_names(settings, 4, "far-a"),
                    .network_id = -10,
                    .alias = 4};
}

// Polls the child's path report until it gives something new.
PathReading next_reading(LinkChild& child) {
    PathReading reading;
    // read_path() hands out a reading once, so it is kept here. On a timeout the last reading
    // comes back with kPathNothingNew, and the caller's check of the code fails.
    testing::wait_until([&] {
        reading = child.read_path();
        return reading.code != kPathNothingNew;
    });
    return reading;
}

TEST(LinkLauncher, RunsTheProgramWithTheSpecAndTheTicketOffItsCommandLine) {
    TempDir dir("lumolink-launch");
    ProcessLinkLauncher launcher(kFakeLink, 2s);
    auto child = launcher.start_link(spec_in(dir, "l1.flap-secret"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    auto& link = **child;

    const PathReading first = next_reading(link);
    EXPECT_EQ(first.code, 1);
    EXPECT_EQ(first.activity, 7u);
    EXPECT_EQ(link.read_path().code, kPathNothingNew);
    const PathReading second = next_reading(link);
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.activity, 0u);

    EXPECT_EQ(testing::slurp(dir / "run" / "4-fara.state.args"),
              "network=-10\nalias=4\ndevice=far-a\nsignal=wss://b.example/signal?domain=d\nclient-id=cid\n"
              "sock=" + (dir / "run" / "4-fara.sock").string() + "\ndgram=" + (dir / "run" / "4-fara.dgram").string() +
                  "\nstate=" + (dir / "run" / "4-fara.state").string() +
                  "\nsubnet=10.0.4.0/24\nsubnet=10.0.5.0/24\nticket=l1.flap-secret\n");
    // Read while the child still runs: after stop() it is reaped and its /proc entry gone, and the
    // search would find nothing whatever the command line had held.
    const std::string command_line = testing::slurp(fmt::format("/proc/{}/cmdline", link.pid()));
    EXPECT_EQ(command_line.find("flap-secret"), std::string::npos);

    EXPECT_FALSE(link.poll_exit().has_value());
    link.stop();
    // Death by a signal is reported as 128 plus its number, here 128 + 15 = 143.
    EXPECT_EQ(link.poll_exit(), 128 + SIGTERM);
    // Signal 0 sends nothing and only looks for the pid; a child not yet reaped would still be
    // found.
    EXPECT_NE(::kill(static_cast<pid_t>(link.pid()), 0), 0);  // reaped, gone
}

TEST(LinkLauncher, ExitCodeAndStartFailure) {
    TempDir dir("lumolink-exit");
    ProcessLinkLauncher launcher(kFakeLink, 2s);
    auto child = launcher.start_link(spec_in(dir, "l1.exit"));
    ASSERT_TRUE(child.has_value());
    std::optional<std::int32_t> code;
    EXPECT_TRUE(testing::wait_until([&] { return (code = (*child)->poll_exit()).has_value(); }));
    EXPECT_EQ(code, 3);

    ProcessLinkLauncher missing(dir / "no-such-program");
    // A program that cannot be started is an error from start_link() itself, not an exit code
    // found by polling later.
    EXPECT_FALSE(missing.start_link(spec_in(dir, "l1.x")).has_value());
}

TEST(LinkLauncher, RefusedProgramsAndPlantedLogsStartNothing) {
    TempDir dir("lumolink-refused");
    const LinkSpec spec = spec_in(dir, "l1.x");
    // The check's error reaches the caller word for word, and with no .args file written the
    // program did not run.
    ProcessLinkLauncher refused(kFakeLink, 2s, [](const std::filesystem::path& program) -> Status {
        return fail(program.filename().string() + " is refused (R-9): no signed manifest is kept beside it");
    });
    auto child = refused.start_link(spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message, "fake_tel_link is refused (R-9): no signed manifest is kept beside it");
    EXPECT_FALSE(std::filesystem::exists(spec.files.state.string() + ".args"));

    // The log is never opened through a link.
    testing::put(dir / "victim", "precious\n");
    std::filesystem::create_directories(spec.files.log.parent_path());
    std::filesystem::create_symlink(dir / "victim", spec.files.log);
    // This check accepts everything, so the failure below comes from the log alone.
    ProcessLinkLauncher launcher(kFakeLink, 2s, [](const std::filesystem::path&) -> Status { return {}; });
    child = launcher.start_link(spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_TRUE(child.error().message.starts_with("tel-link log " + spec.files.log.string() + ": "));
    EXPECT_EQ(testing::slurp(dir / "victim"), "precious\n");

    // A fresh log is the owner's alone.
    std::filesystem::remove(spec.files.log);
    child = launcher.start_link(spec);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(spec.files.log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Its standard error is the open file the check made (with O_NOFOLLOW,
    // which the kernel keeps among the file's flags), not a second open of
    // the name that a link swapped in between could take.
    const std::string fd_info = testing::slurp(fmt::format("/proc/{}/fdinfo/2", (*child)->pid()));
    const auto flags_at = fd_info.find("flags:");
    ASSERT_NE(flags_at, std::string::npos) << fd_info;
    // fdinfo prints the flags in octal, hence base 8; the 6 steps over "flags:" and stoul skips
    // the blank after it.
    const unsigned long flags = std::stoul(fd_info.substr(flags_at + 6), nullptr, 8);
    EXPECT_NE(flags & O_NOFOLLOW, 0u) << fd_info;
    // Two flags masked, one expected: appending must be on and non-blocking off.
    EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), static_cast<unsigned long>(O_APPEND)) << fd_info;
    struct stat err_info {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/fd/2", (*child)->pid()).c_str(), &err_info), 0);
    EXPECT_EQ(err_info.st_ino, info.st_ino);
    (*child)->stop();
}

TEST(LinkLauncher, AsRootAProgramSomeoneElseCouldHaveWrittenStartsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir dir("lumolink-root");
    const LinkSpec link = spec_in(dir, "l1.x");
    const std::filesystem::path folder = dir / "home";
    const std::filesystem::path program = folder / "tel-link";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(kFakeLink, program);
    // The folder alone changes hands; the program in it stays root's. That is enough for a
    // refusal, as the owner of a folder can replace the files in it.
    ASSERT_EQ(::chown(folder.c_str(), 65533, 65533), 0);
    bool checked = false;
    ProcessLinkLauncher launcher(program, 2s, [&](const std::filesystem::path&) -> Status {
        checked = true;
        return {};
    });
    auto child = launcher.start_link(link);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message, "tel-link " + program.string() + " passed over: the agent runs as root and " +
                                         folder.string() + " does not belong to root");
    // The ownership test comes first: the check passed to the launcher is not even called.
    EXPECT_FALSE(checked);
    EXPECT_FALSE(std::filesystem::exists(link.files.state.string() + ".args"));

    // Root's own folder again: it starts.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    child = launcher.start_link(link);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    (*child)->stop();
}

TEST(StaleLinkProcesses, OnlyOurOwnTelLinkIsStoppedAndEveryStateFileGoes) {
    LogCapture log;
    TempDir dir("lumolink-stale");
    const auto run = dir / "run";
    std::filesystem::create_directories(run);
    // A link program by its real name, left running by "an earlier run".
    std::filesystem::copy_file(kFakeLink, dir / "tel-link");
    SpawnOptions left;
    left.program = (dir / "tel-link").string();
    left.args = {"--state", (run / "4-a.state").string()};
    left.set_env = {{"TEL_LINK_TICKET", "l1.wait"}};
    left.group = ProcessGroup::NewGroup;
    left.out = StreamNull{};
    auto link = spawn_process(left);
    ASSERT_TRUE(link.has_value());
    // The cleanup learns the pid from this file, so it has to be written before the cleanup runs.
    ASSERT_TRUE(testing::wait_until([&] { return !testing::slurp(run / "4-a.state").empty(); }));

    // Another program whose pid sits in a state file: left alone.
    SpawnOptions other;
    // A live pid in a state file, as when a pid has been reused, so the program behind it has to
    // be looked at before a stop.
    other.program = "/bin/sleep";
    other.args = {"30"};
    auto sleeper = spawn_process(other);
    ASSERT_TRUE(sleeper.has_value());
    testing::put(run / "5-b.state", fmt::format("{{\"pid\": {}}}", sleeper->pid()));
    testing::put(run / "6-c.state", "not json");
    // Pid 1 is a live process that is not ours, and the entry before it is not JSON; both files
    // must still be removed.
    testing::put(run / "7-d.state", R"({"pid": 1})");
    testing::put(run / "keep.sock", "");

    stop_stale_link_processes(run);

    const auto ended = link->wait_for(1s);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->signal, SIGTERM);
    EXPECT_TRUE(log.has(fmt::format("lumolink: stopping tel-link pid {} left by an earlier agent run", link->pid())));
    // Four state files, one stop: the other three lead to no such line.
    EXPECT_EQ(log.count("left by an earlier agent run"), 1u);
    const auto still = sleeper->try_wait();
    // The outer value says the wait call worked, the empty inner one that the sleeper is still
    // running.
    EXPECT_TRUE(still.has_value() && !still->has_value());
    for (const char* name : {"4-a.state", "5-b.state", "6-c.state", "7-d.state"}) {
        EXPECT_FALSE(std::filesystem::exists(run / name)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(run / "keep.sock"));
    (void)sleeper->stop(SIGKILL, 1s);
}

}  // namespace
}  // namespace telvoro
