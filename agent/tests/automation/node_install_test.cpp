/*
 * Runs the Node.js installer against a local HTTPS server and checks what ends up in the home,
 * which progress lines appear and which error comes back. The fixture ties this together: start()
 * brings up the server, a test may then alter the served files or swap the tar program, and
 * install() points the installer at that server and collects its lines. start() has to come first,
 * because install() reads the server's address through dist_. Tests that loop over cases clear the
 * home between them, so each begins with nothing installed. The tests at the end call smaller
 * functions directly, with no server.
 */
#include "automation/framework/node_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "automation/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "fakes/fake_service_process.h"
#include "fakes/id_recorder.h"
#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "platform/process.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied into a string before set() runs, since a later setenv may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    // Objects for the same variable may nest: destruction runs in reverse order, so each puts back
    // what it found.
    ~ScopedEnv() { set(old_); }

private:
    // An absent value removes the variable, which is not the same as setting it to an empty
    // string.
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The stand-in distribution site with one release, served from `site`.
class FakeNodeDist {
public:
    // Served over HTTPS with a throw-away CA in `certs`, which curl is told to trust.
    FakeNodeDist(const fs::path& site, const fs::path& certs, std::vector<std::string> extra = {}) {
        fs::create_directories(site);
        // The certificates are made once per `certs` folder. A test that starts a server for each
        // case deletes the site but not this folder, so later servers reuse them.
        if (!fs::exists(certs / "server.pem")) {
            fs::create_directories(certs);
            testing::make_test_certificates(certs);
        }
        ::setenv("CURL_CA_BUNDLE", (certs / "ca.pem").c_str(), 1);
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/fake_node_dist.py", "--dir", site.string(), "--make",
                        "--cert", (certs / "server.pem").string(), "--key", (certs / "server.key").string()};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        // A failed start leaves port_ at 0, which the fixture's start() turns into a test failure.
        if (!child) return;
        child_.emplace(std::move(*child));
        // No port is passed to the script, so its output is the only place to learn which one it
        // listens on.
        port_ = testing::read_port_line(child_->stdout_fd());
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }
    ~FakeNodeDist() {
        if (child_) (void)child_->stop(SIGTERM, std::chrono::seconds(5));
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    std::optional<Child> child_;
    int port_ = 0;
};

constexpr const char* kVersion = "v24.11.1";

class NodeInstall : public ::testing::Test {
public:
    // ASSERT_NE returns from this function only; the calling test goes on after the recorded
    // failure.
    void start(std::vector<std::string> extra = {}) {
        dist_ = std::make_unique<FakeNodeDist>(site(), root_ / "certs", std::move(extra));
        ASSERT_NE(dist_->port(), 0);
    }
    fs::path site() const { return root_ / "site"; }
    fs::path home() const { return root_ / "home"; }
    fs::path node_root() const { return home() / "telvoro" / "node"; }
    fs::path sums() const { return site() / kVersion / "SHASUMS256.txt"; }
    std::string archive() const { return std::string("node-") + kVersion + "-linux-x64.tar.gz"; }
    std::string requests() const { return testing::slurp(site() / "requests.log"); }

    // The framework job has made <home>/telvoro before it installs Node.js.
    Result<NodeToolchain> install(std::stop_token stop = {}) {
        fs::create_directories(home() / "telvoro");
        NodeInstallSetup setup;
        setup.home = home();
        // The transport gets the same stop token as the installer, so one request reaches a
        // running transfer as well as the steps around it.
        setup.transport = new_curl_http_transport(stop);
        setup.stop = stop;
        setup.dist_base = dist_->base();
        setup.add_line = [this](std::string_view line) { lines_.emplace_back(line); };
        // Left empty, the installer picks its own tar; a test sets tar_ to put a script in its
        // place.
        setup.tar_program = tar_;
        return install_node(setup);
    }

    bool has_line(std::string_view start) const {
        // Matches by prefix, because some lines end in text that is not fixed, such as the digest
        // after "checksum ok (SHA-256 ".
        return std::ranges::any_of(lines_, [&](const std::string& line) { return line.starts_with(start); });
    }

    bool temp_left() const {
        // With an error code the iterator does not throw: a node folder that was never created
        // yields no entries and the answer is false.
        std::error_code ec;
        for (fs::directory_iterator it(node_root(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().native().starts_with(".tmp-")) return true;
        }
        return false;
    }

    // Declared first and so destroyed last: the server in dist_ is stopped before the folder it
    // serves from goes away.
    TempDir root_{"node-install"};
    std::unique_ptr<FakeNodeDist> dist_;
    std::vector<std::string> lines_;
    std::optional<fs::path> tar_;
};

TEST_F(NodeInstall, InstallsTheNewestLtsCheckedAgainstItsDigestAndReusesIt) {
    start();
    // Plays the remains of an earlier, interrupted run; the installation has to clear it along
    // with its own temporary folder.
    fs::create_directories(node_root() / ".tmp-0badf00d");
    auto toolchain = install();
    ASSERT_TRUE(toolchain) << toolchain.error().message;
    const fs::path target = node_root() / kVersion;
    EXPECT_EQ(toolchain->bin, target / "bin");
    EXPECT_EQ(toolchain->node, target / "bin" / "node");
    EXPECT_EQ(toolchain->source, "telvoro");
    EXPECT_TRUE(has_line(std::string("Node.js not found - installing Node.js ") + kVersion + " for this user"));
    EXPECT_TRUE(has_line("downloading " + dist_->base() + "/" + kVersion + "/" + archive() + " (about 60 MB)"));
    EXPECT_TRUE(has_line("checksum ok (SHA-256 "));
    EXPECT_EQ(lines_.back(), std::string("Node.js ") + kVersion + " installed in " + target.string());
    EXPECT_FALSE(temp_left()) << "the leftover and this run's temporary folder are gone";

    // Already complete: no second download.
    fs::remove(site() / "requests.log");
    lines_.clear();
    auto again = install();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(lines_.back(), std::string("Node.js ") + kVersion + " is already in " + target.string());
    // The release list is still fetched to learn which version is newest, but neither the
    // checksums nor the archive are asked for again.
    EXPECT_EQ(requests(), "/index.json\n");
}

TEST_F(NodeInstall, AnUpperCaseDigestMatches) {
    start();
    std::string text = testing::slurp(sums());
    // This changes the whole file, names included, so "node-v24.11.1-linux-x64.tar.gz" becomes
    // "NODE-V24.11.1-LINUX-X64.TAR.GZ" and has to be put back below, or the test would fail for a
    // missing name and not for the digest.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The archive name must stay as it is.
    const std::string upper_name = [&] {
        std::string name = archive();
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }();
    text.replace(text.find(upper_name), upper_name.size(), archive());
    testing::put(sums(), text);
    auto toolchain = install();
    EXPECT_TRUE(toolchain) << toolchain.error().message;
}

TEST_F(NodeInstall, RefusalsLeaveNothingInstalled) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        // Called after start(), when the site's files exist to be changed; null where the server's
        // extra arguments alone cause the refusal.
        std::function<void(NodeInstall&)> tamper;
        std::string error_start;
    };
    // Has the length and the characters of a SHA-256 digest in hex, so the refusal comes from the
    // comparison and not from a malformed line.
    const std::string other = std::string(64, 'a');
    const std::vector<Case> cases = {
        {"digest mismatch", {},
         [&](NodeInstall& t) { testing::put(t.sums(), other + "  " + t.archive() + "\n"); },
         "the Node.js download does not match its published checksum (SHA-256 "},
        {"no line for this platform", {},
         [&](NodeInstall& t) { testing::put(t.sums(), other + "  node-v24.11.1-darwin-arm64.tar.gz\n"); },
         "SHASUMS256.txt of Node.js v24.11.1 names no node-v24.11.1-linux-x64.tar.gz"},
        {"checksums missing", {}, [&](NodeInstall& t) { fs::remove(t.sums()); },
         "the Node.js checksums could not be downloaded from 127.0.0.1 (curl exit 22"},
        {"node that prints another version", {"--node-prints", "v0.0.1"}, nullptr,
         "the downloaded Node.js v24.11.1 does not start on this device (v0.0.1)"},
        {"archive without bin", {},
         [&](NodeInstall& t) {
             // Reports success without unpacking anything, so the exit status passes and the check
             // of the unpacked content has to catch it.
             testing::put(t.root_ / "tar", "#!/bin/sh\nexit 0\n");
             fs::permissions(t.root_ / "tar", fs::perms::owner_all);
             t.tar_ = t.root_ / "tar";
         },
         "the Node.js archive has no node-v24.11.1-linux-x64/ with node, npm and npx"},
        {"tar that exits 2 saying nothing", {},
         [&](NodeInstall& t) {
             testing::put(t.root_ / "tar", "#!/bin/sh\nexit 2\n");
             fs::permissions(t.root_ / "tar", fs::perms::owner_all);
             t.tar_ = t.root_ / "tar";
         },
         "the Node.js archive could not be unpacked (tar exit 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the files the previous case tampered with; the next server makes the site anew.
        fs::remove_all(root_.path() / "site");
        fs::remove_all(home());
        tar_.reset();
        start(c.extra);
        if (c.tamper) c.tamper(*this);
        auto toolchain = install();
        ASSERT_FALSE(toolchain);
        // Only the start is compared, since some messages go on with details such as digests or
        // curl's own words.
        EXPECT_TRUE(toolchain.error().message.starts_with(c.error_start)) << toolchain.error().message;
        EXPECT_FALSE(fs::exists(node_root() / kVersion));
        EXPECT_FALSE(temp_left());
        dist_.reset();
    }
}

// A stop during the download or the unpacking ends the installation: it
// fails as stopped, installs nothing and leaves no temporary folder.
TEST_F(NodeInstall, AStopEndsTheInstallationAndClearsItsTemporaryFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool hanging_tar;
    };
    const std::vector<Case> cases = {
        {"download that never answers", {"--stall", ".tar.gz"}, false},
        {"tar that runs on", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_.path() / "site");
        fs::remove_all(home());
        const fs::path running = root_ / "tar-runs";
        fs::remove(running);
        tar_.reset();
        if (c.hanging_tar) {
            // The touched file tells the test that tar is running. `exec` lets sleep take over the
            // script's own process, so ending that process leaves no separate sleep behind.
            testing::put(root_ / "tar", fmt::format("#!/bin/sh\n/usr/bin/touch '{}'\nexec /bin/sleep 300\n",
                                                    running.string()));
            fs::permissions(root_ / "tar", fs::perms::owner_all);
            tar_ = root_ / "tar";
        }
        start(c.extra);
        std::stop_source stop;
        // Written by the runner thread and read only after join(), so it needs no lock.
        std::optional<Result<NodeToolchain>> toolchain;
        // Declared after `stop` and `toolchain`, so on an early return its destructor joins the
        // thread before either of them is destroyed.
        std::jthread runner([&] { toolchain = install(stop.get_token()); });
        // Waits until the case has reached its stage: the archive's request is in the server's
        // log, or the tar script has left its mark. A stop sent sooner would test some earlier
        // step.
        ASSERT_TRUE(testing::wait_until([&] {
            return c.hanging_tar ? fs::exists(running) : requests().find(".tar.gz\n") != std::string::npos;
        }));
        stop.request_stop();
        runner.join();
        ASSERT_FALSE(*toolchain);
        EXPECT_EQ(toolchain->error().message, "the agent is stopping");
        EXPECT_FALSE(fs::exists(node_root() / kVersion));
        EXPECT_FALSE(temp_left());
        dist_.reset();
    }
}

// Node.js installed for a user's home is started for its test as the home's
// owner, and all it leaves in the home is the owner's; in root's, as before.
TEST_F(NodeInstall, TheTestStartRunsAsTheHomesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
    // The other user must be able to pass through the temporary folder to reach the home inside
    // it.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    start({"--node-records"});
    for (const uid_t owner : {uid_t{65533}, uid_t{0}}) {
        SCOPED_TRACE(owner == 0 ? "root's home" : "a user's home");
        fs::create_directories(home() / "telvoro");
        // Both folders exist with their owner before install() runs, so its create_directories
        // call changes nothing and adds no folder of root's.
        for (const fs::path& mine : {home(), home() / "telvoro"}) ASSERT_EQ(::chown(mine.c_str(), owner, owner), 0);
        auto toolchain = install();
        ASSERT_TRUE(toolchain) << toolchain.error().message;
        const auto ids = testing::recorded_ids(toolchain->node, "version");
        ASSERT_TRUE(ids);
        EXPECT_EQ(ids->at("uid"), std::to_string(owner));
        // A single group, the owner's, shows that the supplementary groups of the calling root
        // process were not passed on.
        EXPECT_EQ(ids->at("groups"), std::to_string(owner));
        EXPECT_EQ(testing::holds_no_capabilities(*ids), owner != 0);
        if (owner != 0) {
            EXPECT_EQ(ids->at("HOME"), home().string());
        }
        for (const fs::path& made : {node_root(), node_root() / kVersion, toolchain->node, toolchain->bin}) {
            // lstat looks at the entry itself, so a link would be judged by its own owner and not
            // by its target's.
            struct stat info {};
            ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
            EXPECT_EQ(info.st_uid, owner) << made;
        }
        fs::remove_all(home());
    }
}

TEST_F(NodeInstall, AnUnusableReleaseListFallsBack) {
    start();
    // Valid JSON of the wrong shape, while the second half uses text that does not parse. Both
    // fall back to v26.14.0, which this site does not have, so the installation fails after the
    // line has been logged.
    testing::put(site() / "index.json", R"({"not": "a list"})");
    auto toolchain = install();
    ASSERT_FALSE(toolchain);
    EXPECT_TRUE(has_line("the Node.js release list names no LTS for linux-x64 - using v26.14.0"));
    EXPECT_TRUE(toolchain.error().message.find("from 127.0.0.1") != std::string::npos);
    lines_.clear();
    testing::put(site() / "index.json", "not json");
    (void)install();
    EXPECT_TRUE(has_line("the Node.js release list could not be read (not JSON) - using v26.14.0"));
}

TEST(NodeDistBase, PlainHttpOnlyWhenInsecureUrlsAreAllowed) {
    {
        ScopedEnv url("TELVORO_AGENT_NODE_DIST_URL", std::nullopt);
        ScopedEnv insecure("TELVORO_AGENT_ALLOW_INSECURE_URLS", std::nullopt);
        EXPECT_EQ(node_dist_base(), "https://nodejs.org/dist");
    }
    {
        // The trailing slash is dropped, so paths can be appended with a slash of their own.
        ScopedEnv url("TELVORO_AGENT_NODE_DIST_URL", "https://mirror.example/node/dist/");
        EXPECT_EQ(node_dist_base(), "https://mirror.example/node/dist");
    }
    // Unset, "0" and "yes" all refuse; only "1" is shown to allow plain HTTP. The cast gives the
    // list's elements one type, which a bare nullptr beside string literals would not.
    for (const char* allowed : {static_cast<const char*>(nullptr), "0", "yes"}) {
        ScopedEnv url("TELVORO_AGENT_NODE_DIST_URL", "http://mirror.example/dist");
        ScopedEnv insecure("TELVORO_AGENT_ALLOW_INSECURE_URLS",
                           allowed ? std::optional<std::string>(allowed) : std::nullopt);
        auto base = node_dist_base();
        ASSERT_FALSE(base);
        EXPECT_EQ(base.error().message,
                  "the Node.js distribution site http://mirror.example/dist is not an https:// address");
    }
    ScopedEnv url("TELVORO_AGENT_NODE_DIST_URL", "http://mirror.example/dist");
    ScopedEnv insecure("TELVORO_AGENT_ALLOW_INSECURE_URLS", "1");
    EXPECT_EQ(node_dist_base(), "http://mirror.example/dist");
    ScopedEnv ftp("TELVORO_AGENT_NODE_DIST_URL", "ftp://mirror.example/dist");
    EXPECT_FALSE(node_dist_base());
}

TEST(NodeVersion, Parsing) {
    using V = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    EXPECT_EQ(parse_node_version("v26.14.0"), V(26, 14, 0));
    EXPECT_EQ(parse_node_version("v123456.0.1"), V(123456, 0, 1));
    // In turn: no "v", two parts, four parts, an empty part, seven digits where six still pass
    // above, a letter, and a trailing space.
    for (const char* bad : {"26.14.0", "v26.14", "v26.14.0.1", "v26..0", "v1234567.0.0", "v1.2.x", "v1.2.3 "}) {
        EXPECT_FALSE(parse_node_version(bad)) << bad;
    }
}

TEST(NodeOffer, NamesWhatWouldBeInstalled) {
    // The expected "from" is the host of the default site, so a mirror set in the environment
    // would break the comparison.
    ScopedEnv url("TELVORO_AGENT_NODE_DIST_URL", std::nullopt);
    const Json offer = node_install_offer("/home/someone");
    EXPECT_EQ(offer, Json::parse(R"({"adminNeeded": false, "canInstall": true, "folder": "/home/someone/telvoro/node",
        "found": false, "from": "nodejs.org", "platform": "linux x86_64", "sizeMB": 60, "willInstall": "v26.14.0"})"));
    EXPECT_FALSE(node_platform_for("windows", "x86_64"));
    EXPECT_EQ(node_platform_for("macos", "x86_64")->index_key, "osx-x64-tar");
}

TEST(PlainFolder, RefusesALink) {
    TempDir root("plain-folder");
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "link");
    EXPECT_TRUE(make_plain_folder(root / "new"));
    // The second call finds the folder already there and must succeed as well.
    EXPECT_TRUE(make_plain_folder(root / "new"));
    auto linked = make_plain_folder(root / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, (root / "link").string() + " is not a plain folder");
    // Only the last folder of a path is created; a missing parent is an error.
    auto deep = make_plain_folder(root / "missing" / "child");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, (root / "missing" / "child").string() + " cannot be created: entity not found");
}

}  // namespace
}  // namespace telvoro
