#include "automation/framework/framework.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/context.h"
#include "automation/framework_fixture.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/scheduler.h"
#include "base/json.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/admission/device_gate.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Copies the lines under the job's lock, so callers compare a snapshot and hold no lock while they
// do.
std::vector<std::string> lines_of(const FrameworkJob& job) {
    std::lock_guard lock(job.lock);
    return {job.lines.begin(), job.lines.end()};
}

// The members are public because the case tables reach them through a FrameworkJobRun&, and a test
// class derived from this one could not use protected members that way.
class FrameworkJobRun : public ::testing::Test {
public:
    void SetUp() override {
        GateSetup gate;
        // The checker only ever returns an error, so a job that succeeds here did so without an
        // answer from the gate.
        gate.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no gate here"); };
        ProcessContextOptions options;
        options.home = root_ / "home";
        options.state_dir = root_ / "state";
        options.search_dirs = ToolSearchDirs{{bin()}, {}};
        context_ = new_process_context(options, std::make_shared<DeviceGate>(std::move(gate))).automation;
        fs::create_directories(root_ / "home");
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path home() const { return root_ / "home"; }

    // Blocks until the job has ended. Each call makes a fresh job, so its log starts empty even
    // when an earlier run used the same context.
    FrameworkJobRef run(FrameworkJobKind kind, bool allow_node_install = false, std::stop_token stop = {}) {
        auto job = std::make_shared<FrameworkJob>("j-0000abcd");
        run_framework_job(FrameworkJobRequest{context_, job, kind, allow_node_install, ToolSearchDirs{{bin()}, {}},
                                              std::move(stop)},
                          FrameworkLimits{std::chrono::seconds(10), std::chrono::seconds(5)});
        return job;
    }

    // Declared before the context, so the folder is deleted only after the fixture has let go of
    // its reference to the context.
    TempDir root_{"framework-job"};
    std::shared_ptr<AutomationContext> context_;
};

TEST_F(FrameworkJobRun, InstallWithoutInternetEndsWithoutBrowserAndTheSchedulerOn) {
    testing::fake_node_toolchain(bin());
    const FrameworkJobRef job = run(FrameworkJobKind::Install);
    const fs::path framework = context_->framework_dir;
    EXPECT_EQ(job->ok, true) << job->error.value_or("");
    EXPECT_TRUE(job->finished);
    // The whole log is compared in order, so a step that is added, dropped or moved shows up here.
    // npm's coloured line arrives without its escape codes, trailing spaces and carriage return,
    // and its blank line is missing. The failing npx does not fail the install: its exit code 1
    // becomes a note and the later steps still run.
    const std::vector<std::string> expected = {
        "folder " + context_->automation_home.string(),
        "node " + (bin() / "node").string() + " (user)",
        "$ npm install --prefix framework <packages>",
        "added 7 packages",
        "$ npx playwright install chromium",
        "Downloading Chromium",
        "Error: getaddrinfo ENOTFOUND cdn.playwright.test",
        "no browser on this device (npx playwright install chromium: exit code 1); automations that open a web page "
        "cannot run here",
        "telvoro-ai 1 written",
        "telvoro-result 1 written",
        "scheduler on",
        "install finished",
    };
    EXPECT_EQ(lines_of(*job), expected);

    EXPECT_EQ(testing::slurp(home() / "npm-args"),
              "install\n--prefix\n" + framework.string() +
                  "\n--no-audit\n--no-fund\n--no-update-notifier\nplaywright@^1.58.2\nplaywright-extra@^4.3.6\n"
                  "playwright-stealth@^0.0.1\npuppeteer-extra-plugin-stealth@^2.11.2\njimp@^1.6.0\n"
                  "@aws-sdk/client-s3@^3.991.0\nxvfb@^0.4.0\n");
    const std::string env = testing::slurp(home() / "npm-env");
    EXPECT_NE(env.find("PLAYWRIGHT_BROWSERS_PATH=" + (framework / "ms-playwright").string() + "\n"), std::string::npos);
    // Matches only the start of the value, so more folders may follow bin.
    EXPECT_NE(env.find("PATH=" + bin().string()), std::string::npos);
    EXPECT_NE(env.find("npm_config_fund=false\n"), std::string::npos);

    const Json version = Json::parse(testing::slurp(framework / "version.json"));
    EXPECT_EQ(version["version"], "1");
    EXPECT_EQ(version["installedByAgent"], "1.2.54");
    EXPECT_EQ(version["node"], (bin() / "node").string());
    EXPECT_EQ(version["nodeVersion"], "v20.0.0");
    EXPECT_EQ(version["nodeSource"], "user");
    const Json components = version["components"];
    // Stops the test on a wrong count, because the checks below index into the list.
    ASSERT_EQ(components.size(), 11u);
    EXPECT_EQ(components[0], Json({{"name", "node_modules"}, {"version", "1"}}));
    // The version comes from the package.json that npm left behind, not from the requested range:
    // 1.58.2, where ^1.58.2 was asked for.
    EXPECT_EQ(components[1], Json({{"name", "playwright"}, {"version", "1.58.2"}}));
    EXPECT_EQ(components[2], Json({{"name", "playwright-extra"}, {"version", nullptr}}));
    EXPECT_EQ(components[8], Json({{"name", "chromium"}, {"version", "unavailable (linux x86_64)"}}));
    EXPECT_EQ(components[10], Json({{"name", "telvoro-result"}, {"version", "1"}}));
    const Json package = Json::parse(testing::slurp(framework / "package.json"));
    EXPECT_EQ(package["dependencies"]["jimp"], "^1.6.0");
    EXPECT_EQ(package["version"], "1.0.0");
    EXPECT_TRUE(fs::exists(framework / "node_modules" / "telvoro-ai" / "index.js"));
    EXPECT_TRUE(framework_installed(*context_));
    EXPECT_TRUE(scheduler_enabled(context_->state_dir));

    // An update runs every step again and says the helpers were written.
    const FrameworkJobRef update = run(FrameworkJobKind::Update);
    EXPECT_EQ(update->ok, true);
    const auto again = lines_of(*update);
    EXPECT_NE(std::ranges::find(again, "telvoro-ai 1 written"), again.end());
    EXPECT_EQ(again.back(), "update finished");
}

TEST_F(FrameworkJobRun, UninstallSwitchesTheSchedulerOffFirstAndKeepsOrPurgesTheAutomations) {
    testing::fake_node_toolchain(bin());
    ASSERT_EQ(run(FrameworkJobKind::Install)->ok, true);
    // Gives the first uninstall something to keep and the purge something to remove.
    testing::put(context_->automations_dir / "a-1" / "automation.json", "{}");
    testing::put(context_->state_dir / "automation-secrets.json", "{}");

    const FrameworkJobRef kept = run(FrameworkJobKind::Uninstall);
    EXPECT_EQ(kept->ok, true);
    EXPECT_EQ(lines_of(*kept), (std::vector<std::string>{"scheduler off",
                                                         "removed " + context_->framework_dir.string(),
                                                         "automations and runs are kept", "uninstall finished"}));
    EXPECT_FALSE(scheduler_enabled(context_->state_dir));
    EXPECT_FALSE(fs::exists(context_->framework_dir));
    EXPECT_TRUE(fs::exists(context_->automations_dir / "a-1"));

    // The framework folder is already gone from the uninstall before, yet the job still succeeds
    // in logging it as removed and goes on to the rest.
    const FrameworkJobRef purged = run(FrameworkJobKind::UninstallPurge);
    EXPECT_EQ(lines_of(*purged),
              (std::vector<std::string>{"scheduler off", "removed " + context_->framework_dir.string(),
                                        "removed " + context_->automations_dir.string(),
                                        "removed " + context_->runs_dir.string(), "removed the automations' secrets",
                                        "uninstall finished"}));
    EXPECT_FALSE(fs::exists(context_->automations_dir));
    EXPECT_FALSE(fs::exists(context_->state_dir / "automation-secrets.json"));
}

TEST_F(FrameworkJobRun, FailuresEndTheJobAtTheirStep) {
    struct Case {
        const char* name;
        std::function<void(FrameworkJobRun&)> arrange;
        // Empty stands for the message that names the framework folder. That path is known only at
        // run time, so the loop below fills it in.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no Node.js and no agreement",
         [](FrameworkJobRun&) {},
         "AUTOMATION-NODE-MISSING: node / npm not found next to the CLI or on the PATH of the service user - install "
         "Node.js for this user, or allow Telvoro to install it"},
        {"a link at framework",
         [](FrameworkJobRun& t) {
             testing::fake_node_toolchain(t.bin());
             fs::create_directories(t.root_ / "elsewhere");
             // The parent folder has to exist first, since creating the link does not create it.
             fs::create_directories(t.context_->automation_home);
             fs::create_directory_symlink(t.root_ / "elsewhere", t.context_->framework_dir);
         },
         ""},
        {"npm killed by a signal",
         [](FrameworkJobRun& t) { testing::fake_node_toolchain(t.bin(), "kill -9 $$"); },
         "npm install --prefix framework <packages>: exit code -1"},
        {"npm that cannot start",
         [](FrameworkJobRun& t) {
             testing::fake_node_toolchain(t.bin());
             // The npm file exists, but its interpreter does not. The system reports that as not
             // found, the same error as for a missing program.
             testing::put(t.bin() / "npm", "#!/nonexistent/interpreter\n");
         },
         "npm install --prefix framework <packages>: could not be started (entity not found)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tools and home are emptied for each case, so a link or a half-finished install from one
        // case cannot decide the next.
        fs::remove_all(bin());
        fs::remove_all(home());
        fs::create_directories(home());
        c.arrange(*this);
        const FrameworkJobRef job = run(FrameworkJobKind::Install);
        const std::string error = c.error.empty() ? context_->framework_dir.string() + " is not a plain folder" : c.error;
        EXPECT_EQ(job->ok, false);
        EXPECT_EQ(job->error, error);
        EXPECT_EQ(lines_of(*job).back(), "install failed: " + error);
        EXPECT_FALSE(fs::exists(context_->framework_dir / "version.json"));
        EXPECT_FALSE(scheduler_enabled(context_->state_dir));
    }
}

// A stop kills the step's program with what it started, and the job ends as
// failed at that step: nothing after it runs, the framework is not recorded as
// installed and the scheduler stays off. A browser step cut short is no
// missing browser.
TEST_F(FrameworkJobRun, AStopEndsTheJobAtTheStepItCut) {
    struct Case {
        const char* name;
        const char* program;  // the one that hangs
        std::string error;
    };
    // The same npx step that ends with exit code 1 in the install test lets that job succeed. Here
    // the stop yields -1, and the job has to fail.
    const std::vector<Case> cases = {
        {"npm step", "npm", "npm install --prefix framework <packages>: exit code -1"},
        {"browser step", "npx", "npx playwright install chromium: exit code -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin());
        fs::remove_all(context_->automation_home);
        testing::fake_node_toolchain(bin());
        const fs::path pid_file = root_ / "waiting";
        // A file left from the previous case would end the wait below at once and hand over the
        // pid of a process that is already gone.
        fs::remove(pid_file);
        // Hangs for five minutes in a child of its own, and says which once it runs.
        testing::put_script(bin() / c.program,
                            fmt::format("/bin/sleep 300 &\necho $! > '{0}.tmp'\n/bin/mv '{0}.tmp' '{0}'\nwait",
                                        pid_file.string()));
        // The stop source and the job are declared before the thread that uses them, so they
        // outlive it even if an assertion leaves the loop early.
        std::stop_source stop;
        FrameworkJobRef job;
        std::jthread runner([&] { job = run(FrameworkJobKind::Install, false, stop.get_token()); });
        // The script writes the pid to a temporary name and then renames it, so once this file
        // exists it holds the complete number.
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(60)));
        const pid_t child = std::stoi(testing::slurp(pid_file));
        stop.request_stop();
        // The thread assigns job, so it may be read only after the join.
        runner.join();

        EXPECT_TRUE(job->finished);
        EXPECT_EQ(job->ok, false);
        EXPECT_EQ(job->error, c.error);
        EXPECT_EQ(lines_of(*job).back(), "install failed: " + c.error);
        EXPECT_FALSE(fs::exists(context_->framework_dir / "version.json"));
        EXPECT_FALSE(scheduler_enabled(context_->state_dir));
        // The state letter follows the last closing parenthesis and a space, as in "1234 (sleep) Z
        // 1". Searching from the end copes with parentheses in the program's name. A zombie counts
        // as ended, because it may stay listed until its new parent collects it.
        EXPECT_TRUE(testing::wait_until([&] {
            const std::string stat = testing::slurp(fs::path("/proc") / std::to_string(child) / "stat");
            return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
        })) << "the program's child went with its group";
    }
}

TEST(FrameworkJobLog, LinesAreCleanedAndBounded) {
    FrameworkJob job("j-00000001");
    // Colour codes and trailing whitespace go, but the two leading spaces stay, so indented output
    // keeps its shape.
    append_job_line(job, "\x1b[31m  red text \x1b[0m \r");
    append_job_line(job, "   \t ");
    append_job_line(job, std::string(600, 'x'));
    ASSERT_EQ(job.lines.size(), 2u);
    EXPECT_EQ(job.lines[0], "  red text");
    EXPECT_EQ(job.lines[1].size(), 500u);

    // Two lines are already stored, so counting from 2 puts "line i" at index i and fills the log
    // to exactly 5000.
    for (int i = 2; i < 5000; ++i) append_job_line(job, "line " + std::to_string(i));
    ASSERT_EQ(job.lines.size(), 5000u);
    append_job_line(job, "newest");
    EXPECT_EQ(job.lines.size(), 4501u);
    EXPECT_EQ(job.lines.front(), "line 500");
    EXPECT_EQ(job.lines.back(), "newest");

    const Json slice = read_job_log(job, 4499);
    EXPECT_EQ(slice["lines"], Json::array({"line 4999", "newest"}));
    EXPECT_EQ(slice["next"], 4501);
    EXPECT_EQ(slice["done"], false);
    EXPECT_TRUE(slice["ok"].is_null());
    // Finishing adds a closing line of its own, which takes the log from 4501 to 4502 lines. A
    // purge is called "uninstall" there, like the plain kind.
    finish_framework_job(job, FrameworkJobKind::UninstallPurge, std::string("framework/: permission denied"));
    // A position past the end gives no lines, and next comes back as the real size instead of the
    // number asked for.
    const Json end = read_job_log(job, 99999);
    EXPECT_EQ(end["lines"], Json::array());
    EXPECT_EQ(end["next"], 4502);
    EXPECT_EQ(end["ok"], false);
    EXPECT_EQ(end["error"], "framework/: permission denied");
    EXPECT_EQ(job.lines.back(), "uninstall failed: framework/: permission denied");
}

// The home's user turns the store folder into a link to root's folders
// holding a framework, automations and runs: an uninstall with purge,
// acting as the owner, removes nothing there and says why.
TEST_F(FrameworkJobRun, AnUninstallThroughTheOwnersLinkLeavesRootsFoldersAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOwner = 65533;
    // Lets the other user pass through the temporary folder, so the refusal comes from the folders
    // under roots and not from the way there.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    const fs::path roots = root_ / "roots";  // root's, 0755: the owner may read but not change it
    for (const char* folder : {"framework", "automations", "runs"}) testing::put(roots / folder / "kept", "root's");
    fs::create_directories(home() / "telvoro");
    for (const fs::path& mine : {home(), home() / "telvoro"}) ASSERT_EQ(::chown(mine.c_str(), kOwner, kOwner), 0);
    fs::create_directory_symlink(roots, context_->automation_home);
    // Changes the owner of the link itself; chown would follow it and hand roots to the user.
    ASSERT_EQ(::lchown(context_->automation_home.c_str(), kOwner, kOwner), 0);

    const FrameworkJobRef purged = run(FrameworkJobKind::UninstallPurge);

    EXPECT_EQ(purged->ok, false);
    // The job fails at the framework folder, the first one it tries to remove. The loop below also
    // checks the two folders a purge would reach after it.
    EXPECT_EQ(purged->error, "framework/: permission denied");
    for (const char* folder : {"framework", "automations", "runs"}) {
        EXPECT_EQ(testing::slurp(roots / folder / "kept"), "root's") << folder;
    }
}

}  // namespace
}  // namespace telvoro
