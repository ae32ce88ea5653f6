// Root in another user's home acts on the held sessions' files only as the
// home's owner and only beneath the home: what the home's user plants there
// (records naming sockets outside, links at the sessions folder's levels or at
// a record's and a log's names) leaves everything outside the home as it was,
// and the flow still answers.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/host_context.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/records.h"

namespace telvoro::home_boundary_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr uid_t kOwner = 65533;  // no entry in the user database
const std::string kHid = "bbbbbbbb-0000-4000-8000-000000000001";

pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A listening socket at `path`; accept() tells whether anyone connected.
int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

bool is_socket_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

uid_t owner_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A root-owned world beside a home of uid 65533: a 0700 folder with a
// listening and a stale socket, a 0755 folder with a file, a root file.
class HomeBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a home of another user needs root";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(home_);
        ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
        fs::create_directories(closed_);
        ASSERT_EQ(::chmod(closed_.c_str(), 0700), 0);
        listener_ = listen_at(closed_ / "listen.sock");
        ::close(listen_at(closed_ / "stale.sock"));
        fs::create_directories(open_);
        ASSERT_EQ(::chmod(open_.c_str(), 0755), 0);
        testing::put(open_ / "keep", "root's");
        testing::put(victim_, "root's");
        // A tool that takes any arguments and waits on its terminal.
        testing::put(tool_, "#!/bin/sh\nexec /bin/cat\n");
        ASSERT_EQ(::chmod(tool_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
    }

    // The sessions folder as the home's user makes it.
    void make_users_sessions_folder() {
        for (const fs::path& level : {home_ / ".telvoro", sessions_}) {
            fs::create_directory(level);
            ASSERT_EQ(::chown(level.c_str(), kOwner, kOwner), 0);
            ASSERT_EQ(::chmod(level.c_str(), 0700), 0);
        }
    }
    // A file or link the home's user puts there.
    void hand_to_user(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOwner, kOwner), 0); }

    void plant_record(const std::string& hid, const std::string& state, const std::string& sock,
                      std::uint64_t started_at = 5) {
        Meta meta;
        meta.schema = 1;
        meta.hid = hid;
        meta.session_id = "s-" + hid.substr(hid.size() - 4);
        meta.state = state;
        meta.holder_pid = static_cast<std::uint32_t>(gone_pid());
        meta.started_at = started_at;
        meta.last_activity = started_at;
        meta.sock = sock;
        testing::put(sessions_ / (hid + ".json"), meta_file_text(meta));
        hand_to_user(sessions_ / (hid + ".json"));
    }

    ProcessContext context(std::optional<fs::path> holder = std::nullopt) {
        ProcessContextOptions options;
        options.home = home_;
        options.sessions_dir = sessions_;
        options.hooks_dir = dir_ / "hooks";
        options.holder_executable = holder;
        return new_process_context(std::move(options), nullptr);
    }

    bool listener_was_reached() const {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

    void expect_root_world_unchanged() {
        EXPECT_FALSE(listener_was_reached()) << "the listener outside the home was connected to";
        EXPECT_TRUE(is_socket_file(closed_ / "listen.sock"));
        EXPECT_TRUE(is_socket_file(closed_ / "stale.sock"));
        EXPECT_EQ(mode_of(closed_), 0700u);
        EXPECT_EQ(mode_of(open_), 0755u);
        EXPECT_EQ(names_in(open_), std::set<std::string>{"keep"});
        EXPECT_EQ(testing::slurp(open_ / "keep"), "root's");
        EXPECT_EQ(testing::slurp(victim_), "root's");
        EXPECT_EQ(owner_of(victim_), 0u);
    }

    TempDir dir_{"telvoro-home-boundary"};
    fs::path home_ = dir_ / "home";
    fs::path sessions_ = home_ / ".telvoro" / "sessions";
    fs::path closed_ = dir_ / "closed";
    fs::path open_ = dir_ / "open";
    fs::path victim_ = dir_ / "victim";
    fs::path tool_ = dir_ / "tool";
    int listener_ = -1;
};

// ---------------------------------------------------------------- records naming sockets outside

class RecordSocketOutside : public HomeBoundary, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordSocketOutside, IsNeverReachedNorRemovedAndTheSessionIsListedLost) {
    make_users_sessions_folder();
    plant_record(kHid, "running", (closed_ / GetParam()).string());
    ProcessContext process = context();

    EXPECT_EQ(reconcile_held_sessions(*process.sessions), 0u);
    const auto listed = lookup_held_session(process.sessions->registry, kHid);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(session_is_lost(*listed));
    EXPECT_EQ(parse_meta(testing::slurp(sessions_ / (kHid + ".json")))->state, "lost");
    EXPECT_EQ(owner_of(sessions_ / (kHid + ".json")), kOwner) << "the record is written as the owner";
    expect_root_world_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Sockets, RecordSocketOutside, ::testing::Values("listen.sock", "stale.sock"),
                         [](const auto& info) { return std::string(info.param[0] == 'l' ? "Listening" : "Stale"); });

// A stale holder's own socket goes, removed as the owner.
TEST_F(HomeBoundary, AGoneHoldersOwnSocketIsRemoved) {
    make_users_sessions_folder();
    plant_record(kHid, "running", "");
    ::close(listen_at(sessions_ / (kHid + ".sock")));
    hand_to_user(sessions_ / (kHid + ".sock"));
    ProcessContext process = context();

    (void)reconcile_held_sessions(*process.sessions);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_ / (kHid + ".sock"))));
    const auto listed = lookup_held_session(process.sessions->registry, kHid);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(session_is_lost(*listed));
}

// ---------------------------------------------------------------- links at the sessions folder's levels

struct LinkCase {
    const char* level;  // below the home
    bool holder_process;
    friend void PrintTo(const LinkCase& c, std::ostream* out) {
        *out << c.level << (c.holder_process ? " with a holder process" : " with a holder thread");
    }
};

class LinkedSessionsFolder : public HomeBoundary, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkedSessionsFolder, FailsTheStartAndChangesNothingOutside) {
    const fs::path level = home_ / GetParam().level;
    if (level != home_ / ".telvoro") {
        fs::create_directory(home_ / ".telvoro");
        hand_to_user(home_ / ".telvoro");
    }
    fs::create_symlink(open_, level);
    hand_to_user(level);
    ProcessContext process =
        context(GetParam().holder_process ? std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY) : std::nullopt);

    const JsonAnswer answer = start_agent_session(*process.host, *process.sessions, "sid-1", AiCli::Claude, tool_.string(),
                                                  {}, home_.string(), "label", "user-1", "started", false);
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_NE(answer.body.dump().find("AGENT-START-FAILED"), std::string::npos) << answer.body;
    expect_root_world_unchanged();
    EXPECT_TRUE(fs::is_symlink(level));
}

INSTANTIATE_TEST_SUITE_P(Levels, LinkedSessionsFolder,
                         ::testing::Values(LinkCase{".telvoro", true}, LinkCase{".telvoro", false},
                                           LinkCase{".telvoro/sessions", true}, LinkCase{".telvoro/sessions", false}),
                         [](const auto& info) {
                             return fmt::format("{}{}", std::string_view(info.param.level) == ".telvoro" ? "Telvoro" : "Sessions",
                                                info.param.holder_process ? "HolderProcess" : "HolderThread");
                         });

// A home that was not there when the agent started is looked at again when
// its sessions folder is wanted: once it is the user's, a link the user put
// at .telvoro leaves root's folder as it was, and without one the folder is
// made the user's.
TEST_F(HomeBoundary, AHomeMadeAfterTheStartIsActedInAsItsOwner) {
    fs::remove_all(home_);
    ProcessContext process = context();
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), kOwner, kOwner), 0);
    fs::create_symlink(open_, home_ / ".telvoro");
    hand_to_user(home_ / ".telvoro");

    EXPECT_FALSE(open_sessions_dir(sessions_folder_of(*process.sessions)));
    (void)reconcile_held_sessions(*process.sessions);
    expect_root_world_unchanged();

    fs::remove(home_ / ".telvoro");
    EXPECT_TRUE(open_sessions_dir(sessions_folder_of(*process.sessions)));
    EXPECT_EQ(owner_of(home_ / ".telvoro"), kOwner);
    EXPECT_EQ(owner_of(sessions_), kOwner);
}

// ---------------------------------------------------------------- links at a record's and a log's names

TEST_F(HomeBoundary, LinksAtRecordAndLogNamesLeaveTheirTargets) {
    make_users_sessions_folder();
    // A gone holder whose record's temporary name leads to a root file.
    plant_record(kHid, "running", "");
    fs::create_symlink(victim_, sessions_ / (kHid + ".json.tmp"));
    hand_to_user(sessions_ / (kHid + ".json.tmp"));
    // A record that is itself a link to a root-owned record outside.
    const std::string linked = "bbbbbbbb-0000-4000-8000-000000000002";
    Meta outside;
    outside.schema = 1;
    outside.hid = linked;
    outside.state = "exited";
    outside.started_at = 9;
    testing::put(closed_ / "record.json", meta_file_text(outside));
    fs::create_symlink(closed_ / "record.json", sessions_ / (linked + ".json"));
    hand_to_user(sessions_ / (linked + ".json"));
    // A long finished session whose log name leads to a root file.
    const std::string old = "bbbbbbbb-0000-4000-8000-000000000003";
    plant_record(old, "exited", "", 1);
    fs::create_symlink(victim_, sessions_ / (old + ".log"));
    hand_to_user(sessions_ / (old + ".log"));
    ProcessContext process = context();

    (void)reconcile_held_sessions(*process.sessions);
    EXPECT_EQ(parse_meta(testing::slurp(sessions_ / (kHid + ".json")))->state, "lost");
    EXPECT_FALSE(lookup_held_session(process.sessions->registry, linked));
    prune_session_records(sessions_folder_of(*process.sessions), 10 * 86400);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_ / (old + ".json"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_ / (old + ".log"))));
    EXPECT_EQ(testing::slurp(closed_ / "record.json"), meta_file_text(outside));
    expect_root_world_unchanged();
}

// ---------------------------------------------------------------- a holder an older root agent left

// Before holders ran as the owner, a root agent's holder ran as root, its
// socket root's (0600), in the folder the upgrade hands to the home's user.
class EarlierRootHolder : public HomeBoundary, public ::testing::WithParamInterface<bool> {};

TEST_P(EarlierRootHolder, IsEndedAndListedLost) {
    const bool socket_handed_over = GetParam();
    make_users_sessions_folder();
    plant_record(kHid, "running", "");
    const fs::path socket = sessions_ / (kHid + ".sock");
    // The holder is a root process of its own, as that agent's were: it
    // writes each line a client sends it to `told`.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
            ::chmod(socket.c_str(), 0600) != 0 || ::write(told[1], "\n", 1) != 1) {
            ::_exit(1);
        }
        for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0; ::close(client)) {
            std::string line;
            char c = 0;
            while (::read(client, &c, 1) == 1 && c != '\n') line.push_back(c);
            line.push_back('\n');
            if (line.size() > 1 && ::write(told[1], line.data(), line.size()) < 0) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(told[1]);
    const auto next_line = [fd = told[0]] {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    };
    ASSERT_EQ(next_line(), "") << "the holder listens";
    if (socket_handed_over) hand_to_user(socket);
    ProcessContext process = context();

    EXPECT_EQ(reconcile_held_sessions(*process.sessions), 0u);
    const auto listed = lookup_held_session(process.sessions->registry, kHid);
    EXPECT_TRUE(listed && session_is_lost(*listed)) << "the session is listed lost";
    EXPECT_EQ(parse_meta(testing::slurp(sessions_ / (kHid + ".json")))->state, "lost");
    // Told to end its tool over its own socket; the read waits for the line.
    if (listed) {
        EXPECT_EQ(next_line(), R"({"type":"end"})");
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(told[0]);
    expect_root_world_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Sockets, EarlierRootHolder, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "HandedOver" : "RootsStill"); });

// ---------------------------------------------------------------- holders as the owner, and no boundary

class HeldInAHome : public HomeBoundary, public ::testing::WithParamInterface<bool> {};

// Both kinds of holder: the record, the socket and (for a holder process)
// the holder itself are the owner's; the agent mirrors it all the same.
TEST_P(HeldInAHome, TheHolderActsAsTheOwner) {
    const bool holder_process = GetParam();
    ProcessContext process =
        context(holder_process ? std::optional<fs::path>(TELVORO_TEST_AGENT_BINARY) : std::nullopt);
    const JsonAnswer answer = start_agent_session(*process.host, *process.sessions, "sid-1", AiCli::Claude, tool_.string(),
                                                  {}, home_.string(), "label", "user-1", "started", false);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto session = lookup_held_session(process.sessions->registry, "sid-1");
    ASSERT_TRUE(session);
    for (const fs::path& mine :
         {home_ / ".telvoro", sessions_, sessions_ / (session->hid + ".json"), session->sock.path}) {
        EXPECT_EQ(owner_of(mine), kOwner) << mine;
    }
    if (holder_process) {
        const std::string status = testing::slurp(fmt::format("/proc/{}/status", session->holder_pid));
        EXPECT_NE(status.find(fmt::format("\nUid:\t{}\t{}\t{}\t{}\n", kOwner, kOwner, kOwner, kOwner)),
                  std::string::npos)
            << status;
    }
    EXPECT_EQ(reconcile_held_sessions(*process.sessions), 0u);
    EXPECT_TRUE(session_is_running(*session));
    EXPECT_EQ(end_agent_held_sessions(*process.sessions), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return session->exit_watch.get().has_value(); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldInAHome, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Process" : "Thread"); });

// Root's own home keeps every way it had: a record may name a socket of root's anywhere.
TEST(RootsOwnHome, ARecordsSocketIsReachedAsBefore) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's own home needs root";
    TempDir dir("telvoro-home-boundary");
    const fs::path sessions = dir / ".telvoro" / "sessions";
    fs::create_directories(sessions);
    Meta meta;
    meta.schema = 1;
    meta.hid = kHid;
    meta.session_id = "s-1";
    meta.state = "running";
    meta.holder_pid = static_cast<std::uint32_t>(gone_pid());
    meta.sock = (dir / "elsewhere.sock").string();
    testing::put(sessions / (kHid + ".json"), meta_file_text(meta));
    ::close(listen_at(dir / "elsewhere.sock"));

    ProcessContextOptions options;
    options.home = dir.path();
    options.sessions_dir = sessions;
    options.hooks_dir = dir / "hooks";
    options.holder_executable = std::optional<fs::path>();
    ProcessContext process = new_process_context(std::move(options), nullptr);
    (void)reconcile_held_sessions(*process.sessions);
    EXPECT_FALSE(is_socket_file(dir / "elsewhere.sock")) << "a stale socket the record names is removed, as before";
    const auto listed = lookup_held_session(process.sessions->registry, kHid);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(session_is_lost(*listed));
}

}  // namespace telvoro::home_boundary_test
