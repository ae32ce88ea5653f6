// The holders the agent started itself, kept in its state folder: after a
// restart they are taken back as its own, with the full output window and
// outside the claims' cap, but only when the kernel names the record's socket
// listener as that very process; every other record stays a claim.

#include "sessions/own_holders.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "sessions/agent_sessions.h"
#include "sessions/mirror.h"
#include "sessions/planted_holders.h"
#include "sessions/registry.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PlantedHolders;
using testing::slurp;
using testing::TempDir;

const std::string kTool = std::string(TELVORO_TEST_FAKE_PROGRAMS_DIR) + "/fake_tool";

HoldRequest request_in(const TempDir& dir) {
    HoldRequest request;
    request.session_id = "own-1";
    request.cli = "claude";
    request.program = kTool;
    request.cwd = dir.path().string();
    request.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}};
    request.origin = "agent";
    request.dir = dir / "sessions";
    request.holder_executable = TELVORO_TEST_AGENT_BINARY;
    return request;
}

pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The list's entries as the file holds them.
std::vector<std::string> listed_hids_in(const fs::path& file) {
    std::vector<std::string> hids;
    for (const auto& entry : nlohmann::json::parse(slurp(file))) hids.push_back(entry.at("hid"));
    return hids;
}

TEST(OwnHolders, TheAgentsOwnSessionsAfterARestartKeepTheirWindowBesidePlantedClaims) {
    ThreadSet threads;
    TempDir dir("telvoro-own-holders");
    const fs::path sessions = dir / "sessions";
    const fs::path list = dir / "state" / kOwnHoldersFileName;

    SessionRegistry before;
    before.own.file = list;
    const auto started = start_held_session(request_in(dir), threads);
    ASSERT_TRUE(started) << started.error().message;
    // Its holder ends with the test, whatever fails on the way.
    const std::unique_ptr<HeldSession, void (*)(HeldSession*)> ender(started->get(), [](HeldSession* session) {
        end_held_session(*session);
        EXPECT_TRUE(session->exit_watch.wait_for(5s));
    });
    EXPECT_TRUE((*started)->started_here);
    register_held_session(before, *started);
    const std::string own_hid = (*started)->hid;
    EXPECT_EQ(listed_hids_in(list), std::vector{own_hid});
    struct stat info {};
    ASSERT_EQ(::stat(list.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The home's user plants more answering records than the claims' room,
    // one of them copying a listed hid with a socket of its own.
    constexpr int kPlanted = 40;
    PlantedHolders planted(sessions, kPlanted, {.answers = true});
    PlantedHolders copied(sessions, 1, {.answers = true}, kPlanted);
    note_own_holder(before.own, copied.hids.front(), ::getppid());

    SessionRegistry restarted;
    restarted.own.file = list;
    const auto hooks = std::make_shared<HooksContext>();
    EXPECT_EQ(reconcile_held_sessions(restarted, sessions, hooks), kMaxAdoptedSessions + 1);
    const auto own = lookup_held_session(restarted, own_hid);
    ASSERT_TRUE(own) << "crowded out by the claims";
    EXPECT_FALSE(own->adopted);
    EXPECT_EQ(own->kept_bytes_limit, kMaxRecentBytes);
    EXPECT_EQ(count_adopted_running(restarted), kMaxAdoptedSessions) << "the cap holds for the claims, copies included";
    if (const auto copy = lookup_held_session(restarted, copied.hids.front())) {
        EXPECT_TRUE(copy->adopted);
        EXPECT_EQ(copy->kept_bytes_limit, kMaxAdoptedRecentBytes);
    }

    end_held_session(*own);
    EXPECT_TRUE(own->exit_watch.wait_for(5s));
    // Once its holder is gone, its entry goes with the next look.
    ASSERT_TRUE(testing::wait_until([&] { return ::kill(static_cast<pid_t>(own->holder_pid), 0) != 0; }));
    (void)own_holders(restarted.own);
    EXPECT_EQ(listed_hids_in(list), std::vector{copied.hids.front()});
}

// Which listed entries make a planted record's holder the agent's own; the
// socket's listener is always this test process.
TEST(OwnHolders, OnlyTheListedProcessItselfListeningIsTheAgentsOwn) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::uint64_t start_shift;
        bool own;
        bool kept;  // in the list after the pass
    };
    const auto self = static_cast<std::uint32_t>(::getpid());
    const Case cases[] = {
        {"the listed process", self, 0, true, true},
        {"another running process listed for the hid", static_cast<std::uint32_t>(::getppid()), 0, false, true},
        {"the same id, started at another time (reused)", self, 1, false, false},
        {"a process that is gone", static_cast<std::uint32_t>(gone_pid()), 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("telvoro-own-holders");
        const fs::path sessions = dir / "sessions";
        PlantedHolders holder(sessions, 1, {.answers = true});
        const std::string hid = holder.hids.front();
        const auto start = process_start_ticks(static_cast<pid_t>(c.pid)).value_or(12345) + c.start_shift;
        testing::put(dir / kOwnHoldersFileName,
                     nlohmann::json::array({{{"hid", hid}, {"pid", c.pid}, {"start", start}}}).dump());

        SessionRegistry registry;
        registry.own.file = dir / kOwnHoldersFileName;
        EXPECT_EQ(reconcile_held_sessions(registry, sessions, std::make_shared<HooksContext>()), 1u);
        const auto session = lookup_held_session(registry, hid);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->adopted, !c.own);
        EXPECT_EQ(session->kept_bytes_limit, c.own ? kMaxRecentBytes : kMaxAdoptedRecentBytes);
        // An entry whose process is not the one listed is dropped.
        EXPECT_EQ(listed_hids_in(registry.own.file.value()).size(), c.kept ? 1u : 0u);
    }
}

TEST(OwnHolders, TheListKeepsOnlyRunningHoldersAndTakesNoneThatIsGone) {
    TempDir dir("telvoro-own-holders");
    OwnHolders own;
    own.file = dir / kOwnHoldersFileName;
    note_own_holder(own, "gone", gone_pid());
    EXPECT_FALSE(fs::exists(*own.file));
    note_own_holder(own, "a", ::getpid());
    note_own_holder(own, "a", ::getpid());
    note_own_holder(own, "b", ::getpid());
    EXPECT_EQ(listed_hids_in(*own.file), (std::vector<std::string>{"a", "b"}));

    OwnHolders none;
    note_own_holder(none, "a", ::getpid());
    EXPECT_TRUE(own_holders(none).empty());
}

}  // namespace
}  // namespace telvoro
