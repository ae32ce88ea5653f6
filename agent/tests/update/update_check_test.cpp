/*
 * Runs the whole update check against a fake release server and service held in memory, with real
 * files in a temporary folder. A run delivers reports, asks for the status, fetches and verifies
 * the manifest, then stages a newer agent or brings the companions up to date. Tests set the job,
 * the status and the published files first, then call run and look at the outcome and at what is
 * on disk. The downloaded agents are small shell scripts, so their trial run really executes.
 */
#include "update/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fakes/temp_dir.h"
#include "service/actions.h"
#include "update/file_digest.h"
#include "update/release_signer.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

constexpr const char* kTarget = "x86_64-unknown-linux-gnu";
constexpr const char* kBase = "https://dl.test/agent";

std::string sha256_of(std::string_view bytes) { return hex_lower(sha256(bytes)); }

// A release stand-in: manifests, signatures and files by URL, and a service
// that records what it was asked.
class Check : public ::testing::Test {
protected:
    // The fakes capture the fixture and look at its maps and status when called, so a test can
    // change them between two runs without setting up again.
    void SetUp() override {
        put(exe, "running agent");
        // The other versions in these tests are relative to this one: 1.2.61 is an update, 1.2.59
        // is older.
        job.own_version = "1.2.60";
        job.target_name = kTarget;
        job.vipd_path = dir / "state" / "vipd" / "tel-vipd";
        services.connect = [this](const InstallLayout&) -> Result<ServiceLink> {
            return ServiceLink{
                .send_report = [this](const Report& r) -> Status {
                    // Recorded before the refusal, so a refused report counts as sent too. A
                    // detail of "refuse" makes just that report fail.
                    sent.push_back(r);
                    if (r.detail == "refuse") return fail("HTTP 500");
                    return {};
                },
                .fetch_status = [this]() -> Result<std::optional<AgentStatus>> {
                    ++status_requests;
                    return status;
                },
            };
        };
        // A URL that was not published fails as a 404 would, so erasing an entry simulates a
        // missing file.
        services.get = [this](std::string_view url, std::uint64_t) -> Result<std::string> {
            const auto it = files.find(std::string(url));
            if (it == files.end()) return fail("curl exit 22: 404");
            return it->second;
        };
        services.download = [this](std::string_view url, const fs::path& to, std::uint64_t) -> Status {
            const auto it = files.find(std::string(url));
            if (it == files.end()) return fail("curl exit 22: 404");
            put(to, it->second);
            return {};
        };
        // Companion files here are plain text that could not run, so the recognisers accept
        // anything by default. A test replaces one of them to simulate a companion that does not
        // work on this machine.
        services.recognisers = {.vipd = [](const fs::path&) { return true; },
                                .vip_helper = [](const fs::path&) { return true; },
                                .link = [](const fs::path&) { return true; }};
        // The signer's key is the only one in the source, so a manifest signed by another signer
        // must fail.
        services.source = ReleaseSource{.base_url = kBase, .keys = {signer.public_key()}};
        services.test_run_limit = std::chrono::milliseconds(2000);
    }

    // Publishes a manifest for `channel` whose target is the script `agent`.
    void publish(const std::string& version, const std::string& agent, std::string extra = {},
                 const std::string& channel = "stable", std::uint64_t issued = 10) {
        // The files are stored under the stable URL whatever the channel argument says. That lets
        // a test serve a manifest that names another channel. Publishing again replaces the agent,
        // the manifest and the signature together, so they match.
        files["https://dl.test/bin/agent"] = agent;
        // The extra text lands at the top level of the manifest and the companions inside the
        // target, right after its size. Both must therefore begin with a comma when not empty.
        const std::string manifest = fmt::format(
            R"({{"version":"{}","channel":"{}","issued":{}{},"targets":{{"{}":{{"url":"https://dl.test/bin/agent",)"
            R"("sha256":"{}","size":{}{}}}}}}})",
            version, channel, issued, std::move(extra), kTarget, sha256_of(agent), agent.size(), companions);
        files[fmt::format("{}/stable/manifest.json", kBase)] = manifest;
        files[fmt::format("{}/stable/manifest.json.sig", kBase)] = signer.sign_manifest(manifest);
    }

    // Only collects text for the next manifest, so it has to be called before publish. Entries add
    // up over several calls and stay for later manifests of the same test.
    void add_companion(const std::string& key, const std::string& name, const std::string& bytes) {
        files["https://dl.test/bin/" + name] = bytes;
        companions += fmt::format(R"(,"{}":{{"url":"https://dl.test/bin/{}","sha256":"{}","size":{}}})", key, name,
                                  sha256_of(bytes), bytes.size());
    }

    // The printed line is independent of the manifest, so a binary can claim a version other than
    // the published one. The line must not contain a single quote, which would end the shell
    // string.
    static std::string agent_saying(const std::string& line) {
        return fmt::format("#!/bin/sh\necho '{}'\n", line);
    }

    UpdateOutcome run() { return check_for_update(job, InstallLayout{}, exe, services); }

    testing::ReleaseSigner signer;
    TempDir dir{"update-check"};
    fs::path exe = dir / "telvoro-agent";
    UpdateJob job;
    UpdateCheckServices services;
    std::map<std::string, std::string> files;
    std::string companions;
    std::optional<AgentStatus> status = AgentStatus{};
    std::vector<Report> sent;
    int status_requests = 0;
};

// Both reports are attempted, and only the refused one comes back for a later try. The status is
// not even requested.
TEST_F(Check, WithoutACheckOnlyReportsAreDelivered) {
    job.check = false;
    job.reports = {Report{"version", "1.2.60", "stable", ""}, Report{"bad", "1.2.59", "stable", "refuse"}};
    const auto outcome = run();
    EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Nothing);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(outcome.undelivered, std::vector<Report>{job.reports[1]});
    EXPECT_EQ(status_requests, 0);
}

// Nothing is published here, so a run that went past the gate would fail on the manifest fetch
// instead of giving these texts.
TEST_F(Check, TheRolloutGatePauses) {
    status.reset();
    EXPECT_EQ(run().result.text, "status_unavailable");
    status = AgentStatus{.channel = "test", .channel_paused = false, .rollout_paused = false, .version = {}};
    auto outcome = run();
    EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Paused);
    EXPECT_EQ(outcome.result.text, "unknown_channel");
    EXPECT_EQ(outcome.status_channel, "test");
    // With both flags set, the rollout pause is the reason given.
    status = AgentStatus{.channel = "stable", .channel_paused = true, .rollout_paused = true, .version = {}};
    EXPECT_EQ(run().result.text, "rollout_paused");
}

// An older release counts as up to date, so there is no downgrade. 1.3.0 demands at least 1.2.70,
// which the running 1.2.60 does not meet.
TEST_F(Check, DecidesOnAVerifiedManifest) {
    struct Case {
        std::string version;
        std::string extra;
        std::string channel;
        std::string result;
    };
    job.refused = {"1.2.61"};
    const Case cases[] = {
        {"1.2.60", "", "stable", "UpToDate"},
        {"1.2.59", "", "stable", "UpToDate"},
        {"1.2.61", "", "stable", "MarkedBad(\"1.2.61\")"},
        {"1.3.0", R"(,"minVersion":"1.2.70")", "stable", "TooOld(\"1.2.70\")"},
        {"1.2.62", "", "owner", "WrongChannel(\"owner\")"},
    };
    for (const Case& c : cases) {
        publish(c.version, agent_saying("telvoro-agent " + c.version), c.extra, c.channel);
        const auto outcome = run();
        EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Decided) << c.version;
        EXPECT_EQ(outcome.result.text, c.result) << c.version;
        // The channel and stamp are handed back even when the manifest leads to no update.
        EXPECT_EQ(outcome.manifest_channel, c.channel);
        EXPECT_EQ(outcome.issued, 10u);
    }
    // The manifest lists a single target, so any other name finds no entry.
    job.target_name = "universal-apple-darwin";
    publish("1.2.62", agent_saying("telvoro-agent 1.2.62"));
    EXPECT_EQ(run().result.text, "NoTarget");
}

TEST_F(Check, RefusesAReplayedOrBadlySignedManifest) {
    job.issued = {{"stable", 11}};
    publish("1.2.61", agent_saying("telvoro-agent 1.2.61"), "", "stable", 10);
    auto outcome = run();
    EXPECT_EQ(outcome.result.text,
              "manifest of 1.2.61 issued 10 is older than one already seen on stable (11) - refused (replay)");
    // A refused manifest hands back no stamp, so the caller gets nothing to remember from it.
    EXPECT_FALSE(outcome.issued);
    EXPECT_FALSE(fs::exists(new_path(exe)));

    job.issued = {{"stable", 10}};  // an equal stamp passes
    EXPECT_EQ(run().result.kind, CheckResult::Kind::Staged);

    // Here both the key and the signed text differ from what is published.
    files[fmt::format("{}/stable/manifest.json.sig", kBase)] = testing::ReleaseSigner().sign_manifest("{}");
    EXPECT_EQ(run().result.text, "manifest signature invalid");
    files.erase(fmt::format("{}/stable/manifest.json.sig", kBase));
    EXPECT_EQ(run().result.text, "manifest: curl exit 22: 404");
}

TEST_F(Check, StagesATestedBinaryWithItsRecord) {
    // Text after the version does not matter: the build note still passes as 1.2.61.
    const std::string agent = agent_saying("telvoro-agent 1.2.61 (build 7)");
    publish("1.2.61", agent);
    const auto outcome = run();
    EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Staged) << outcome.result.text;
    EXPECT_EQ(outcome.result.text, "1.2.61");
    EXPECT_EQ(slurp(new_path(exe)), agent);
    // The record is the digest, a space, the size and a newline, describing the staged file.
    EXPECT_EQ(slurp(new_record_path(exe)), fmt::format("{} {}\n", sha256_of(agent), agent.size()));
    EXPECT_FALSE(fs::exists(part_path(exe)));
    struct stat info {};
    ASSERT_EQ(::stat(new_path(exe).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // Staging leaves the running binary as it was; the swap is a separate step.
    EXPECT_EQ(slurp(exe), "running agent");
}

TEST_F(Check, RefusesABinaryThatFailsItsChecksAndNeverRunsAnUnverifiedOne) {
    const fs::path marker = dir / "ran";
    struct Case {
        std::string agent;
        bool tamper;
        std::string failure;
    };
    const Case cases[] = {
        {agent_saying("telvoro-agent v1.2.61"), false, "verify 1.2.61: the binary says v1.2.61, the manifest 1.2.61"},
        {agent_saying("someone-else 1.2.61"), false, "verify 1.2.61: the binary does not run here"},
        {"#!/bin/sh\nexit 3\n", false, "verify 1.2.61: the binary does not run here"},
        // A test run that never ends counts as one that failed.
        {"#!/bin/sh\nsleep 30\n", false, "verify 1.2.61: the binary does not run here"},
        {fmt::format("#!/bin/sh\ntouch '{}'\necho telvoro-agent 1.2.61\n", marker.string()), true,
         "verify 1.2.61: sha256 mismatch"},
    };
    for (const Case& c : cases) {
        publish("1.2.61", c.agent);
        // Changed after publishing, so the manifest still holds the old digest. Flipping one bit
        // keeps the size the same, which leaves the digest as the check that has to catch it.
        if (c.tamper) files["https://dl.test/bin/agent"][12] ^= 1;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = run();
        // The script that sleeps 30 s must be cut off by the 2 s limit from the setup; 10 s leaves
        // room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Failed);
        EXPECT_EQ(outcome.result.text, c.failure);
        EXPECT_FALSE(fs::exists(part_path(exe)));
        EXPECT_FALSE(fs::exists(new_path(exe)));
    }
    EXPECT_FALSE(fs::exists(marker));
}

// Each companion takes a different path: tel-vipd already matches and is left alone, tel-link is
// missing and gets installed, and telvoro-vip is downloaded but not recognised. The agent is
// already at the published version, which does not keep the companions from being handled.
TEST_F(Check, BringsTheCompanionsToTheRunningRelease) {
    const fs::path vipd = *job.vipd_path;
    put(vipd, "vipd 1.2.60");  // already in place
    add_companion("vipd", "tel-vipd", "vipd 1.2.60");
    add_companion("link", "tel-link", "link 1.2.60");
    add_companion("vipHelper", "telvoro-vip", "helper 1.2.60");
    services.recognisers.vip_helper = [](const fs::path&) { return false; };
    publish("1.2.60", agent_saying("telvoro-agent 1.2.60"));
    const fs::file_time_type before = fs::last_write_time(vipd);

    const auto outcome = run();
    EXPECT_EQ(outcome.result.text, "UpToDate");
    EXPECT_EQ(outcome.companions.vipd.kind, CompanionOutcome::Kind::Done);
    EXPECT_FALSE(outcome.companions.vipd.installed);
    // An unchanged time shows the file was not rewritten, which comparing equal bytes could not
    // tell.
    EXPECT_EQ(fs::last_write_time(vipd), before);
    EXPECT_EQ(outcome.companions.link.kind, CompanionOutcome::Kind::Done);
    EXPECT_TRUE(outcome.companions.link.installed);
    EXPECT_EQ(slurp(vipd.parent_path() / "tel-link"), "link 1.2.60");
    EXPECT_EQ(outcome.companions.vip_helper.error, "the telvoro-vip does not run here");
    EXPECT_FALSE(fs::exists(vipd.parent_path() / "telvoro-vip"));
    EXPECT_FALSE(fs::exists(vipd.parent_path() / "telvoro-vip.part"));
    // The manifest is kept beside the companions byte for byte, even though the helper failed.
    EXPECT_EQ(slurp(vipd.parent_path() / "manifest.json"), files[fmt::format("{}/stable/manifest.json", kBase)]);
}

// A failed tel-vipd does not stop tel-link from being installed, but it does keep the manifest
// from being stored.
TEST_F(Check, TheManifestIsNotKeptWhenTelVipdFailed) {
    add_companion("vipd", "tel-vipd", "vipd 1.2.60");
    add_companion("link", "tel-link", "link 1.2.60");
    services.recognisers.vipd = [](const fs::path&) { return false; };
    publish("1.2.60", agent_saying("telvoro-agent 1.2.60"));
    const auto outcome = run();
    EXPECT_EQ(outcome.companions.vipd.error, "the tel-vipd does not run here");
    EXPECT_TRUE(outcome.companions.link.installed);
    EXPECT_FALSE(fs::exists(job.vipd_path->parent_path() / "manifest.json"));
}

// The downloads are tried out with the agent's rights: as root, never from a
// folder someone else could change between the check and the run.
TEST_F(Check, AsRootNothingIsTriedOutWhereSomeoneElseCouldSwapIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    const fs::path marker = dir / "ran";
    ASSERT_EQ(::chown(dir.path().c_str(), 65533, 65533), 0);
    // The companions live two folders further down, yet the same folder is named for them, so the
    // ownership of parent folders counts as well.
    const std::string why = " passed over: the agent runs as root and " + dir.path().string() +
                            " does not belong to root";

    publish("1.2.61", fmt::format("#!/bin/sh\ntouch '{}'\necho telvoro-agent 1.2.61\n", marker.string()));
    auto outcome = run();
    EXPECT_EQ(outcome.result.kind, CheckResult::Kind::Failed);
    EXPECT_EQ(outcome.result.text, "verify 1.2.61: " + part_path(exe).string() + why);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(part_path(exe)));
    EXPECT_FALSE(fs::exists(new_path(exe)));

    int tried = 0;
    // Counts its calls and would accept the file, so a count of 0 proves the refusal came before
    // any try.
    services.recognisers.link = [&](const fs::path&) { return ++tried, true; };
    add_companion("link", "tel-link", "link 1.2.60");
    // Publishing the running version again skips the agent download and leaves just the companion
    // to be tried.
    publish("1.2.60", agent_saying("telvoro-agent 1.2.60"));
    outcome = run();
    const fs::path link = job.vipd_path->parent_path() / "tel-link";
    EXPECT_EQ(outcome.companions.link.error, link.string() + ".part" + why);
    EXPECT_EQ(tried, 0);
    EXPECT_FALSE(fs::exists(link));
}

TEST(CompanionRun, ATryRunIsBoundedInTime) {
    TempDir dir("try-run");
    // With exec the sleep takes over the shell's own process, so ending that one process ends the
    // hang.
    put(dir / "hang", "#!/bin/sh\nexec sleep 30\n");
    ::chmod((dir / "hang").c_str(), 0755);
    SpawnOptions options;
    options.program = (dir / "hang").string();
    const auto started = std::chrono::steady_clock::now();
    const auto run = output_with_busy_retry(options, std::chrono::milliseconds(300));
    // Running out of time is still a result, marked as timed out, and not an error.
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace telvoro
