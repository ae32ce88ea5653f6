/*
 * Calls the automation status, install, update, uninstall and log routes through the API fixture,
 * with fake command-line tools in a temporary folder. Setup points the tool search at that folder,
 * so what a test puts there decides what the device seems to have. An accepted framework job
 * answers 202 with a job id while its work goes on, and the tests poll its log until it is done.
 * That wait is needed before checking the result or asking for another job, because a second job
 * is refused while one runs.
 */
#include "automation/api/status_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "automation/api_fixture.h"
#include "automation/framework_fixture.h"
#include "automation/runs/scheduler.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // Lists only the test's own folder, so that a Node.js or AI tool installed on the machine
        // running the tests does not change the answers.
        set_cli_search_dirs(*api_.context->host, ToolSearchDirs{{bin()}, {}});
        api_.context->held->readiness.probe_limit = 5s;
        fs::create_directories(api_.context->host->home_dir);
    }
    // Setup doesn't create this folder, so a test that adds no fake tool sees a device without
    // any.
    fs::path bin() const { return api_.root / "bin"; }

    // The owner is the default caller, so a test of refused access has to name the lesser access
    // itself.
    JsonAnswer get(const std::string& path, QueryMap query = {}, CallerAccess access = CallerAccess::Owner) {
        return api_.json("GET", path, nullptr, access, std::move(query));
    }
    JsonAnswer post(const std::string& path, const Json& body = Json::object(),
                    CallerAccess access = CallerAccess::Owner) {
        return api_.json("POST", path, body, access);
    }

    // Follows the job's log through the route as an app does, until it is done.
    std::vector<std::string> follow(const std::string& job) {
        std::vector<std::string> lines;
        // The cursor into the log. Each answer says where the next one begins, and sending that
        // back as `since` brings only lines not yet seen, so none is collected twice.
        std::uint64_t next = 0;
        // An app learns of the job's progress only by asking again.
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < limit) {
            const JsonAnswer slice = get("/agent/automation/install/log", {{"job", job}, {"since", std::to_string(next)}});
            EXPECT_EQ(slice.status, 200) << slice.body.dump();
            // EXPECT does not leave the function, and an error answer has none of the fields read
            // below.
            if (slice.status != 200) break;
            // Lines are taken before `done` is looked at, because the answer that reports the end
            // can also carry the last lines.
            for (const Json& line : slice.body["lines"]) lines.push_back(line.get<std::string>());
            next = slice.body["next"].get<std::uint64_t>();
            if (slice.body["done"] == true) return lines;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "the job did not end";
        return lines;
    }

    testing::ApiFixture api_;
};

TEST_F(StatusRoutes, StatusOfABareDevice) {
    const JsonAnswer status = get("/agent/automation/status", {{"refresh", "yes"}});
    ASSERT_EQ(status.status, 200) << status.body.dump();
    const Json& body = status.body;
    // The whole entry is compared, so an additional field such as a version would fail the test as
    // well.
    EXPECT_EQ(body["ready"]["claude"], Json({{"ok", false}, {"error", "not_found"}}));
    EXPECT_EQ(body["ready"].size(), 3u);
    EXPECT_TRUE(body["defaultCli"].is_null());
    EXPECT_EQ(body["agentVersion"], "1.2.54");
    const Json& framework = body["framework"];
    EXPECT_EQ(framework["installed"], false);
    EXPECT_TRUE(framework["version"].is_null());
    EXPECT_EQ(framework["components"], Json::array());
    EXPECT_EQ(framework["scheduler"], false);
    EXPECT_EQ(framework["installing"], false);
    EXPECT_EQ(framework["folder"], api_.context->framework_dir.string());
    EXPECT_EQ(framework["node"]["found"], false);
    // No Node.js is found, yet the device can offer to install it; the two fields answer different
    // questions.
    EXPECT_EQ(framework["node"]["canInstall"], true);
    EXPECT_EQ(body["backend"], Json::parse(R"({"connected": false, "cursor": 0, "lastError": null,
        "lastSyncAt": null, "pending": 0, "reportsPending": 0})"));
}

TEST_F(StatusRoutes, FrameworkActionRefusals) {
    // The device is still bare here, so an install would be refused for want of a ready tool too.
    // The answer names the caller's access, which means access is judged first.
    EXPECT_EQ(post("/agent/automation/install", Json::object(), CallerAccess::Drive).body["error"],
              "AUTOMATION-OWNER-ONLY");
    EXPECT_EQ(post("/agent/automation/install", Json::object(), CallerAccess::ReadOnly).body["error"],
              "AGENT-READ-ONLY");

    // Node.js is there, but no AI tool is ready; uninstall needs neither.
    testing::fake_node_toolchain(bin());
    const JsonAnswer not_ready = post("/agent/automation/install");
    EXPECT_EQ(not_ready.status, 409);
    EXPECT_EQ(not_ready.body["error"], "AUTOMATION-NOT-READY");

    // Swaps the situation round: the AI tool is now ready and Node.js is gone.
    fs::remove_all(bin());
    testing::fake_ready_claude(bin());
    // `installNode` is the text "yes", not the value true, and does not count as agreeing, so the
    // route explains what it would install instead of starting.
    const JsonAnswer missing = post("/agent/automation/install", Json{{"installNode", "yes"}});
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.body["error"], "AUTOMATION-NODE-MISSING");
    EXPECT_EQ(missing.body["node"]["willInstall"], "v26.14.0");
    EXPECT_EQ(missing.body["message"],
              "Node.js is not installed for the service user. The agent can install Node.js v26.14.0 LTS (about 60 MB "
              "from the Node.js distribution site, no admin rights) into " +
                  (api_.context->host->home_dir / "telvoro" / "node").string() + " - send installNode: true to agree");

    // Update and uninstall wait for queued runs.
    RunQueueEntry queued;
    queued.automation_id = "a-1";
    queued.run_id = "r-1";
    enqueue_run(api_.context->queue, queued, false);
    // Node.js is still missing here, yet the update names the queued run as its reason for
    // refusing.
    for (const char* action : {"update", "uninstall"}) {
        const JsonAnswer refused = post(std::string("/agent/automation/") + action);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.body["message"], "automations are running - try again when they are done");
    }

    EXPECT_EQ(get("/agent/automation/install/log", {{"job", "j-00000000"}}).body,
              Json({{"error", "AUTOMATION-NOT-FOUND"}, {"message", "no such job on this device"}}));
    EXPECT_EQ(get("/agent/automation/nothing").status, 404);
    // The path exists for GET, but a POST to it is answered like an unknown endpoint.
    EXPECT_EQ(post("/agent/automation/status").body, Json({{"error", "no such endpoint"}}));
}

TEST_F(StatusRoutes, AnInstallFollowedThroughItsLogThenTheSchedulerSwitchedOffAndOn) {
    testing::fake_ready_claude(bin());
    testing::fake_node_toolchain(bin());
    const JsonAnswer started = post("/agent/automation/install");
    ASSERT_EQ(started.status, 202) << started.body.dump();
    const std::string job = started.body["job"];
    // regex_match compares the whole text, so a longer id would fail too.
    EXPECT_TRUE(std::regex_match(job, std::regex("j-[0-9a-f]{8}"))) << job;

    const std::vector<std::string> lines = follow(job);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "folder " + api_.context->automation_home.string());
    EXPECT_EQ(lines.back(), "install finished");
    // A cursor beyond the end is not an error: it brings no lines, and `next` comes back as the
    // real number of lines, not as 100000.
    const JsonAnswer end = get("/agent/automation/install/log", {{"job", job}, {"since", "100000"}});
    EXPECT_EQ(end.body["lines"], Json::array());
    EXPECT_EQ(end.body["next"], lines.size());
    EXPECT_EQ(end.body["ok"], true);
    EXPECT_TRUE(end.body["error"].is_null());

    Json status = get("/agent/automation/status").body;
    EXPECT_EQ(status["framework"]["installed"], true);
    EXPECT_EQ(status["framework"]["version"], "1");
    EXPECT_EQ(status["framework"]["scheduler"], true);
    EXPECT_EQ(status["framework"]["node"], Json({{"found", true}, {"source", "user"}, {"path", bin().string()}}));
    EXPECT_EQ(status["defaultCli"], "claude");
    EXPECT_EQ(status["ready"]["claude"]["version"], "2.1.0");

    const JsonAnswer off = post("/agent/automation/uninstall");
    ASSERT_EQ(off.status, 202);
    EXPECT_EQ(follow(off.body["job"]).back(), "uninstall finished");
    status = get("/agent/automation/status").body;
    EXPECT_EQ(status["framework"]["installed"], false);
    // The uninstall switches the scheduler off as well, undoing what the install did.
    EXPECT_EQ(status["framework"]["scheduler"], false);

    // An update is accepted with nothing installed and, like an install, leaves the scheduler
    // switched on.
    const JsonAnswer on = post("/agent/automation/update");
    ASSERT_EQ(on.status, 202);
    EXPECT_EQ(follow(on.body["job"]).back(), "update finished");
    EXPECT_TRUE(scheduler_enabled(api_.context->state_dir));

    // Three more jobs make six: the first one's log is gone.
    for (int i = 0; i < 3; ++i) {
        // Install, uninstall and update were jobs one to three, so this loop makes four to six.
        // Each is followed to its end, since the next would otherwise be refused with 409.
        const JsonAnswer next = post("/agent/automation/uninstall");
        ASSERT_EQ(next.status, 202);
        follow(next.body["job"]);
    }
    EXPECT_EQ(get("/agent/automation/install/log", {{"job", job}}).status, 404);
}

TEST_F(StatusRoutes, ASecondJobWaitsForTheFirst) {
    testing::fake_ready_claude(bin());
    // The first job's npm step lasts until the test lets it end.
    const std::filesystem::path release = bin() / "npm-may-end";
    // The fake npm loops until the release file exists, so the first job is certain to be running
    // during the checks below, however slow the machine is.
    testing::fake_node_toolchain(bin(), fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done", release.string()));
    const JsonAnswer first = post("/agent/automation/install");
    ASSERT_EQ(first.status, 202);
    EXPECT_EQ(get("/agent/automation/status").body["framework"]["installing"], true);
    const JsonAnswer second = post("/agent/automation/uninstall");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body["message"], "another framework job runs on this device");
    // The temporary stream creates the file and closes it at the end of the statement, which lets
    // the npm loop finish.
    std::ofstream(release).put('\n');
    // Waits for the job to end, so that it is not still working in the temporary folder when the
    // fixture is taken down.
    follow(first.body["job"]);
}

}  // namespace
}  // namespace telvoro
