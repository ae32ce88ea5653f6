#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/vipd_binding.h"
#include "fakes/http_test_server.h"
#include "fakes/log_capture.h"
#include "fakes/test_keys.h"
#include "vip/vipd_launch.h"
#include "vip/vipd_process.h"
#include "vipd_fixture.h"

namespace telvoro::testing {
namespace launch_test {

constexpr const char* kDevice = "0f0e0d0c-0b0a-4908-8706-050403020100";

// The length is taken from the body, so the client knows where the reply ends: the fixture's
// 39-byte session answer goes out with Content-Length: 39.
std::string http_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// An install whose daemon is the stand-in, its API a local server.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", "1", 1);
        ::unsetenv("TEL_VIPD_BIN");
        const fs::path root = daemon.root();
        layout.base_dir = root / "base";
        layout.identity_dir = root / "identity";
        layout.properties_file = root / "telvoro.properties";
        layout.state_dir = root / "state";
        layout.virtualip_dir = daemon.folder();
        fs::create_directories(layout.virtualip_dir / "bin");
        fs::copy_file(daemon.executable(), layout.virtualip_dir / "bin" / "tel-vipd");
        // The plan lies beside the copied binary and carries its name plus ".plan". Its "bridge
        // connected" line is what the supervisor later reports as bridge_connected.
        put(layout.virtualip_dir / "bin" / "tel-vipd.plan", "exit=-\nline=bridge connected\n");
        put(layout.identity_dir / "deviceuuid.txt", kDevice);
        put(layout.identity_dir / "useruuid.txt", "a1b2c3d4-e5f6-4789-8abc-def012345678");
        put(layout.identity_dir / "cloudcerts" / "UserCert.key", test_key_pem());
        put(layout.properties_file, "ostrelinApiUrl=" + server.url("127.0.0.1", "/") +
                                        "\nostrelinPublicAuthKey=plainkey\n");
    }
    void TearDown() override {
        ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
        // A handed-over daemon has no supervisor left to stop it, so the teardown kills by the
        // pids in the starts file. The first four characters of a line are skipped and the rest
        // must begin with a number, since std::stoi throws otherwise. Without the file the loop
        // does not run.
        std::ifstream in(layout.virtualip_dir / "bin" / "tel-vipd.starts");
        for (std::string line; std::getline(in, line);) ::kill(std::stoi(line.substr(4)), SIGKILL);
    }

    // Copies the layout as it stands at the call and sets no control, so a new record stands for a
    // fresh agent run over the same folders.
    VipdLaunchRecord record() const {
        VipdLaunchRecord r;
        r.layout = layout;
        r.timings = quick_timings();
        return r;
    }
    // Worked out again at each call, so it follows a test that moves virtualip_dir.
    [[nodiscard]] VipdStatePaths paths() const { return build_vipd_state_paths(layout.virtualip_dir); }

    LogCapture log;
    DaemonFolder daemon;
    // The reply is the same session s-1 for any request, so the connection count is what tells a
    // new session request from an adoption.
    TestServer server{{.reply = http_reply(R"({"sessionid":"s-1","sessionhash":"h-1"})")}};
    InstallLayout layout;
};

bool running_up(const VipdPublishedState& s) { return s.state == "running" && s.up; }

// The daemons here are children of the test itself, so a stopped one stays a
// zombie until the test ends.
bool ended(pid_t pid) { return !process_exists(pid) || read_process_facts(pid).zombie; }

TEST_F(LaunchTest, TheNextRunAdoptsAHandedOverDaemonWithItsPid) {
    auto first = record();
    launch_or_adopt_vipd(first, VipdMode::Start);
    ASSERT_TRUE(first.control);
    ASSERT_TRUE(wait_state(*first.control, running_up));
    const auto pid = read_vipd_supervisor_state(*first.control).pid;
    ASSERT_TRUE(pid);
    // The hand-over comes before the control is dropped. From here no supervisor holds the daemon,
    // yet it keeps running and its files stay behind for the next launch.
    hand_over_vipd(*first.control);
    first.control.reset();
    // A control pipe nobody reads must not hold the adoption up.
    fs::remove(paths().ctl);
    // A FIFO just made has no reader, and a plain blocking open for writing would wait until one
    // came.
    ASSERT_EQ(::mkfifo(paths().ctl.c_str(), 0600), 0);
    // Output after the hand-over counts for the next run too.
    {
        // Append mode keeps what the log already holds. The inner scope closes the stream, so the
        // line is on file before the second launch reads it.
        std::ofstream(paths().log, std::ios::app) << "TEL_VIP_STATUS {\"event\":\"assigned\",\"client\":3}\n";
    }

    auto second = record();
    launch_or_adopt_vipd(second, VipdMode::Start);
    ASSERT_TRUE(second.control);
    ASSERT_TRUE(wait_state(*second.control, running_up));
    const auto state = read_vipd_supervisor_state(*second.control);
    EXPECT_EQ(state.pid, pid);
    EXPECT_EQ(state.last_cause, "adopted");
    EXPECT_EQ(state.session, "s-1");
    // The one client is number 3 from the appended line; the daemon's plan names no client.
    EXPECT_EQ(state.clients, 1u);
    EXPECT_TRUE(state.bridge_connected);
    EXPECT_TRUE(has(log.text(), fmt::format("tel-vipd pid {} adopted from the earlier agent run (session s-1, bridge "
                                            "connected, 1 client(s) attached)",
                                            *pid)));
    // The count covers both launches, so the single connection is the session request of the
    // first.
    EXPECT_EQ(server.connections(), 1) << "an adopted daemon needs no new session";

    launch_or_adopt_vipd(second, VipdMode::Cleanup);
    // The launch call with Cleanup may return before the daemon is gone, so the test waits for
    // "idle" before it looks at the pid.
    ASSERT_TRUE(wait_state(*second.control, [](const auto& s) { return s.state == "idle"; }));
    EXPECT_TRUE(ended(static_cast<pid_t>(*pid)));
    stop_vipd_supervisor(*second.control);
}

TEST_F(LaunchTest, ADaemonOfAnotherDeviceOrWithoutSessionLineIsStopped) {
    // The first line is well formed but names another device. The second has "auth:x" where the
    // first has "auth=x", so it is not taken as a session record at all. Both must end in a stop
    // and a fresh start, with different reasons in the log.
    const struct {
        const char* session_line;
        const char* reason;
    } cases[] = {
        {"u|another-device|s|h||choice|network|auth=x|worker=y\n", "for another device / auth key / bridge"},
        {"u|d|s|h||choice|network|auth:x|worker=y\n", "(no session record)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto first = record();
        launch_or_adopt_vipd(first, VipdMode::Start);
        ASSERT_TRUE(first.control && wait_state(*first.control, running_up));
        const auto pid = *read_vipd_supervisor_state(*first.control).pid;
        hand_over_vipd(*first.control);
        first.control.reset();
        // Replaced while no supervisor is attached, so the next launch is the first to read it.
        put(paths().session, c.session_line);

        auto second = record();
        launch_or_adopt_vipd(second, VipdMode::Start);
        ASSERT_TRUE(second.control);
        // Checked without waiting: the launch has to end the old daemon before it returns.
        EXPECT_TRUE(ended(static_cast<pid_t>(pid)));
        EXPECT_TRUE(has(log.text(), fmt::format("tel-vipd pid {} is left over from an earlier agent run", pid)));
        EXPECT_TRUE(has(log.text(), c.reason));
        ASSERT_TRUE(wait_state(*second.control, running_up));
        // The stopped daemon stays a zombie of this process and so keeps its pid, which means the
        // new daemon cannot be given the same number by chance.
        EXPECT_NE(read_vipd_supervisor_state(*second.control).pid, pid);
        EXPECT_EQ(read_vipd_supervisor_state(*second.control).last_cause, "start");
        stop_vipd_supervisor(*second.control);
    }
}

// As root, a virtual-IP folder another account could change holds nothing the
// agent acts on: a daemon an earlier run handed over there is neither adopted
// nor stopped through its pid file, and no new one is started.
TEST_F(LaunchTest, AsRootAFolderAnotherAccountCouldChangeIsNotActedIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    // The folder sits two levels below "home", so that a parent directory can change owner while
    // the folder itself stays root's.
    const fs::path home = daemon.root() / "home";
    layout.virtualip_dir = home / "telvoro" / "virtualip";
    // The daemon comes from the staged place, which stays root's.
    const fs::path staged = staged_vipd_path(layout.state_dir);
    fs::create_directories(staged.parent_path());
    fs::copy_file(daemon.executable(), staged);
    put(staged.string() + ".plan", "exit=-\nline=bridge connected\n");
    auto first = record();
    launch_or_adopt_vipd(first, VipdMode::Start);
    ASSERT_TRUE(first.control && wait_state(*first.control, running_up));
    const auto pid = static_cast<pid_t>(*read_vipd_supervisor_state(*first.control).pid);
    hand_over_vipd(*first.control);
    first.control.reset();
    // Done after the hand-over, so the folder already holds a live daemon's files when it stops
    // being root's alone. The chown is not recursive: just "home" changes owner, and the expected
    // message names that directory and uid 65533.
    ASSERT_EQ(::chown(home.c_str(), 65533, 65533), 0);

    auto second = record();
    launch_or_adopt_vipd(second, VipdMode::Start);
    ASSERT_TRUE(second.control);
    // The detail is optional, so the wait asks for it along with the state; the comparison below
    // needs both.
    ASSERT_TRUE(wait_state(*second.control, [](const auto& s) { return s.state == "waiting" && s.detail; }));
    const std::string why = "the agent runs as root and " + layout.virtualip_dir.string() +
                            " is not root's alone: " + home.string() + " belongs to uid 65533";
    EXPECT_EQ(read_vipd_supervisor_state(*second.control).detail, "not_started: " + why);
    EXPECT_FALSE(has(log.text(), "adopted")) << log.text();
    EXPECT_EQ(server.connections(), 1) << "no session is asked for";
    launch_or_adopt_vipd(second, VipdMode::Cleanup);
    ASSERT_TRUE(wait_state(*second.control, [](const auto& s) { return s.state == "idle"; }));
    stop_vipd_supervisor(*second.control);
    // The second record cleaned up through its running supervisor. This one has none, so it tests
    // the other way a cleanup could reach the daemon, through the pid file. After both, the
    // process must be alive and the pid file unchanged.
    auto third = record();
    launch_or_adopt_vipd(third, VipdMode::Cleanup);
    EXPECT_FALSE(ended(pid));
    EXPECT_EQ(slurp(paths().pid), std::to_string(pid) + "\n");
    ::kill(pid, SIGKILL);
}

// The run loop's view: a stop for an update hands the daemon over, the next
// run's supervisor adopts it with the same pid, and a plain stop ends it.
TEST_F(LaunchTest, TheRunLoopBindingHandsOverAndAdopts) {
    // The slot is shared with the binding, which puts the supervisor's control there; the test
    // watches it from outside.
    auto slot = std::make_shared<VipdSlot>();
    auto binding = new_vipd_supervisor();
    binding->attach(layout, slot);
    // "keep" starts no supervisor where none is running; "run" does.
    binding->launch_or_adopt_vipd("keep");
    EXPECT_FALSE(binding->supervisor_running());
    binding->launch_or_adopt_vipd("run");
    ASSERT_TRUE(binding->supervisor_running());
    ASSERT_TRUE(slot->control);
    // The pid appears some time after the launch returns, so it is polled for before it is
    // dereferenced.
    ASSERT_TRUE(wait_until([&] { return binding->read_vipd_supervisor_state()->pid.has_value(); }));
    const pid_t pid = *binding->read_vipd_supervisor_state()->pid;
    binding->hand_over_vipd();
    EXPECT_FALSE(slot->control);
    EXPECT_FALSE(binding->read_vipd_supervisor_state());
    EXPECT_TRUE(process_exists(pid));

    // A new slot and a new binding play the next run; just the layout is shared, so the pid can
    // come from disk alone.
    auto next_slot = std::make_shared<VipdSlot>();
    auto next = new_vipd_supervisor();
    next->attach(layout, next_slot);
    next->launch_or_adopt_vipd("run");
    ASSERT_TRUE(next->supervisor_running());
    ASSERT_TRUE(wait_until([&] { return next->read_vipd_supervisor_state()->pid.has_value(); }));
    EXPECT_EQ(next->read_vipd_supervisor_state()->pid, pid);
    EXPECT_EQ(read_vipd_supervisor_state(*next_slot->control).last_cause, "adopted");
    next->send_network_event();
    next->stop_vipd_supervisor();
    EXPECT_TRUE(ended(pid));
    // A plain stop removes the pid file, while a hand-over has to leave it for the next run to
    // find.
    EXPECT_FALSE(fs::exists(paths().pid));
}

TEST_F(LaunchTest, AMissingDaemonIsReportedOncePerText) {
    fs::remove(layout.virtualip_dir / "bin" / "tel-vipd");
    auto r = record();
    launch_or_adopt_vipd(r, VipdMode::Start);
    // The same record is launched twice with nothing changed in between, which is the case where
    // the message must not be repeated.
    launch_or_adopt_vipd(r, VipdMode::Start);
    EXPECT_FALSE(r.control);
    const std::string text = log.text();
    const auto first = text.find("tel-vipd is not installed here (looked in");
    ASSERT_NE(first, std::string::npos);
    // Searching from one character past the first hit finds a second message if there is one, so
    // npos means it was logged once.
    EXPECT_EQ(text.find("tel-vipd is not installed here", first + 1), std::string::npos);
}

}  // namespace launch_test
}  // namespace telvoro::testing
