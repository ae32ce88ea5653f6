// The daemon's files with something else planted at their names: a FIFO, a
// link to a file of the user's, /dev/zero; and values no daemon writes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/duties.h"
#include "fakes/temp_dir.h"
#include "vip/vipd_files.h"
#include "vip/vipd_output.h"

namespace telvoro::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t kind_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

struct HostileFiles : ::testing::Test {
    TempDir dir{"vipd-hostile"};
    fs::path victim = dir / "victim";  // a file of the user's a link points at

    HostileFiles() { put(victim, "precious\n"); }

    // A FIFO at the name, with a reader, so a writer would not block but
    // would pour its bytes into the pipe.
    UniqueFd fifo_with_reader(const fs::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    void link_to_victim(const fs::path& path) { fs::create_symlink(victim, path); }
};

TEST_F(HostileFiles, PidAndSessionFilesReplaceWhateverIsPlanted) {
    const fs::path pid = dir / "virtualip.pid";
    const fs::path session = dir / "virtualip.session";
    UniqueFd reader = fifo_with_reader(pid);
    link_to_victim(session);

    write_private_file(pid, "4242\n");
    write_private_file(session, "u|d|s|h||choice|network|auth=00|worker=w\n");

    for (const auto& path : {pid, session}) {
        EXPECT_EQ(kind_of(path), S_IFREG) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0077, 0u) << path;
    }
    EXPECT_EQ(slurp(pid), "4242\n");
    EXPECT_EQ(slurp(victim), "precious\n");
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0);  // nothing went into the pipe
    EXPECT_EQ(read_pid_file(pid), 4242);
}

TEST_F(HostileFiles, KeptFilesAreNotReadThroughLinksOrPipes) {
    const fs::path session = dir / "virtualip.session";
    link_to_victim(session);
    EXPECT_FALSE(read_kept_file(session, 1024));
    EXPECT_FALSE(read_pid_file(session));
    fs::create_symlink("/dev/zero", dir / "zero");
    EXPECT_FALSE(read_kept_file(dir / "zero", 1024));
    EXPECT_FALSE(read_log_tail(dir / "zero", 1024));
    // Past the cap a file is not one of ours at all, rather than cut short.
    put(dir / "big", std::string(2048, 'x'));
    EXPECT_EQ(read_kept_file(dir / "big", 1024).error().sys_errno, EFBIG);
}

TEST_F(HostileFiles, PidValuesThatNameNoSingleProcess) {
    for (const char* text : {"0\n", "-1\n", "1x\n", "99999999999\n", "", "4242 4243\n"}) {
        put(dir / "pid", text);
        EXPECT_FALSE(read_pid_file(dir / "pid")) << text;
    }
}

TEST_F(HostileFiles, SupervisorLogIsNeverWrittenThroughALinkOrIntoAPipe) {
    const fs::path log = dir / "virtualip-supervisor.log";
    link_to_victim(log);
    append_supervisor_log(log, "tel-vipd pid 7 stopped: x", 0);
    EXPECT_EQ(slurp(victim), "precious\n");
    EXPECT_EQ(kind_of(log), S_IFLNK);

    const fs::path piped = dir / "piped.log";
    UniqueFd reader = fifo_with_reader(piped);
    append_supervisor_log(piped, "tel-vipd pid 7 stopped: x", 0);
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0);
}

TEST_F(HostileFiles, SupervisorLogKeepsOneEntryPerLineAndItsNewestLines) {
    const fs::path log = dir / "virtualip-supervisor.log";
    append_supervisor_log(log, "adopted (session s\n1970-01-01T00:00:00Z forged\x1b[2J)", 0);
    EXPECT_EQ(slurp(log), "1970-01-01T00:00:00Z adopted (session s 1970-01-01T00:00:00Z forged [2J)\n");

    // Far past the reader's cap: the newest lines are the ones kept.
    std::string big;
    for (int i = 0; big.size() < 5 * 1024 * 1024; ++i) big += "old line " + std::to_string(i) + "\n";
    put(log, big);
    append_supervisor_log(log, "the newest", 0);
    const std::string kept = slurp(log);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 200);
    EXPECT_TRUE(kept.ends_with("1970-01-01T00:00:00Z the newest\n"));
}

TEST_F(HostileFiles, LogTailOfAnEndlessFileStillStops) {
    const fs::path log = dir / "virtualip.log";
    fs::create_symlink("/dev/zero", log);
    auto [sender, receiver] = make_channel<std::string>();
    auto tail = spawn_vipd_log_thread(log, 0, std::move(sender));
    ASSERT_TRUE(tail.has_value());
    auto stopped = std::async(std::launch::async, [&] { tail->stop(); });
    if (stopped.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the log tail did not stop";
        std::_Exit(1);  // the thread would hold the test run forever
    }
    EXPECT_FALSE(receiver.try_receive());
}

}  // namespace
}  // namespace telvoro::testing
