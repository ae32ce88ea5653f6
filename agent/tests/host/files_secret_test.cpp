#include "host/files/secret_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/layout.h"
#include "host/file_tree.h"
#include "host/files/file_api.h"
#include "host/files/file_route.h"
#include "host/files/transfers.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY----- MIIE -----END PRIVATE KEY-----";

// The identity lies outside the home, as in an install; a process of the
// agent's user has planted second names of its files in the home.
class FilesSecret : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        build_tree(base, fmt::format("f install/.telbon/cloudcerts/UserCert.key = {}\n"
                                     "f install/.telbon/deviceuuid.txt = 6a1f0c1e-0000-4000-8000-000000000001\n"
                                     "f home/ann/notes.txt = ordinary\nd home/ann/docs",
                                     kKey));
        home = (base / "home/ann").string();
        key = base / "install/.telbon/cloudcerts/UserCert.key";
        layout.identity_dir = base / "install/.telbon";
        description = describe_router_file_host(router_not_served_paths(home, base / "state", &layout, {}));
        ASSERT_EQ(::link(key.c_str(), (home + "/key.txt").c_str()), 0);
        ASSERT_EQ(::link((base / "install/.telbon/deviceuuid.txt").c_str(), (home + "/docs/id").c_str()), 0);
        // A part file of an upload that is the key under another name.
        ASSERT_EQ(::link(key.c_str(), (home + "/up.txt.telpart").c_str()), 0);
        // An ordinary file with two names.
        ASSERT_EQ(::link((home + "/notes.txt").c_str(), (home + "/docs/notes-too.txt").c_str()), 0);
    }
    void TearDown() override { remove_temp_folder(base); }

    std::pair<int, Json> route(const std::string& method, const std::string& operation, QueryMap query,
                               std::optional<std::string> range = std::nullopt, std::string body = "") {
        FileRouteResult result = serve_file_route(
            description, FileAccount{"ann", "", home},
            FileRouteRequest{method, "/files/v1/" + operation, std::move(query), std::move(range), std::move(body)});
        if (std::holds_alternative<DownloadState>(result)) return {200, Json()};
        const FileAnswer& answer = std::get<FileAnswer>(result);
        return {answer.status, file_answer_json(answer)};
    }

    fs::path base;
    std::string home;
    fs::path key;
    InstallLayout layout;
    FileHostDescription description;
};

const Json kRefused{{"detail", "not_served"}, {"error", "bad_path"}};

TEST_F(FilesSecret, ASecondNameOfAnIdentityFileIsRefusedOnEveryRouteThatMovesItsBytes) {
    const std::string size = std::to_string(fs::file_size(key));
    struct Case {
        const char* name;
        std::string method, operation;
        QueryMap query;
        std::optional<std::string> range;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"download of the key", "GET", "content", {{"path", home + "/key.txt"}}, std::nullopt, ""},
        {"ranged download of the key", "GET", "content", {{"path", home + "/key.txt"}}, "bytes=5-", ""},
        {"download of the device id", "GET", "content", {{"path", home + "/docs/id"}}, std::nullopt, ""},
        {"hash of the key", "GET", "hash", {{"path", home + "/key.txt"}}, std::nullopt, ""},
        {"upload into a part that is the key", "PUT", "content", {{"path", home + "/up.txt"}, {"offset", size}},
         std::nullopt, "appended"},
    };
    // The folder given through a link is the same folder.
    fs::create_directory_symlink(base / "install", base / "install-link");
    for (const fs::path& identity : {base / "install/.telbon", base / "install-link/.telbon"}) {
        layout.identity_dir = identity;
        description = describe_router_file_host(router_not_served_paths(home, base / "state", &layout, {}));
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({})", c.name, identity.string()));
            const auto [status, body] = route(c.method, c.operation, c.query, c.range, c.body);
            EXPECT_EQ(status, 400);
            EXPECT_EQ(body, kRefused);
        }
    }
    EXPECT_EQ(read_text(key), kKey);

    // Other files with two names are served as ever.
    for (const std::string& path : {home + "/notes.txt", home + "/docs/notes-too.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(route("GET", "content", {{"path", path}}).first, 200);
        EXPECT_EQ(route("GET", "content", {{"path", path}}, "bytes=2-").first, 200);
        EXPECT_EQ(route("GET", "hash", {{"path", path}}).first, 200);
    }
    ASSERT_EQ(::link((home + "/notes.txt").c_str(), (home + "/more.txt.telpart").c_str()), 0);
    EXPECT_EQ(route("PUT", "content", {{"path", home + "/more.txt"}, {"offset", "8"}}, std::nullopt, "+").first, 200);
    EXPECT_EQ(read_text(home + "/notes.txt"), "ordinary+");
}

TEST_F(FilesSecret, TheOpenedFileIsJudgedNotThePathThatWasAdmitted) {
    // Admitted while it was an ordinary file, then replaced by the key.
    const FileSandbox sandbox = build_file_sandbox(description, home);
    const std::string path = home + "/plain.txt";
    build_tree(base, "f home/ann/plain.txt = plain");
    ASSERT_TRUE(admit_path(sandbox, path));
    ASSERT_EQ(::link(key.c_str(), (home + "/swap").c_str()), 0);
    fs::rename(home + "/swap", path);

    const auto opened = open_download_admitted(sandbox, path, std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().body, kRefused);
    EXPECT_EQ(hash_admitted(sandbox, path).body, kRefused);
    EXPECT_EQ(upload_part_admitted(sandbox, home + "/up.txt", std::to_string(fs::file_size(key)), "x").body, kRefused);
    EXPECT_EQ(read_text(key), kKey);
}

TEST_F(FilesSecret, AnIdentityFolderThatCannotBeReadRefusesEveryFileWithTwoNames) {
    // Missing: nothing of it can be here under another name.
    FileSandbox sandbox = build_file_sandbox(description, home);
    sandbox.secret_folders = {(base / "nowhere").string()};
    struct stat notes {};
    ASSERT_EQ(::stat((home + "/notes.txt").c_str(), &notes), 0);
    EXPECT_FALSE(refuse_secret_file(sandbox, notes));
    // One that is there but cannot be searched: no guess, the file is refused.
    fs::create_symlink("loop", home + "/loop");
    sandbox.secret_folders = {home + "/loop"};
    EXPECT_TRUE(refuse_secret_file(sandbox, notes));
    // Files with one name are never looked up.
    struct stat one {};
    build_tree(base, "f home/ann/one.txt");
    ASSERT_EQ(::stat((home + "/one.txt").c_str(), &one), 0);
    EXPECT_FALSE(refuse_secret_file(sandbox, one));
}

}  // namespace
}  // namespace telvoro::files_test
