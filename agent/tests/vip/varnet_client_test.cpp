/*
 * Tests how the Varnet helper program is found, how its events are folded into a report, and how
 * it is started, watched and stopped. The first tests call plain functions on files and values
 * made on the spot. The later ones run a copy of a fake program that follows a JSON plan and
 * records its arguments, input and commands for the test to read back. Environment variables lead
 * the client to the copy and the copy to its plan, so both must be ready before a start. The
 * helper's events arrive while the test runs, so they are polled for, and the shared report is
 * read under its mutex.
 */
#include "vip/varnet_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/companions.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"

namespace telvoro::vip {
namespace varnet_client_test {

using telvoro::testing::LogCapture;
using telvoro::testing::slurp;
using telvoro::testing::TempDir;
using telvoro::testing::wait_until;
using namespace std::chrono_literals;

// The tests run copies of this program in their own folders, not this file itself.
const fs::path kFakeHelper = fs::path(TELVORO_TEST_FAKE_PROGRAMS_DIR) / "fake_telvoro_vip";

// Writes a file and makes its missing parent folders. The stream is a temporary that closes at the
// end of its statement, so the bytes are on disk before the mode is set. The explicit chmod keeps
// the umask from removing bits such as the group write bit in 0775.
void put(const fs::path& path, const std::string& bytes, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Stands in for the manifest check and fails for every path; its text must turn up at the end of
// the refusal message.
Status refuse_all(const fs::path&) { return fail("no signed manifest is kept beside it"); }

TEST(LocateVarnetHelper, RefusesUnsafeCandidatesAndUnverifiedStagedCopy) {
    TempDir dir("vip-locate");
    const fs::path state = dir / "state";
    const fs::path installed = dir / "installed";
    // The helper is looked for beside the staged daemon, in the same vipd folder.
    const fs::path staged = build_varnet_helper_path(staged_vipd_path(state));
    EXPECT_EQ(staged, state / "vipd" / "telvoro-vip");

    // Nothing anywhere.
    auto none = locate_varnet_helper(std::nullopt, state, refuse_all, installed);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "not installed");

    // The staged copy without a kept manifest is refused; the installed one is used unchecked.
    put(staged, "#!/bin/sh\n");
    // Nothing is installed yet, so the reason for refusing the staged copy is returned instead of
    // a bare "not installed".
    auto refused = locate_varnet_helper(std::nullopt, state, refuse_all, installed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), staged.string() + " is refused (R-9): no signed manifest is kept beside it");
    put(installed / "telvoro-vip", "#!/bin/sh\n");
    EXPECT_EQ(locate_varnet_helper(std::nullopt, state, refuse_all, installed).value(), installed / "telvoro-vip");
    // The files are the same as in the line before and only the check now accepts, so the result
    // shows that a verified staged copy comes before the installed one.
    EXPECT_EQ(locate_varnet_helper(std::nullopt, state, [](const fs::path&) -> Status { return {}; }, installed).value(),
              staged);

    // An override that is a link, group-writable or not executable is refused and the search goes on.
    const fs::path target = dir / "real-helper";
    put(target, "#!/bin/sh\n");
    // The link leads to a proper executable, so being a link is the only reason left to refuse it.
    fs::create_symlink(target, dir / "link-helper");
    // 0775 differs from the accepted 0755 only in the group write bit, and 0644 below lacks the
    // execute bits, so each file breaks one rule.
    put(dir / "group-writable", "#!/bin/sh\n", 0775);
    put(dir / "plain", "#!/bin/sh\n", 0644);
    for (const auto& name : {"link-helper", "group-writable", "plain"}) {
        const fs::path override_path = dir / name;
        // With the installed copy gone, the override's own error comes out; it is put back below
        // to show that the search moves on past a bad override.
        fs::remove(installed / "telvoro-vip");
        // This state folder has no staged copy, which leaves only the override and the installed
        // helper in play.
        auto result = locate_varnet_helper(override_path.string(), dir / "other-state", refuse_all, installed);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), override_path.string() + " is a link, not executable or writable by others");
        put(installed / "telvoro-vip", "#!/bin/sh\n");
        EXPECT_EQ(locate_varnet_helper(override_path.string(), dir / "other-state", refuse_all, installed).value(),
                  installed / "telvoro-vip");
    }
}

TEST(LocateVarnetHelper, AsRootACopyInAFolderSomeoneElseOwnsIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir dir("vip-locate-root");
    const fs::path state = dir / "state";
    const fs::path staged = build_varnet_helper_path(staged_vipd_path(state));
    put(staged, "#!/bin/sh\n");
    // The owner changes two levels above the helper, on the state folder, so the check has to
    // cover the folders above the file and not just the nearest one.
    ASSERT_EQ(::chown(state.c_str(), 65533, 65533), 0);
    // The manifest check accepts everything here, so the ownership of the folder is the only
    // possible reason for the refusal.
    const auto accept = [](const fs::path&) -> Status { return {}; };
    auto refused = locate_varnet_helper(std::nullopt, state, accept, dir / "installed");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), staged.string() + " passed over: the agent runs as root and " + state.string() +
                                   " does not belong to root");
    put(dir / "installed" / "telvoro-vip", "#!/bin/sh\n");
    EXPECT_EQ(locate_varnet_helper(std::nullopt, state, accept, dir / "installed").value(),
              dir / "installed" / "telvoro-vip");
}

TEST(LocalPrefixes, NetworksOfOrdinaryInterfacesOnce) {
    const auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
    const std::vector<InterfaceAddress> addresses{
        {"eth0", ip(10, 1, 2, 3), ip(255, 255, 0, 0)},       {"eth1", ip(10, 1, 9, 9), ip(255, 255, 0, 0)},
        {"utun4", ip(192, 168, 7, 1), ip(255, 255, 255, 0)}, {"wg0", ip(172, 16, 0, 1), ip(255, 240, 0, 0)},
        {"telvip0", ip(100, 64, 0, 2), ip(255, 192, 0, 0)},  {"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0)},
        {"eth2", ip(169, 254, 3, 4), ip(255, 255, 0, 0)},    {"wlan0", ip(192, 168, 1, 20), ip(255, 255, 255, 0)},
    };
    EXPECT_EQ(local_prefixes(addresses), (std::vector<std::string>{"10.1.0.0/16", "192.168.1.0/24"}));
}

TEST(HelperEvents, UpdateTheReport) {
    VarnetHelperReport report;
    // The time is passed in with each event, so last_receive can be compared exactly.
    const auto t0 = std::chrono::steady_clock::now();
    // An address of blanks is empty after trimming and must not count as an assignment.
    apply_helper_event(report, R"({"type":"assigned","assignment":{"address":"  "}})", t0);
    EXPECT_FALSE(report.assignment);
    apply_helper_event(report,
                       R"({"type":"assigned","assignment":{"address":" 100.96.0.2 ","remap":{"a":"b","c":1},"deviceAddress":"100.96.0.9"}})",
                       t0);
    ASSERT_TRUE(report.assignment);
    EXPECT_EQ(report.assignment->address, "100.96.0.2");
    // Only text values survive in the remap, so the entry with the number 1 is left out while the
    // rest of the assignment is kept.
    EXPECT_EQ(report.assignment->remap, (std::map<std::string, std::string>{{"a", "b"}}));
    EXPECT_EQ(report.assignment->device_address, "100.96.0.9");
    EXPECT_FALSE(report.assignment->gateway);

    apply_helper_event(report, R"({"type":"failed"})", t0);
    // A failure without a message gets a fixed text, so the report still shows that something
    // failed.
    EXPECT_EQ(report.failure, "the Varnet helper failed");
    // The helper's text is cut to 300 characters, here from 400, which bounds what one event can
    // put in the report.
    apply_helper_event(report, R"({"type":"failed","message":")" + std::string(400, 'x') + "\"}", t0);
    EXPECT_EQ(report.failure, std::string(300, 'x'));

    apply_helper_event(report, R"({"type":"traffic","up":5,"down":7})", t0);
    // The down counter went from nothing to 7, which counts as receiving.
    EXPECT_EQ(report.last_receive, t0);
    apply_helper_event(report, R"({"type":"traffic","up":9,"down":7})", t0 + 5s);
    EXPECT_EQ(report.last_receive, t0);  // down did not grow
    EXPECT_EQ(report.up, 9u);
    // Any reach event proves that something was received. One without a round trip time moves
    // last_receive to t0 + 7 s but keeps the 12 ms measured before.
    apply_helper_event(report, R"({"type":"reach","rtt_ms":12})", t0 + 6s);
    apply_helper_event(report, R"({"type":"reach"})", t0 + 7s);
    EXPECT_EQ(report.rtt_ms, 12u);
    EXPECT_EQ(report.last_receive, t0 + 7s);

    // A value of the wrong type is ignored and not converted: the text "yes" does not make the
    // path direct.
    apply_helper_event(report, R"({"type":"path","direct":"yes"})", t0);
    EXPECT_FALSE(report.direct);
    // A line that is not JSON must be passed over without an exception, and the next event must
    // still be applied.
    apply_helper_event(report, "not json", t0);
    apply_helper_event(report, R"({"type":"stopped"})", t0);
    EXPECT_TRUE(report.stopped);

    // Sends n = 0 to 2048, one more than the queue holds. The oldest entry, n = 0, makes room and
    // is counted as dropped, so the queue now begins at n = 1.
    for (int i = 0; i < 2049; ++i) apply_helper_event(report, fmt::format(R"({{"type":"inbound","n":{}}})", i), t0);
    EXPECT_EQ(report.inbound.size(), kMaxQueuedInbound);
    EXPECT_EQ(report.dropped_inbound, 1u);
    EXPECT_EQ(report.inbound.front()["n"], 1);
}

TEST(SecretEquals, ComparesWholeBytes) {
    EXPECT_TRUE(secret_equals("abc", "abc"));
    EXPECT_FALSE(secret_equals("abc", "abd"));
    // A secret that merely begins with the other one is not equal, so the length has to count as
    // well as the bytes.
    EXPECT_FALSE(secret_equals("abc", "abcd"));
    EXPECT_FALSE(secret_equals("", "a"));
}

// A helper run against the fake program, copied per test so the feature cache
// sees a new file each time.
class HelperRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, writing to a helper that has already closed its input would kill the whole
        // test process instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN);  // as the agent does
        helper_bin_ = dir_ / "bin" / "telvoro-vip";
        fs::create_directories(helper_bin_.parent_path());
        fs::copy_file(kFakeHelper, helper_bin_);
        ::setenv("TEL_VIP_HELPER_BIN", helper_bin_.c_str(), 1);
        ::setenv("FAKE_TELVORO_VIP_PLAN", (dir_ / "plan.json").c_str(), 1);
        ::setenv("TELVORO_LOBBY_CODE", "LOBBY-SECRET", 1);
    }
    // Runs after failed assertions too, so no helper outlives its test. Some tests have already
    // stopped theirs or never got it running, so the stop has to accept a helper in either
    // condition.
    void TearDown() override {
        if (helper_) stop_varnet_helper(*helper_);
        ::unsetenv("TEL_VIP_HELPER_BIN");
        ::unsetenv("FAKE_TELVORO_VIP_PLAN");
        ::unsetenv("TELVORO_LOBBY_CODE");
    }

    // Replaces the whole previous plan and adds the path of the record file. The value is taken by
    // copy, so the caller's object does not gain that entry.
    void plan(Json value) {
        value["record"] = (dir_ / "record.jsonl").string();
        put(dir_ / "plan.json", value.dump(), 0644);
    }
    // Reads the record afresh on each call, one JSON value per line, so a test sees what the fake
    // program has written up to now.
    std::vector<Json> records() const {
        std::vector<Json> out;
        std::istringstream in(slurp(dir_ / "record.jsonl"));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    // Gives the first record of that event. It is returned by copy because the list it comes from
    // ends with the loop.
    std::optional<Json> record_of(const std::string& event) const {
        for (auto& r : records()) {
            if (r["event"] == event) return r;
        }
        return std::nullopt;
    }
    std::expected<void, VarnetHelperStartError> start(std::string label = "devicelumo",
                                                      std::optional<std::string> interface = std::nullopt) {
        // Each call makes a new helper object. The client id is padded with blanks on purpose,
        // since the arguments must show it trimmed. The manifest check refuses everything, yet
        // starts succeed, because the helper named by the environment variable is not subject to
        // it.
        helper_ = std::make_shared<VarnetHelper>(
            VarnetHelperOptions{dir_ / "state", dir_ / "varnet", std::move(label), " client-7 ", std::move(interface),
                                true, refuse_all});
        // The address carries relay-secret so that a test can search the arguments for it.
        return start_varnet_helper(helper_, "ws://127.0.0.1:1/?r=relay-secret");
    }

    // Declared first and so destroyed last: the folder with the program, plan and record remains
    // until the helper object is gone.
    TempDir dir_{"vip-run"};
    fs::path helper_bin_;
    std::shared_ptr<VarnetHelper> helper_;
    LogCapture log_;
};

TEST_F(HelperRun, StartsWithSecretsOnStdinAndReadsEvents) {
    plan({{"features", {"secrets_stdin", "reach_probe", "self_only"}},
          {"hello", "wrong_then_ok"},
          {"events", {R"({"type":"path","direct":true})", R"({"type":"inbound","src":"100.96.0.3"})",
                      R"({"type":"assigned","assignment":{"address":"100.96.0.2"}})"}}});
    // The plan asks for the wrong_then_ok greeting, and the start has to succeed in spite of it.
    ASSERT_TRUE(start("devicelumo", "telvip3")) << log_.text();
    EXPECT_EQ(helper_features(*helper_), (std::vector<std::string>{"secrets_stdin", "reach_probe", "self_only"}));

    auto args = record_of("args");
    ASSERT_TRUE(args);
    const auto list = (*args)["args"].get<std::vector<std::string>>();
    // Must hold before the list is sliced from its sixth entry below; a shorter list would put
    // that iterator past the end.
    ASSERT_GE(list.size(), 5u);
    EXPECT_EQ(list[0], "--secrets-stdin");
    EXPECT_EQ(list[1], "--report-port");
    // The port and the local prefixes, at places 2 and 4, depend on the machine, so the exact
    // comparison begins after them.
    EXPECT_EQ(std::vector<std::string>(list.begin() + 5, list.end()),
              (std::vector<std::string>{"--client-id", "client-7", "--full-tunnel", "--self-only", "--reach-probe",
                                        "--ifname", "telvip3", "--routes-by-command"}));
    EXPECT_EQ(list[3], "--local-prefixes");
    // The lobby code was put in this process's environment during set-up and must not be passed on
    // to the helper.
    EXPECT_FALSE((*args)["lobby_code_set"].get<bool>());
    for (const auto& arg : list) EXPECT_EQ(arg.find("relay-secret"), std::string::npos);
    // The address with its secret and a 64 character token arrive on standard input, which does
    // not show in a process list as arguments do.
    auto stdin_line = Json::parse(record_of("stdin").value()["line"].get<std::string>());
    EXPECT_EQ(stdin_line["worker_url"], "ws://127.0.0.1:1/?r=relay-secret");
    EXPECT_EQ(stdin_line["token"].get<std::string>().size(), 64u);

    // The assignment is the last event in the plan, so once it is in the report the path and
    // inbound events before it have been applied as well, and the checks below need no polling of
    // their own.
    ASSERT_TRUE(wait_until([&] {
        auto report = clone_varnet_helper_state(*helper_);
        std::lock_guard lock(report->mutex);
        return report->assignment.has_value();
    }));
    EXPECT_TRUE(read_varnet_helper_flag(*helper_));
    EXPECT_TRUE(log_.has("devicelumo: path direct"));
    EXPECT_TRUE(log_.has("on telvip3"));
    auto [inbound, dropped] = drain_inbound_reports(*helper_);
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0]["src"], "100.96.0.3");
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(is_varnet_helper_running(*helper_));

    struct stat st {};
    // With an interface name given, the log file is named after the label and the interface, and
    // only its owner may read it.
    ASSERT_EQ(::stat((dir_ / "varnet" / "devicelumo-telvip3.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Taken before the stop, so the final report can still be read after the helper has been shut
    // down.
    const auto report = clone_varnet_helper_state(*helper_);
    stop_varnet_helper(*helper_);
    EXPECT_FALSE(is_varnet_helper_running(*helper_));
    {
        std::lock_guard lock(report->mutex);
        EXPECT_TRUE(report->stopped) << "the reader has ended when the stop returns";
    }
    // The helper is asked to stop by a command before any force is used, and its record shows that
    // it got that command.
    EXPECT_EQ(record_of("cmd").value()["line"], R"({"cmd":"stop"})");
    EXPECT_TRUE(log_.has("devicelumo: Varnet helper stopped"));
}

TEST_F(HelperRun, OverlongReportLineIsDroppedAndReadingGoesOn) {
    plan({{"features", {"secrets_stdin"}},
          {"events", {std::string(3 << 20, 'a'), R"({"type":"path","direct":true})"}}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_until([&] { return read_varnet_helper_flag(*helper_); }));
    EXPECT_TRUE(is_varnet_helper_running(*helper_));
}

TEST_F(HelperRun, HelperWithoutStdinSecretsIsRefusedForEveryLabel) {
    // The helper announces a feature, but not secrets_stdin, so it is refused before launch
    // whatever its label.
    plan({{"features", {"self_only"}}});
    for (const char* label : {"devicelumo", "join", "lumoout"}) {
        auto started = start(label);
        ASSERT_FALSE(started) << label;
        EXPECT_EQ(started.error().code, "start_failed");
        EXPECT_TRUE(started.error().message.starts_with("the Varnet helper on this machine is too old"));
    }
    EXPECT_FALSE(record_of("args")) << "no helper may run with its secrets as arguments";
}

TEST_F(HelperRun, StartFailures) {
    plan({{"features", {"secrets_stdin"}}, {"exit_at_once", 3}});
    auto ended = start();
    ASSERT_FALSE(ended);
    // The message gives the exit status and the log to look at. Without an interface name that log
    // is called after the label alone.
    EXPECT_EQ(ended.error().message, "the Varnet helper ended at once (exit status: 3) - see devicelumo.log");

    ::setenv("TEL_VIP_HELPER_BIN", (dir_ / "missing").c_str(), 1);
    auto missing = start("join");
    ASSERT_FALSE(missing);
    // A missing helper has a code of its own, apart from start_failed. The caller gets a general
    // sentence, while the precise reason goes to the log.
    EXPECT_EQ(missing.error().code, "host_not_supported");
    EXPECT_EQ(missing.error().message, "The Varnet helper is not installed.");
    EXPECT_TRUE(log_.has("join: no Varnet helper is started: not installed"));
}

TEST_F(HelperRun, EndOfReportConnectionMeansStopped) {
    // The greeting is all that a start waits for, so it succeeds even though the connection closes
    // right afterwards.
    plan({{"features", {"secrets_stdin"}}, {"close_after_hello", true}});
    ASSERT_TRUE(start());
    // The process lingers; the closed report connection alone says it stopped.
    ASSERT_TRUE(wait_until([&] { return !is_varnet_helper_running(*helper_); }));
}

TEST_F(HelperRun, StopKillsAHelperThatIgnoresIt) {
    plan({{"features", {"secrets_stdin"}}, {"ignore_stop", true}});
    ASSERT_TRUE(start());
    const auto before = std::chrono::steady_clock::now();
    stop_varnet_helper(*helper_);
    const auto took = std::chrono::steady_clock::now() - before;
    // The lower bound shows that the helper was given time to obey the command; the upper one
    // shows that it was then ended by force and not waited for without limit.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
    EXPECT_FALSE(is_varnet_helper_running(*helper_));
}

TEST_F(HelperRun, FeatureQueryUsesFirstJsonLineAndCachesSlowHelpers) {
    // The first line is not JSON and is skipped, the second is used without its number, and the
    // third is not looked at, which gives a and b.
    plan({{"features_output", "starting up\n{\"features\":[\"a\",1,\"b\"]}\n{\"features\":[\"c\"]}\n"}});
    EXPECT_EQ(query_helper_features(helper_bin_), (std::vector<std::string>{"a", "b"}));

    // A second copy under another name, because the answer for the first program may already be in
    // the cache.
    const fs::path slow = dir_ / "bin" / "slow-helper";
    fs::copy_file(kFakeHelper, slow);
    plan({{"features", {"secrets_stdin"}}, {"features_sleep_ms", 3000}});
    // The answer would take 3000 ms against a limit of 300 ms, and running out of time counts as
    // having no features.
    EXPECT_TRUE(query_helper_features(slow, 300ms).empty());
    // The program could now answer at once, but only the plan has changed and not the program
    // file, so the remembered empty answer still stands.
    plan({{"features", {"secrets_stdin"}}});
    EXPECT_TRUE(query_helper_features(slow, 300ms).empty()) << "featureless until the file changes";
}

}  // namespace varnet_client_test
}  // namespace telvoro::vip
