// Delivery of run results with recording peers in place of the mail service
// and the web: which notices a run gets, what they say, what lands in run.json.

#include "automation/delivery/delivery.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/context.h"
#include "automation/delivery/delivery_replay.h"
#include "automation/model/secrets.h"
#include "base/json.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "host/admission/device_gate.h"

namespace telvoro {
namespace delivery_test {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;
using testing::wait_until;

constexpr const char* kId = "a-0c0ffe";
constexpr const char* kRun = "r-20240501-0730-1";

class RecordingMailer final : public AutomationMailer {
public:
    explicit RecordingMailer(Result<MailOutcome> answer = MailOutcome::sent) : answer_(std::move(answer)) {}
    Result<MailOutcome> send(const std::string& subject, const std::string& html) override {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(subject, html);
        return answer_;
    }
    std::vector<std::pair<std::string, std::string>> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    Result<MailOutcome> answer_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> sent_;
};

// Answers each URL with its status, or with a transfer error when it has none.
class RecordingHttp final : public HttpTransport {
public:
    explicit RecordingHttp(std::map<std::string, int> statuses) : statuses_(std::move(statuses)) {}
    Result<std::string> get(const std::string&, std::uint64_t) override { return fail("unused"); }
    Status download(const std::string&, const fs::path&, std::uint64_t) override { return fail("unused"); }
    Result<int> post_json(const std::string& url, const Json& body) override {
        std::lock_guard lock(mutex_);
        posts_.emplace_back(url, body);
        const auto it = statuses_.find(url);
        if (it == statuses_.end()) return fail("curl exit 7: curl: (7) Failed to connect");
        return it->second;
    }
    std::vector<std::pair<std::string, Json>> posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }

private:
    std::map<std::string, int> statuses_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> posts_;
};

std::shared_ptr<DeviceGate> refusing_gate() {
    GateSetup setup;
    setup.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no checker in this test"); };
    return std::make_shared<DeviceGate>(std::move(setup));
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        ProcessContextOptions options;
        options.home = home_.path();
        context_ = new_process_context(options, refusing_gate()).automation;
    }

    void write_automation(Json definition) {
        definition["id"] = kId;
        put(context_->automations_dir / kId / "automation.json", definition.dump());
    }
    void write_run(Json record) {
        record["runId"] = kRun;
        record["automationId"] = kId;
        put(run_file(), record.dump());
    }
    void write_secrets(std::map<std::string, std::string> secrets) {
        ASSERT_TRUE(write_automation_secrets(context_->state_dir, SecretsMap{{kId, std::move(secrets)}}));
    }
    fs::path run_folder() const { return context_->runs_dir / kId / kRun; }
    fs::path run_file() const { return run_folder() / "run.json"; }

    void deliver() { deliver_run_result(*context_, DeliveryPeers{mailer_, http_}, kId, kRun); }

    // run.json's "delivery" once the delivery thread wrote it.
    Json delivery_written() {
        Json delivery;
        const bool written = wait_until([&] {
            auto record = parse_json(slurp(run_file()));
            if (!record || !record->contains("delivery")) return false;
            delivery = (*record)["delivery"];
            return true;
        });
        EXPECT_TRUE(written) << slurp(run_file());
        return delivery;
    }

    TempDir home_{"delivery"};
    std::shared_ptr<AutomationContext> context_;
    std::shared_ptr<RecordingMailer> mailer_ = std::make_shared<RecordingMailer>();
    std::shared_ptr<RecordingHttp> http_ = std::make_shared<RecordingHttp>(std::map<std::string, int>{
        {"https://hooks.test/slack", 200}, {"https://hooks.test/hook", 204}, {"https://hooks.test/moved", 302}});
};

Json failed_run() {
    return Json{{"status", "failed"},          {"kind", "execute"},
                {"startedAt", "2024-05-01T07:30:00Z"}, {"endedAt", "2024-05-01T07:31:00Z"},
                {"summary", "  Price found \n"}, {"error", "Page timed out"}};
}

TEST_F(Delivery, CancelledRunGetsNoPageAndNoNotice) {
    write_automation(Json{{"name", "Oil price"}, {"notifications", {{"email", true}}}});
    write_run(Json{{"status", "cancelled"}, {"endedAt", "2024-05-01T07:31:00Z"}});
    deliver();
    ASSERT_TRUE(context_->threads->wait_idle(std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(run_folder() / "result.html"));
    EXPECT_TRUE(mailer_->sent().empty());
    EXPECT_FALSE(parse_json(slurp(run_file()))->contains("delivery"));
}

TEST_F(Delivery, PageTheRunWroteIsKeptAndMailed) {
    write_automation(Json{{"name", "Oil price"}, {"notifications", {{"email", true}}}});
    write_run(Json{{"status", "done"}, {"endedAt", "2024-05-01T07:31:00Z"}});
    put(run_folder() / "result.html", "<p>own page</p>");
    deliver();
    EXPECT_EQ(delivery_written(), Json({{"email", "sent"}}));
    EXPECT_EQ(slurp(run_folder() / "result.html"), "<p>own page</p>");
    ASSERT_EQ(mailer_->sent().size(), 1u);
    EXPECT_EQ(mailer_->sent()[0].first, "Automation \"Oil price\" - done");
    EXPECT_EQ(mailer_->sent()[0].second, "<p>own page</p>");
}

TEST_F(Delivery, BlankOrUnreadablePageMailsTheStatusPage) {
    write_automation(Json{{"name", "Oil price"}, {"notifications", {{"email", true}}}});
    write_run(failed_run());
    put(run_folder() / "result.html", "<p>\xff</p>");  // not UTF-8
    deliver();
    EXPECT_EQ(delivery_written(), Json({{"email", "sent"}}));
    ASSERT_EQ(mailer_->sent().size(), 1u);
    EXPECT_EQ(mailer_->sent()[0].first, "Automation \"Oil price\" - failed");
    EXPECT_NE(mailer_->sent()[0].second.find("<p class=\"err\">Page timed out</p>"), std::string::npos);
}

// What a run can leave at "result.html" to carry another file out by mail.
struct Planted {
    const char* what;
    void (*plant)(const fs::path& page, const fs::path& secret);
    const char* warning;  // the log line's reason, or empty
};

const Planted kPlantedPages[] = {
    {"a link to the device key",
     [](const fs::path& page, const fs::path& key) { fs::create_symlink(key, page); }, "it is a link"},
    {"a hard link to the device key",
     [](const fs::path& page, const fs::path& key) { fs::create_hard_link(key, page); }, "it has more than one link"},
    {"a FIFO", [](const fs::path& page, const fs::path&) { ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0); },
     "not a regular file"},
    {"a folder", [](const fs::path& page, const fs::path&) { fs::create_directories(page); }, "not a regular file"},
    {"a page over 200 KiB",
     [](const fs::path& page, const fs::path&) { put(page, std::string(204801, 'x')); }, ""},
};

TEST_F(Delivery, OnlyThePagesOwnFileIsMailed) {
    write_automation(Json{{"name", "Oil price"}, {"notifications", {{"email", true}}}});
    const fs::path key = home_ / "telvoro/.telbon/cloudcerts/UserCert.key";
    put(key, "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n");
    std::size_t mails = 0;
    for (const Planted& c : kPlantedPages) {
        SCOPED_TRACE(c.what);
        testing::LogCapture log;
        fs::remove_all(run_folder());
        write_run(failed_run());
        c.plant(run_folder() / "result.html", key);
        deliver();
        EXPECT_EQ(delivery_written(), Json({{"email", "sent"}}));
        const auto sent = mailer_->sent();
        ASSERT_EQ(sent.size(), ++mails);
        // The status page goes out in its place.
        EXPECT_EQ(sent.back().second.find("PRIVATE KEY"), std::string::npos);
        EXPECT_NE(sent.back().second.find("<p class=\"err\">Page timed out</p>"), std::string::npos);
        if (*c.warning != '\0') {
            EXPECT_TRUE(log.has(fmt::format("automation: {} run {}: result.html not used: {}", kId, kRun, c.warning)));
        }
    }
    EXPECT_EQ(slurp(key), "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n");
}

TEST_F(Delivery, AResultDocumentThatIsNotTheRunsOwnFileIsNotShown) {
    write_automation(Json{{"name", "Oil price"}});
    const fs::path secret = home_ / "elsewhere/tokens.json";
    put(secret, R"({"token": "s3cret-token"})");
    for (const bool hard : {false, true}) {
        fs::remove_all(run_folder());
        write_run(Json{{"status", "done"}, {"endedAt", "2024-05-01T07:31:00Z"}});
        if (hard) {
            fs::create_hard_link(secret, run_folder() / "result.json");
        } else {
            fs::create_symlink(secret, run_folder() / "result.json");
        }
        deliver();
        const std::string page = slurp(run_folder() / "result.html");
        EXPECT_EQ(page.find("s3cret-token"), std::string::npos) << (hard ? "hard link" : "link");
        EXPECT_NE(page.find("<p class=\"status\">"), std::string::npos) << page;
    }
}

TEST_F(Delivery, ResultPageWrittenFromResultJson) {
    write_automation(Json{{"name", "Oil price"}});
    write_run(Json{{"status", "done"}, {"endedAt", "2024-05-01T07:31:00Z"}});
    put(run_folder() / "result.json", R"({"values": [{"label": "Price", "value": 155.657}]})");
    deliver();
    EXPECT_NE(slurp(run_folder() / "result.html").find("<div class=\"num\">155.66</div>"), std::string::npos);
    // Nothing asked for: no thread, no "delivery".
    EXPECT_FALSE(parse_json(slurp(run_file()))->contains("delivery"));
}

TEST_F(Delivery, OnlyTheBooleanTrueAsksForMailAndAMissingSecretIsRecorded) {
    write_automation(Json{{"name", "Oil price"},
                          {"notifications", {{"email", "true"}, {"slack", {{"secret", "SLACK_URL"}}}}}});
    write_run(Json{{"status", "timeout"}, {"endedAt", "2024-05-01T07:31:00Z"}});
    deliver();
    EXPECT_EQ(delivery_written(), Json({{"slack", "error: the secret SLACK_URL is not set"}}));
    EXPECT_TRUE(mailer_->sent().empty());
    EXPECT_TRUE(http_->posts().empty());
    EXPECT_TRUE(fs::exists(run_folder() / "result.html"));
}

TEST_F(Delivery, SlackAndWebhookBodies) {
    write_automation(Json{{"name", "Oil price"},
                          {"notifications", {{"slack", {{"secret", "SLACK_URL"}}}, {"webhook", {{"secret", "HOOK"}}}}}});
    write_secrets({{"SLACK_URL", " https://hooks.test/slack "}, {"HOOK", "https://hooks.test/moved"}});
    write_run(failed_run());
    testing::LogCapture log;
    deliver();
    EXPECT_EQ(delivery_written(), Json({{"slack", "sent"}, {"webhook", "error: HTTP 302"}}));
    const auto posts = http_->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].first, "https://hooks.test/slack");
    EXPECT_EQ(posts[0].second,
              Json({{"text", "*Oil price* - failed\nPrice found\nError: Page timed out\n"
                             "_Run r-20240501-0730-1 ended 2024-05-01T07:31:00Z_"}}));
    EXPECT_EQ(posts[1].first, "https://hooks.test/moved");
    Json expected_hook = failed_run();
    expected_hook["runId"] = kRun;
    expected_hook["automationId"] = kId;
    expected_hook["automationName"] = "Oil price";
    EXPECT_EQ(posts[1].second, expected_hook);
    EXPECT_TRUE(wait_until([&] { return log.has("automation: a-0c0ffe run r-20240501-0730-1 slack: sent"); }));
    EXPECT_TRUE(log.has("automation: a-0c0ffe run r-20240501-0730-1 webhook: error: HTTP 302"));
}

TEST(DeliveryText, SecretHttpsUrl) {
    const Json automation = Json::parse(R"({"notifications": {"slack": {"secret": "S"}, "webhook": {"secret": 3}}})");
    struct Case {
        const char* what;
        EnvList secrets;
        std::string url;    // expected URL, or
        std::string error;  // expected error text
    };
    const Case cases[] = {
        {"capitals and blanks around", {{"S", "  HTTPS://hooks.test/x \n"}}, "HTTPS://hooks.test/x", ""},
        {"first of that name", {{"s", "https://a"}, {"S", "https://b"}, {"S", "https://c"}}, "https://b", ""},
        {"plain http", {{"S", "http://hooks.test/x"}}, "", "error: the secret S does not hold an https:// URL"},
        {"blank inside", {{"S", "https://hooks.test/a b"}}, "", "error: the secret S does not hold an https:// URL"},
        {"not set", {{"T", "https://x"}}, "", "error: the secret S is not set"},
    };
    for (const Case& c : cases) {
        const SecretUrl got = secret_https_url(automation, "slack", c.secrets);
        if (!c.url.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
            EXPECT_EQ(std::get<std::string>(got), c.url) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<SecretUrlError>(got)) << c.what;
            EXPECT_EQ(std::get<SecretUrlError>(got).text, c.error) << c.what;
        }
    }
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(secret_https_url(automation, "webhook", {{"3", "https://x"}})));
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(secret_https_url(Json::object(), "slack", {})));
}

TEST(DeliveryText, SlackTextCutsAndLeavesOutBlankParts) {
    const Json run{{"summary", "   "}, {"error", std::string(1200, 'e')}, {"runId", "r-1"}};
    const std::string text = slack_text("N", "timed out", run);
    EXPECT_EQ(text, "*N* - timed out\nError: " + std::string(1000, 'e') + "\n_Run r-1 ended _");
}

TEST(DeliveryNotices, EachChannelRecordsItsOwnOutcome) {
    TempDir dir("delivery-job");
    put(dir / "run.json", R"({"runId": "r-1", "status": "done"})");
    auto http = std::make_shared<RecordingHttp>(std::map<std::string, int>{{"https://ok", 204}});
    DeliveryJob job;
    job.email = ResultEmail{"s", "h"};
    job.slack = NoticePost{"https://down", Json{{"text", "t"}}};
    job.webhook = NoticePost{"https://ok", Json::object()};
    job.run_file = dir / "run.json";
    job.label = "a run r-1";
    job.mailer = std::make_shared<RecordingMailer>(fail(std::string(400, 'x')));
    job.http = http;
    send_run_notifications(job);
    const Json record = parse_json(slurp(dir / "run.json")).value();
    EXPECT_EQ(record["status"], "done");
    EXPECT_EQ(record["delivery"]["email"], "error: " + std::string(300, 'x'));
    EXPECT_EQ(record["delivery"]["slack"], "error: curl exit 7: curl: (7) Failed to connect");
    EXPECT_EQ(record["delivery"]["webhook"], "sent");

    // No peers at all, and a mail service switched off.
    DeliveryJob bare;
    bare.email = ResultEmail{"s", "h"};
    bare.slack = NoticePost{"https://ok", Json::object()};
    bare.run_file = dir / "run.json";
    send_run_notifications(bare);
    EXPECT_EQ(parse_json(slurp(dir / "run.json")).value()["delivery"],
              Json({{"email", "error: no mail on this host"}, {"slack", "error: no network on this host"}}));
    bare.results.clear();
    bare.mailer = std::make_shared<RecordingMailer>(MailOutcome::off);
    bare.slack.reset();
    send_run_notifications(bare);
    EXPECT_EQ(parse_json(slurp(dir / "run.json")).value()["delivery"], Json({{"email", "off"}}));
}

// --- the replay copy ---

void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ReplayCopy, NewestPageWithinThreeLevels) {
    TempDir work("replay-work");
    put(work / "result.html", "top");
    put(work / "a/b/result.html", "deep");
    put(work / "a/b/c/result.html", "too deep");
    put(work / "node_modules/result.html", "module");
    put(work / "x/result.html/inner", "a folder named like the page");
    set_mtime(work / "result.html", 1000);
    set_mtime(work / "a/b/result.html", 2000);
    set_mtime(work / "a/b/c/result.html", 3000);
    set_mtime(work / "node_modules/result.html", 3000);
    TempDir outside("replay-outside");
    put(outside / "result.html", "outside");
    set_mtime(outside / "result.html", 4000);
    fs::create_directory_symlink(outside.path(), work / "linked");
    fs::create_symlink(outside / "result.html", work / "a/result.html");

    const auto found = find_newest_result_page(work.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, work / "a/b/result.html");
    EXPECT_EQ(found->mtime_sec, 2000);
}

TEST(ReplayCopy, StartedAt) {
    EXPECT_EQ(parse_started_at("1970-01-02T00:00:01Z"), 86401);
    EXPECT_EQ(parse_started_at("2024-05-01T07:30:00"), 1714548600);
    EXPECT_EQ(parse_started_at("2024-05-01 07:30:00Z"), std::nullopt);
    EXPECT_EQ(parse_started_at("2024-05-01T07:30"), std::nullopt);
    EXPECT_EQ(parse_started_at("2024-0x-01T07:30:00Z"), std::nullopt);
}

TEST_F(Delivery, ReplayRunCopiesTheNewResultsOfItsWorkFolder) {
    write_automation(Json{{"name", "Oil price"}, {"runStyle", "replay"}});
    const fs::path work = context_->automations_dir / kId / "work";
    put(work / "out/result.html", "<p>replayed</p>");
    put(work / "out/result.json", R"({"values": []})");
    set_mtime(work / "out/result.html", 1714548600);  // the run's start, to the second
    write_run(Json{{"status", "done"}, {"kind", "train"}, {"startedAt", "2024-05-01T07:30:00Z"}});
    deliver();
    EXPECT_EQ(slurp(run_folder() / "result.html"), "<p>replayed</p>");
    EXPECT_EQ(slurp(run_folder() / "result.json"), R"({"values": []})");
}

// In a user's home, the copied results, the written page and the record's
// notices are the home owner's, as the run folder is.
TEST_F(Delivery, InAUsersHomeWhatItWritesIsTheOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOwner = 65533;
    write_automation(Json{{"name", "Oil price"},
                          {"runStyle", "replay"},
                          {"notifications", {{"slack", {{"secret", "SLACK_URL"}}}}}});
    const fs::path work = context_->automations_dir / kId / "work";
    put(work / "out/result.html", "<p>replayed</p>");
    put(work / "out/result.json", R"({"values": []})");
    set_mtime(work / "out/result.html", 1714548600);
    write_run(Json{{"status", "done"}, {"kind", "train"}, {"startedAt", "2024-05-01T07:30:00Z"}});
    ASSERT_EQ(::chown(home_.path().c_str(), kOwner, kOwner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwner), 0);
    }
    deliver();
    EXPECT_EQ(delivery_written(), Json({{"slack", "error: the secret SLACK_URL is not set"}}));
    for (const char* name : {"run.json", "result.json", "result.html"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((run_folder() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_uid, kOwner) << name;
    }
}

// In a user's home, the run folder made a link to a folder of root's: the page
// there, which only root may read, is read as the owner and never mailed.
TEST_F(Delivery, InAUsersHomeThePageIsReadAsTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOwner = 65533;
    write_automation(Json{{"name", "Oil price"}, {"notifications", {{"email", true}}}});
    fs::create_directories(run_folder().parent_path());
    ASSERT_EQ(::chown(home_.path().c_str(), kOwner, kOwner), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwner), 0);
    }
    // Root's folder: the owner may reach the record in it, not the page.
    const fs::path roots = home_ / "roots-run";
    put(roots / "run.json", Json{{"runId", kRun}, {"automationId", kId}, {"status", "failed"},
                                 {"error", "Page timed out"}}.dump());
    put(roots / "result.html", "<p>root's own page</p>");
    ASSERT_EQ(::chmod(roots.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((roots / "run.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((roots / "result.html").c_str(), 0600), 0);
    fs::create_directory_symlink(roots, run_folder());
    deliver();
    ASSERT_TRUE(context_->threads->wait_idle(std::chrono::seconds(30)));
    const auto sent = mailer_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.find("root's own page"), std::string::npos);
    EXPECT_NE(sent[0].second.find("<p class=\"err\">Page timed out</p>"), std::string::npos);
}

TEST_F(Delivery, ReplayCopiesNoLinkedFile) {
    write_automation(Json{{"name", "Oil price"}, {"runStyle", "replay"}});
    const fs::path key = home_ / "telvoro/.telbon/cloudcerts/UserCert.key";
    put(key, "-----BEGIN PRIVATE KEY-----\n");
    const fs::path work = context_->automations_dir / kId / "work";
    fs::create_directories(work / "out");
    fs::create_hard_link(key, work / "out/result.html");
    fs::create_symlink(key, work / "out/result.json");
    write_run(Json{{"status", "done"}, {"kind", "train"}, {"startedAt", "2024-05-01T07:30:00Z"}});
    deliver();
    EXPECT_EQ(slurp(run_folder() / "result.html").find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(fs::exists(run_folder() / "result.json"));
}

TEST_F(Delivery, ReplayLeavesAnOlderPageAndOtherRunsAlone) {
    const fs::path work = context_->automations_dir / kId / "work";
    put(work / "out/result.html", "<p>old</p>");
    set_mtime(work / "out/result.html", 1714548599);
    struct Case {
        const char* what;
        Json automation;
        Json run;
    };
    const Case cases[] = {
        {"older than the start", Json{{"runStyle", "replay"}},
         Json{{"status", "done"}, {"kind", "train"}, {"startedAt", "2024-05-01T07:30:00Z"}}},
        {"not a trained run", Json{{"runStyle", "replay"}}, Json{{"status", "done"}, {"kind", "execute"}}},
        {"not replay style", Json::object(), Json{{"status", "done"}, {"kind", "train"}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(run_folder());
        write_automation(c.automation);
        write_run(c.run);
        deliver();
        EXPECT_NE(slurp(run_folder() / "result.html").find("<!doctype html>"), std::string::npos) << c.what;
        EXPECT_FALSE(fs::exists(run_folder() / "result.json")) << c.what;
    }
}

}  // namespace delivery_test
}  // namespace telvoro
