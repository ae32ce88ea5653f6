#include "host/files/secret_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "core/layout.h"
#include "host/files/file_api.h"
#include "host/files/file_route.h"
#include "host/files/file_tree.h"
#include "host/files/transfers.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY----- MIIE -----END PRIVATE KEY-----";

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// A user install: the identity, with the state folder in it, inside the home;
// the properties file and Device Lumo's state outside it. A process of the
// agent's user has planted second names of their files in the home.
class FilesSecret : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        build_tree(base, fmt::format("f home/ann/telvoro/.telbon/cloudcerts/UserCert.key = {}\n"
                                     "f home/ann/telvoro/.telbon/deviceuuid.txt = 6a1f0c1e-0000-4000-8000-000000000001\n"
                                     "f home/ann/telvoro/.telbon/telvoroagent/automation-secrets.json = {{\"a\":{{\"T\":\"s\"}}}}\n"
                                     "f etc/telvoro.properties = ostrelinPublicAuthKey=k\n"
                                     "f lumo/device.key = seed\n"
                                     "f home/ann/notes.txt = ordinary\nd home/ann/docs",
                                     kKey));
        home = (base / "home/ann").string();
        identity = base / "home/ann/telvoro/.telbon";
        key = identity / "cloudcerts/UserCert.key";
        layout.identity_dir = identity;
        layout.state_dir = identity / "telvoroagent";
        layout.properties_file = base / "etc/telvoro.properties";
        ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
        describe();
        // An ordinary file with two names.
        ASSERT_EQ(::link((home + "/notes.txt").c_str(), (home + "/docs/notes-too.txt").c_str()), 0);
    }
    void TearDown() override { remove_temp_folder(base); }

    // The router's description, with the later rooms' secrets as the host
    // context names them.
    void describe() {
        description = describe_router_file_host(
            router_not_served_paths(home, layout.state_dir, &layout, {}), [this] {
                ++secret_lists;
                return std::vector<fs::path>{layout.state_dir / "automation-secrets.json", base / "lumo/device.key"};
            });
    }

    std::pair<int, Json> route(const std::string& method, const std::string& operation, QueryMap query,
                               std::optional<std::string> range = std::nullopt, std::string body = "") {
        FileRouteResult result = serve_file_route(
            description, FileAccount{"ann", "", home},
            FileRouteRequest{method, "/files/v1/" + operation, std::move(query), std::move(range), std::move(body)});
        if (std::holds_alternative<DownloadState>(result)) return {200, Json()};
        if (auto* steps = std::get_if<FileSteps>(&result)) result = finish_file_operation(std::move(*steps));
        if (auto* listing = std::get_if<ListingSteps>(&result)) result = finish_file_operation(std::move(*listing));
        const FileAnswer& answer = std::get<FileAnswer>(result);
        return {answer.status, file_answer_json(answer)};
    }

    fs::path base;
    std::string home;
    fs::path identity;
    fs::path key;
    InstallLayout layout;
    FileHostDescription description;
    std::atomic<int> secret_lists{0};
};

TEST_F(FilesSecret, ASecretIsRefusedUnderASecondNameAsUnderItsOwnOnEveryRouteThatReadsWritesOrChangesIt) {
    struct Secret {
        const char* name;
        fs::path path;
        Json own_answer;  // what its own path gets
    };
    const Json not_served{{"detail", "not_served"}, {"error", "bad_path"}};
    const Json outside{{"detail", "outside_roots"}, {"error", "bad_path"}};
    const std::vector<Secret> secrets = {
        {"the device key", key, not_served},
        {"the device id", identity / "deviceuuid.txt", not_served},
        {"the automation secrets", layout.state_dir / "automation-secrets.json", not_served},
        {"the properties file", layout.properties_file, outside},
        {"Device Lumo's key", base / "lumo/device.key", outside},
    };
    for (const Secret& secret : secrets) {
        SCOPED_TRACE(secret.name);
        ASSERT_EQ(route("GET", "content", {{"path", secret.path.string()}}), std::make_pair(400, secret.own_answer));
        const std::string before = read_text(secret.path);
        const mode_t mode = mode_of(secret.path);
        const std::string second = home + "/docs/second";
        ASSERT_EQ(::link(secret.path.c_str(), second.c_str()), 0);
        ASSERT_EQ(::link(secret.path.c_str(), (home + "/up.txt.telpart").c_str()), 0);
        const std::string size = std::to_string(before.size());
        struct Case {
            const char* name;
            std::string method, operation;
            QueryMap query;
            std::optional<std::string> range;
            std::string body;
        };
        const std::vector<Case> cases = {
            {"download", "GET", "content", {{"path", second}}, std::nullopt, ""},
            {"ranged download", "GET", "content", {{"path", second}}, "bytes=1-", ""},
            {"hash", "GET", "hash", {{"path", second}}, std::nullopt, ""},
            {"upload appending to it", "PUT", "content", {{"path", home + "/up.txt"}, {"offset", size}}, std::nullopt,
             "appended"},
            {"commit checking its digest", "POST", "commit", {},
             std::nullopt, Json{{"path", home + "/up.txt"}, {"sha256", sha256_hex(before)}}.dump()},
            {"chmod", "POST", "chmod", {}, std::nullopt, Json{{"path", second}, {"mode", "644"}}.dump()},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(route(c.method, c.operation, c.query, c.range, c.body), std::make_pair(400, secret.own_answer));
        }
        EXPECT_EQ(read_text(secret.path), before);
        EXPECT_EQ(mode_of(secret.path), mode);
        EXPECT_FALSE(fs::exists(home + "/up.txt"));

        // Renaming and deleting a second name change only that name.
        EXPECT_EQ(route("POST", "rename", {}, std::nullopt, Json{{"from", second}, {"to", second + "-2"}}.dump()).first,
                  200);
        EXPECT_EQ(route("POST", "delete", {}, std::nullopt, Json{{"path", second + "-2"}}.dump()).first, 200);
        EXPECT_EQ(route("POST", "delete", {}, std::nullopt, Json{{"path", home + "/up.txt.telpart"}}.dump()).first, 200);
        EXPECT_EQ(read_text(secret.path), before);
        EXPECT_FALSE(fs::exists(second + "-2"));
        EXPECT_FALSE(fs::exists(home + "/up.txt.telpart"));
    }
}

TEST_F(FilesSecret, AnIdentityFolderGivenThroughALinkIsTheSameFolder) {
    fs::create_directory_symlink(base / "home/ann/telvoro", base / "install-link");
    layout.identity_dir = base / "install-link/.telbon";
    describe();
    ASSERT_EQ(::link(key.c_str(), (home + "/key.txt").c_str()), 0);
    EXPECT_EQ(route("GET", "content", {{"path", home + "/key.txt"}}),
              std::make_pair(400, Json{{"detail", "not_served"}, {"error", "bad_path"}}));
}

TEST_F(FilesSecret, OtherFilesWithTwoNamesAreServedAndChangedAsEver) {
    for (const std::string& path : {home + "/notes.txt", home + "/docs/notes-too.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(route("GET", "content", {{"path", path}}).first, 200);
        EXPECT_EQ(route("GET", "content", {{"path", path}}, "bytes=2-").first, 200);
        EXPECT_EQ(route("GET", "hash", {{"path", path}}).first, 200);
    }
    EXPECT_EQ(route("POST", "chmod", {}, std::nullopt, Json{{"path", home + "/docs/notes-too.txt"}, {"mode", "640"}}.dump()),
              std::make_pair(200, Json{{"ok", true}}));
    EXPECT_EQ(mode_of(home + "/notes.txt"), 0640u);
    ASSERT_EQ(::link((home + "/notes.txt").c_str(), (home + "/more.txt.telpart").c_str()), 0);
    EXPECT_EQ(route("PUT", "content", {{"path", home + "/more.txt"}, {"offset", "8"}}, std::nullopt, "+").first, 200);
    EXPECT_EQ(read_text(home + "/notes.txt"), "ordinary+");
}

TEST_F(FilesSecret, AFileWithOneNameNeverAsksForTheSecrets) {
    build_tree(base, "f home/ann/one.txt = one");
    ASSERT_EQ(route("GET", "content", {{"path", home + "/one.txt"}}).first, 200);
    ASSERT_EQ(route("GET", "hash", {{"path", home + "/one.txt"}}).first, 200);
    ASSERT_EQ(route("POST", "chmod", {}, std::nullopt, Json{{"path", home + "/one.txt"}, {"mode", "600"}}.dump()).first,
              200);
    EXPECT_EQ(secret_lists.load(), 0);
    ASSERT_EQ(route("GET", "hash", {{"path", home + "/notes.txt"}}).first, 200);
    EXPECT_EQ(secret_lists.load(), 1);
}

TEST_F(FilesSecret, TheFileItselfIsJudgedNotThePathThatWasAdmitted) {
    // Admitted while it was an ordinary file, then replaced by the key.
    const FileSandbox sandbox = build_file_sandbox(description, home);
    const std::string path = home + "/plain.txt";
    build_tree(base, "f home/ann/plain.txt = plain");
    ASSERT_TRUE(admit_path(sandbox, path));
    ASSERT_EQ(::link(key.c_str(), (home + "/swap").c_str()), 0);
    fs::rename(home + "/swap", path);
    ASSERT_EQ(::link(key.c_str(), (home + "/up.txt.telpart").c_str()), 0);

    const Json refused{{"detail", "not_served"}, {"error", "bad_path"}};
    const auto opened = open_download_admitted(sandbox, path, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().body, refused);
    EXPECT_EQ(hash_admitted(sandbox, path).body, refused);
    EXPECT_EQ(chmod_admitted(sandbox, path, 0644).body, refused);
    EXPECT_EQ(upload_part_admitted(sandbox, home + "/up.txt", std::to_string(fs::file_size(key)), "x").body, refused);
    EXPECT_EQ(read_text(key), kKey);
    EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(FilesSecret, APlaceThatCannotBeLookedIntoRefusesEveryFileWithTwoNames) {
    struct stat notes {};
    ASSERT_EQ(::stat((home + "/notes.txt").c_str(), &notes), 0);
    // Missing: nothing of it can be here under another name.
    FileSandbox sandbox = build_file_sandbox(description, home);
    sandbox.secret_folders = {(base / "nowhere").string()};
    sandbox.secret_files = [&] { return std::vector<std::string>{(base / "nowhere/key").string()}; };
    EXPECT_FALSE(refuse_secret_file(sandbox, notes));
    // There but not to be looked into: no guess, the file is refused.
    fs::create_symlink("loop", home + "/loop");
    for (bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        sandbox.secret_folders = folder ? std::vector<std::string>{home + "/loop"} : std::vector<std::string>{};
        sandbox.secret_files = [&] { return std::vector<std::string>{folder ? "" : home + "/loop/key"}; };
        const auto refused = refuse_secret_file(sandbox, notes);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->body, (Json{{"detail", "not_served"}, {"error", "bad_path"}}));
    }
    // Files with one name are never looked up.
    struct stat one {};
    build_tree(base, "f home/ann/one.txt");
    ASSERT_EQ(::stat((home + "/one.txt").c_str(), &one), 0);
    EXPECT_FALSE(refuse_secret_file(sandbox, one));
}

}  // namespace
}  // namespace telvoro::files_test
