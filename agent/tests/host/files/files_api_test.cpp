/*
 * Runs the file operations on real files in a temporary folder and checks both the answers and
 * what is left on disk. Most tests send requests through op() to run_file_operation. The
 * name-length test goes one level up, through route(), and the swap tests go one level down,
 * calling the *_admitted functions with a sandbox built earlier. A test that changes the shared
 * description does so before the calls that depend on it. Some tables of cases share one tree,
 * which makes their order matter.
 */
#include "host/files/file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "host/files/beneath.h"
#include "host/files/file_entry.h"
#include "host/files/file_route.h"
#include "host/files/file_tree.h"
#include "host/files/transfers.h"
#include "host/files/trash.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

namespace {

// Gives a test its own home at base/home/ann and, next to it, outside/x.txt, which no request for
// that home may read or change. The swap tests point links there to show an escape.
class FilesApi : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        build_tree(base, "d home/ann\nf outside/x.txt = secret");
        home = (base / "home/ann").string();
        description.slash_style = true;
        description.os_name = "linux";
    }
    void TearDown() override {
        // This switch lives outside the fixture, so it is put back here, which happens even after
        // a failed ASSERT. Otherwise later tests in the same process would keep the value a test
        // chose last.
        use_component_walk_for_tests(false);
        remove_temp_folder(base);
    }

    FileAnswer op(const std::string& method, const std::string& operation, Json body = Json(),
                  QueryMap query = {}) {
        return run_file_operation(
            FileJob{description, FileAccount{"ann", "", home}, method, operation, std::move(query), std::move(body), &clock});
    }
    FileAnswer on(const std::string& method, const std::string& operation, const std::string& relative) {
        return op(method, operation, Json(), {{"path", join_path(home, relative, true)}});
    }
    // The sandbox is built at the moment of the call. The swap tests rely on this: they take it
    // first and change the disk afterwards.
    FileSandbox sandbox() const { return build_file_sandbox(description, home); }
    // lstat looks at a link rather than its target. The mask drops the file type but keeps setuid,
    // setgid and sticky, so st_mode 0100644 gives 0644.
    mode_t mode_of(const std::string& relative) const {
        struct stat info {};
        ::lstat((fs::path(home) / relative).c_str(), &info);
        return info.st_mode & 07777;
    }

    fs::path base;
    std::string home;
    FileHostDescription description;
    FakeClock clock{1'700'000'000};
};

TEST_F(FilesApi, RootsAndSortedListing) {
    const FileAnswer roots = op("GET", "roots");
    EXPECT_EQ(roots.status, 200);
    EXPECT_EQ(roots.body, (Json{{"home", home}, {"roots", {{{"label", "Home"}, {"path", home}}}}}));

    build_tree(base, "d home/ann/b\nd home/ann/A\nf home/ann/a.txt\nf home/ann/B.txt\nd home/ann/Ärger");
    const FileAnswer list = on("GET", "list", "");
    ASSERT_EQ(list.status, 200);
    const Json listed = file_answer_json(list);
    EXPECT_EQ(listed["path"], home);
    std::vector<std::string> names;
    for (const Json& entry : listed["entries"]) names.push_back(entry["name"]);
    // Folders come first, then names compared in lower case. Plain byte order would put "B.txt"
    // (0x42) before "a.txt" (0x61). "Ärger" starts with a byte above ASCII and so follows both
    // other folders.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "Ärger", "a.txt", "B.txt"}));
    // Index 3 is the first entry after the three folders. The whole text is compared, so key order
    // and spacing count too. The mode is written in decimal, 0644 as 420, and is read from disk
    // because it depends on the umask. The size 14 equals the length of "home/ann/a.txt", the path
    // build_tree was given without any content.
    EXPECT_EQ(to_wire_json(listed["entries"][3]),
              fmt::format(R"({{"attrs":"","dir":false,"link":false,"mode":{},"mtime":{},"name":"a.txt","path":"{}/a.txt","size":14}})",
                          mode_of("a.txt"), listed["entries"][3]["mtime"].get<std::int64_t>(), home));

    EXPECT_EQ(on("GET", "list", "a.txt").body["detail"], "list: not a directory");
    EXPECT_EQ(on("GET", "list", "missing").status, 404);
}

// The expected text is built a second way, from describe_entry on each name in the folder, and
// must match the listing byte for byte.
TEST_F(FilesApi, ListingTextIsWhatTheTreeOfEntriesWouldGive) {
    // Names that need escaping, that are not UTF-8, that sort alike, and links.
    build_tree(base, "d home/ann/Zed\nf home/ann/quote\"back\\slash\nf home/ann/tab\there\nf home/ann/a\nf home/ann/A\n"
                     "f home/ann/\xC3\x84rger\nf home/ann/bad\xFFname\nl home/ann/to-dir -> Zed\n"
                     "l home/ann/dangling -> nowhere");
    // This name holds a newline, so it cannot be given in build_tree's text, where a newline ends
    // the entry.
    std::ofstream(home + "/line\nbreak\x01") << "x";
    std::vector<Json> entries;
    for (const auto& item : fs::directory_iterator(home)) {
        entries.push_back(describe_entry(item.path().string()).value());
    }
    // "a" and "A" compare equal here, so the stable sort leaves them in the order the folder gave
    // them. The listing has to keep that order for ties as well, or the two texts differ.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
        if (a["dir"] != b["dir"]) return a["dir"].get<bool>();
        return lower_case_text(a["name"].get<std::string>()) < lower_case_text(b["name"].get<std::string>());
    });
    const FileAnswer list = on("GET", "list", "");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(file_answer_text(list), to_wire_json(Json{{"entries", entries}, {"path", home}}));
    EXPECT_EQ(file_answer_json(list)["entries"].size(), 10u);
}

TEST_F(FilesApi, StatDescribesLinksByTarget) {
    build_tree(base, "d home/ann/dir\nf home/ann/f = 12345\nl home/ann/to-dir -> dir\nl home/ann/dangling -> nowhere");
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ::utimensat(AT_FDCWD, (home + "/f").c_str(), times, 0);
    ::chmod((home + "/f").c_str(), 0640);

    const Json file = on("GET", "stat", "f").body;
    // The time is in milliseconds: 1'700'000'000 s and 123'456'789 ns give 1'700'000'000'123, and
    // the remaining nanoseconds are dropped.
    EXPECT_EQ(file["mtime"], 1'700'000'000'123);
    EXPECT_EQ(file["mode"], 0640);
    EXPECT_EQ(file["size"], 5);

    const Json to_dir = on("GET", "stat", "to-dir").body;  // admitted as the folder itself
    EXPECT_EQ(to_dir["dir"], true);
    EXPECT_EQ(to_dir["size"], 0);

    const Json dangling = on("GET", "stat", "dangling").body;
    EXPECT_EQ(dangling["link"], true);
    EXPECT_EQ(dangling["dir"], false);
    EXPECT_EQ(dangling["size"], 7);  // the length of "nowhere"
    EXPECT_EQ(dangling["mode"], 0777);

    // In a listing the link keeps its own name and is described by its target.
    const Json listed = file_answer_json(on("GET", "list", ""));
    for (const Json& entry : listed["entries"]) {
        if (entry["name"] == "to-dir") {
            EXPECT_EQ(entry["link"], true);
            EXPECT_EQ(entry["dir"], true);
        }
    }
}

TEST_F(FilesApi, Hash) {
    build_tree(base, "d home/ann/dir\nf home/ann/abc = abc\np home/ann/pipe");
    std::ofstream(home + "/empty").close();
    EXPECT_EQ(on("GET", "hash", "abc").body["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(on("GET", "hash", "empty").body["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The pipe matters because an ordinary blocking open for reading would wait for a writer and
    // hang the test. A missing file gets the same answer as a folder or a pipe.
    for (const char* not_file : {"dir", "pipe", "missing"}) {
        const FileAnswer answer = on("GET", "hash", not_file);
        EXPECT_EQ(answer.status, 404) << not_file;
        EXPECT_EQ(answer.body["detail"], "not a file") << not_file;
    }
}

TEST_F(FilesApi, MkdirRenameChmod) {
    build_tree(base, "d home/ann/dir\nf home/ann/f\nf home/ann/g\nl home/ann/dangling -> nowhere");
    struct Case {
        std::string operation;
        Json body;
        std::uint16_t status;
        std::string detail;  // "" for {"ok":true}
    };
    const auto p = [&](const std::string& relative) { return join_path(home, relative, true); };
    // The cases run in order on one tree: "new" is made before "f" moves into it, and the dangling
    // link has become "moved-link" before chmod is tried on it. mkdir on an existing folder
    // succeeds, while a file or link of that name is a conflict. With a relative "from" and an
    // empty "to", the answer is about "from". A mode must be text, so the number 644 is refused,
    // and so is "10000", one above the highest allowed octal value 7777.
    const std::vector<Case> cases = {
        {"mkdir", {{"path", p("dir")}}, 200, ""},
        {"mkdir", {{"path", p("f")}}, 409, "a file has that name"},
        {"mkdir", {{"path", p("dangling")}}, 409, "a file has that name"},
        {"mkdir", {{"path", p("missing/new")}}, 400, "parent_missing"},
        {"mkdir", {{"path", p("new")}}, 200, ""},
        {"rename", {{"from", p("f")}, {"to", p("g")}}, 409, "to"},
        {"rename", {{"from", p("missing")}, {"to", p("h")}}, 404, "from"},
        {"rename", {{"from", home}, {"to", p("h")}}, 400, "a root cannot be renamed"},
        {"rename", {{"from", "relative"}, {"to", ""}}, 400, "relative"},
        {"rename", {{"from", p("f")}, {"to", ""}}, 400, "empty"},
        {"rename", {{"from", p("dangling")}, {"to", p("moved-link")}}, 200, ""},
        {"rename", {{"from", p("f")}, {"to", p("new/f")}}, 200, ""},
        {"chmod", {{"path", p("g")}, {"mode", "644"}}, 200, ""},
        {"chmod", {{"path", p("g")}, {"mode", "0o644"}}, 400, "mode is octal"},
        {"chmod", {{"path", p("g")}, {"mode", 644}}, 400, "mode is octal"},
        {"chmod", {{"path", p("g")}, {"mode", "8"}}, 400, "mode is octal"},
        {"chmod", {{"path", p("g")}, {"mode", "-1"}}, 400, "mode is octal"},
        {"chmod", {{"path", p("g")}, {"mode", "10000"}}, 400, "mode is octal"},
        {"chmod", {{"path", p("g")}, {"mode", ""}}, 400, "mode is octal"},
        {"chmod", {{"path", p("moved-link")}, {"mode", "644"}}, 404, "chmod"},
        {"chmod", {{"path", p("missing")}, {"mode", "644"}}, 404, "chmod"},
    };
    for (const Case& c : cases) {
        const FileAnswer answer = op("POST", c.operation, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        if (c.detail.empty()) {
            EXPECT_EQ(answer.body, (Json{{"ok", true}})) << c.body;
        } else {
            EXPECT_EQ(answer.body["detail"], c.detail) << c.body;
        }
    }
    EXPECT_TRUE(fs::is_directory(home + "/new"));
    EXPECT_TRUE(fs::is_regular_file(home + "/new/f"));
    EXPECT_TRUE(fs::is_symlink(home + "/moved-link"));
    EXPECT_EQ(mode_of("g"), 0644);

    // Here the mode comes from the query and the path from the body. A plus sign and leading zeros
    // are accepted, so "+0755" sets 0755, and the setuid bit in 4755 is kept.
    for (const char* mode : {"4755", "+0755", "7777", "0"}) {
        ASSERT_EQ(op("POST", "chmod", Json{{"path", p("g")}}, {{"mode", mode}}).status, 200) << mode;
        EXPECT_EQ(mode_of("g"), std::stoul(mode, nullptr, 8)) << mode;
    }
}

TEST_F(FilesApi, UnknownOperationsAndErrorForm) {
    // Method and operation must match as a pair and in exact case: "get" is refused although GET
    // roots exists. GET content is unknown at this level, although route() answers it.
    for (const auto& [method, operation] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "list"}, {"GET", "mkdir"}, {"PUT", "stat"}, {"GET", "content"}, {"get", "roots"}, {"GET", ""}}) {
        const FileAnswer answer = op(method, operation);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(to_wire_json(answer.body), R"({"detail":"no such operation","error":"not_found"})");
    }
    EXPECT_EQ(io_error_answer(EACCES, "mkdir").body, (Json{{"detail", "mkdir: access denied"}, {"error", "not_allowed"}}));
    EXPECT_EQ(io_error_answer(EEXIST, "rename").status, 409);
    EXPECT_EQ(io_error_answer(EXDEV, "rename").body["detail"], "rename: cross-device link or rename");

    const QueryMap query{{"path", "/from-query"}, {"mode", "600"}};
    // Text in the body wins over the query. A body value of another type is passed over, so the
    // number 755 yields to "600" from the query, and a name found in neither gives an empty
    // string.
    EXPECT_EQ(param_text(Json{{"path", "/from-body"}}, query, "path"), "/from-body");
    EXPECT_EQ(param_text(Json{{"mode", 755}}, query, "mode"), "600");
    EXPECT_EQ(param_text(Json(), query, "to"), "");
    EXPECT_EQ(files_hello_json("linux", false),
              (Json{{"chmod", true}, {"enabled", false}, {"os", "linux"}, {"trash", true}, {"version", 1}}));
}

TEST_F(FilesApi, ChangingOperationsRefuseAFolderHoldingANotServedPath) {
    // The agent's folder in the home holds the identity, which is never served.
    build_tree(base, "f home/ann/telvoro/.telbon/cloudcerts/UserCert.key = KEY\nf home/ann/telvoro/notes.txt\n"
                     "d home/ann/docs\nf home/ann/docs/a.txt");
    description.not_served = {home + "/telvoro/.telbon"};
    const std::string agent = home + "/telvoro";
    struct Case {
        const char* name;
        std::string method, operation;
        Json body;
    };
    // Changing a parent would carry off or open up the not-served folder along with it, so its
    // parents are refused too, up to the home. Since each case must be refused without changing
    // anything, they can share one tree.
    const Case cases[] = {
        {"rename the folder holding it", "POST", "rename", Json{{"from", agent}, {"to", home + "/moved"}}},
        {"rename the not-served folder itself", "POST", "rename",
         Json{{"from", agent + "/.telbon"}, {"to", home + "/moved"}}},
        {"rename something into it", "POST", "rename",
         Json{{"from", home + "/docs/a.txt"}, {"to", agent + "/.telbon/a.txt"}}},
        {"delete the folder holding it", "POST", "delete", Json{{"path", agent}}},
        {"chmod the folder holding it", "POST", "chmod", Json{{"path", agent}, {"mode", "777"}}},
        {"chmod the home holding it", "POST", "chmod", Json{{"path", home}, {"mode", "777"}}},
        {"commit onto the folder holding it", "POST", "commit", Json{{"path", agent}, {"replace", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileAnswer answer = op(c.method, c.operation, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, (Json{{"detail", "not_served"}, {"error", "bad_path"}}));
    }
    EXPECT_EQ(read_text(base / "home/ann/telvoro/.telbon/cloudcerts/UserCert.key"), "KEY");
    EXPECT_FALSE(fs::exists(home + "/moved"));
    // A delete that had begun its work would have left the trash folder behind, so its absence
    // shows that the refusal came first.
    EXPECT_FALSE(fs::exists(home + "/" + std::string(kTrashFolderName)));
    EXPECT_EQ(upload_file_part(description, FileAccount{"ann", "", home}, {{"path", agent}, {"offset", "0"}}, "x").status,
              400);

    // What lies beside it stays free to change.
    EXPECT_EQ(op("POST", "rename", Json{{"from", agent + "/notes.txt"}, {"to", home + "/notes.txt"}}).status, 200);
    EXPECT_EQ(op("POST", "delete", Json{{"path", home + "/docs"}}).status, 200);
}

// Every file route's status and JSON body (a download counts as 200).
std::pair<int, Json> route(const FileHostDescription& description, const std::string& home, const std::string& method,
                           const std::string& operation, QueryMap query, const std::string& body = "") {
    FileRouteResult result = serve_file_route(description, FileAccount{"ann", "", home},
                                              FileRouteRequest{method, "/files/v1/" + operation, std::move(query),
                                                               std::nullopt, body});
    if (std::holds_alternative<DownloadState>(result)) return {200, Json()};
    // steps points into result. finish_file_operation returns before the assignment replaces what
    // steps points to, so the pointer must not be used after this line.
    if (auto* steps = std::get_if<FileSteps>(&result)) result = finish_file_operation(std::move(*steps));
    if (auto* listing = std::get_if<ListingSteps>(&result)) result = finish_file_operation(std::move(*listing));
    // std::get throws if result still holds something else, so a further kind of result would need
    // its own branch above.
    const FileAnswer& answer = std::get<FileAnswer>(result);
    return {answer.status, file_answer_json(answer)};
}

TEST_F(FilesApi, NamesTooLongForTheSystemAreBadPaths) {
    const std::string name(255, 'n');
    build_tree(base, "f home/ann/" + name + " = 255\nf home/ann/plain.txt = plain");
    // A path of short names one byte past what the system takes (PATH_MAX
    // counts the NUL); one byte shorter it is merely missing.
    std::string too_deep = home;
    while (too_deep.size() < 4096) too_deep += "/dd";
    // The loop may overshoot by a byte or two, and this cuts the path to exactly 4096. With the
    // closing NUL that needs 4097 bytes, while just_fits needs 4096, the value of PATH_MAX on
    // Linux.
    too_deep.resize(4096);
    const std::string just_fits = too_deep.substr(0, 4095);
    // A short path that a link makes longer than that: a real folder of 4000
    // bytes, and a new name of 200 below it.
    std::string far = home + "/far";
    ASSERT_EQ(::mkdir(far.c_str(), 0755), 0);
    UniqueFd level(::open(far.c_str(), O_PATH | O_DIRECTORY));
    // Each step adds a slash and at most 240 bytes, which stays under the 255-byte limit for one
    // name. The last step fills the gap: from 3900 bytes, 99 letters and the slash give 4000. Each
    // folder is made relative to its open parent, and openat runs before reset closes that parent.
    while (far.size() < 3999) {
        const std::string step(std::min<std::size_t>(240, 3999 - far.size()), 'f');
        ASSERT_EQ(::mkdirat(level.get(), step.c_str(), 0755), 0);
        level.reset(::openat(level.get(), step.c_str(), O_PATH | O_DIRECTORY));
        far += "/" + step;
    }
    fs::create_directory_symlink(far, home + "/to-far");
    // The request itself is short. Only following the link brings it to about 4000 + 1 + 200 =
    // 4201 bytes, so a check on the length of the text as sent would miss it.
    const std::string through_link = home + "/to-far/" + std::string(200, 'x');
    const Json too_long{{"detail", "too_long"}, {"error", "bad_path"}};

    struct Case {
        std::string method, operation;
        std::function<QueryMap(const std::string& path)> query;
        std::string body;
    };
    const auto path_only = [](const std::string& path) { return QueryMap{{"path", path}}; };
    // Each route gets the path in the parameter it reads. rename appears twice, once for each end,
    // with a usable path at the other end, so the long one must be the cause of the refusal.
    const std::vector<Case> cases = {
        {"GET", "list", path_only, ""},
        {"GET", "stat", path_only, ""},
        {"GET", "hash", path_only, ""},
        {"GET", "item", path_only, ""},
        {"GET", "content", path_only, ""},
        {"PUT", "content", [](const std::string& p) { return QueryMap{{"path", p}, {"offset", "0"}}; }, "bytes"},
        {"POST", "commit", path_only, ""},
        {"POST", "mkdir", path_only, ""},
        {"POST", "chmod", [](const std::string& p) { return QueryMap{{"path", p}, {"mode", "644"}}; }, ""},
        {"POST", "delete", path_only, ""},
        {"POST", "rename", [&](const std::string& p) { return QueryMap{{"from", p}, {"to", home + "/elsewhere"}}; }, ""},
        {"POST", "rename", [&](const std::string& p) { return QueryMap{{"from", home + "/plain.txt"}, {"to", p}}; }, ""},
    };
    for (const Case& c : cases) {
        // The first two paths hold a name of 256 bytes, one over the limit, once at the end and
        // once in the middle. In the second the parent "sub" does not exist either, and the length
        // must still be what is reported.
        for (const std::string& path : {home + "/" + name + "n", home + "/sub/" + name + "n/x", too_deep, through_link}) {
            SCOPED_TRACE(fmt::format("{} {} of {} bytes", c.method, c.operation, path.size()));
            const auto [status, body] = route(description, home, c.method, c.operation, c.query(path), c.body);
            EXPECT_EQ(status, 400);
            EXPECT_EQ(body, too_long);
        }
        SCOPED_TRACE(fmt::format("{} {} of 4095 bytes", c.method, c.operation));
        EXPECT_NE(route(description, home, c.method, c.operation, c.query(just_fits), c.body).second, too_long);
    }
    EXPECT_FALSE(fs::exists(home + "/elsewhere"));
    EXPECT_EQ(read_text(home + "/plain.txt"), "plain");

    // A 255-byte name works on every route.
    const std::string file = home + "/" + name;
    // An unfinished upload is kept under a name such as x.txt.telpart. Adding those 8 bytes to a
    // name of 255 would give 263, over the limit, so the upload steps below show that long names
    // are handled too.
    const std::string up = home + "/" + std::string(255, 'u');
    const std::string folder = home + "/" + std::string(255, 'd');
    struct Step {
        std::string method, operation;
        QueryMap query;
        std::string body;
    };
    // Later steps need earlier ones: the upload must exist before item and commit look at it, and
    // the folder before the file is renamed into it. The delete comes last because it takes that
    // file away.
    const std::vector<Step> steps = {
        {"GET", "stat", {{"path", file}}, ""},
        {"GET", "hash", {{"path", file}}, ""},
        {"GET", "content", {{"path", file}}, ""},
        {"POST", "chmod", {{"path", file}, {"mode", "600"}}, ""},
        {"PUT", "content", {{"path", up}, {"offset", "0"}}, "bytes"},
        {"GET", "item", {{"path", up}}, ""},
        {"POST", "commit", {{"path", up}}, ""},
        {"POST", "mkdir", {{"path", folder}}, ""},
        {"POST", "rename", {{"from", file}, {"to", folder + "/" + name}}, ""},
        {"GET", "list", {{"path", folder}}, ""},
        {"POST", "delete", {{"path", folder + "/" + name}}, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(fmt::format("{} {}", step.method, step.operation));
        const auto [status, body] = route(description, home, step.method, step.operation, step.query, step.body);
        EXPECT_EQ(status, 200) << body;
    }
    EXPECT_EQ(read_text(up), "bytes");
    EXPECT_FALSE(fs::exists(folder + "/" + name));
    // The deleted file's name is already at the limit, so the trash cannot store it under a longer
    // one. Exactly one entry means the delete made a single item and left nothing else there.
    EXPECT_EQ(std::distance(fs::directory_iterator(home + "/" + std::string(kTrashFolderName)), fs::directory_iterator()), 1);
    // A file system with a shorter limit than ours says so through the system's error.
    EXPECT_EQ(io_error_answer(ENAMETOOLONG, "open").body, too_long);
}

// An act run after its path was admitted and then changed on disk.
struct SwapCase {
    std::string name;
    std::function<int(const FileSandbox&, const std::string& home)> act;  // the answer's status
};

// The *_admitted functions are called directly, with paths that were fine when the sandbox was
// built. Between that and the act, the folder "a" becomes a link to outside. An act that simply
// opened its path by name would follow the link and touch the secret file, so the check has to
// hold at the moment of use.
TEST_F(FilesApi, ActsRefuseAFolderSwappedForALink) {
    const Clock& real = real_clock();
    const std::vector<SwapCase> cases = {
        {"list", [](const FileSandbox& s, const std::string& h) { return list_admitted(s, h + "/a").status; }},
        {"stat", [](const FileSandbox& s, const std::string& h) { return stat_admitted(s, h + "/a/x.txt").status; }},
        {"hash", [](const FileSandbox& s, const std::string& h) { return hash_admitted(s, h + "/a/x.txt").status; }},
        {"mkdir", [](const FileSandbox& s, const std::string& h) { return mkdir_admitted(s, h + "/a/new").status; }},
        {"chmod", [](const FileSandbox& s, const std::string& h) { return chmod_admitted(s, h + "/a/x.txt", 0777).status; }},
        {"rename out", [](const FileSandbox& s, const std::string& h) { return rename_admitted(s, h + "/a/x.txt", h + "/stolen").status; }},
        {"rename in", [](const FileSandbox& s, const std::string& h) { return rename_admitted(s, h + "/mine", h + "/a/new").status; }},
        {"delete", [&](const FileSandbox& s, const std::string& h) { return delete_admitted(s, h, h + "/a/x.txt", real).status; }},
        {"download", [](const FileSandbox& s, const std::string& h) {
             auto opened = open_download_admitted(s, h + "/a/x.txt", std::nullopt);
             return opened ? 200 : static_cast<int>(opened.error().status);
         }},
        {"upload", [](const FileSandbox& s, const std::string& h) { return upload_part_admitted(s, h + "/a/x.txt", "0", "EVIL").status; }},
        {"commit", [](const FileSandbox& s, const std::string& h) { return commit_admitted(s, h + "/a/x.txt", true, std::nullopt).status; }},
    };
    // Paths can be resolved in two ways, and both must refuse the same swaps, so the whole table
    // runs once with each.
    for (const bool walk : {false, true}) {
        use_component_walk_for_tests(walk);
        for (const SwapCase& c : cases) {
            SCOPED_TRACE(fmt::format("{} (component walk {})", c.name, walk));
            // The tree is rebuilt for each case because the one before left the link in place.
            // remove_all deletes that link without following it, so outside has to be removed by
            // its own call.
            fs::remove_all(home);
            fs::remove_all(base / "outside");
            // The outside folder gets an x.txt.telpart as well, so that an upload or commit which
            // followed the link would find a part there and visibly change it.
            build_tree(base, "f home/ann/a/x.txt = mine\nf home/ann/a/x.txt.telpart = part\nf home/ann/mine\n"
                             "f outside/x.txt = secret\nf outside/x.txt.telpart = secret part");
            ::chmod((base / "outside/x.txt").c_str(), 0600);
            const FileSandbox box = sandbox();
            // The folder is swapped for a link after admission.
            fs::rename(home + "/a", home + "/a-before");
            fs::create_symlink(base / "outside", home + "/a");

            // The acts may refuse with different statuses, so the test asks only for something
            // other than success and lets the disk checks below show that nothing got through.
            EXPECT_NE(c.act(box, home), 200);
            EXPECT_EQ(read_text(base / "outside/x.txt"), "secret");
            EXPECT_EQ(read_text(base / "outside/x.txt.telpart"), "secret part");
            struct stat info {};
            ::stat((base / "outside/x.txt").c_str(), &info);
            EXPECT_EQ(info.st_mode & 07777, 0600);
            // Still two entries means that nothing was added, such as the new folder or the
            // renamed file, and nothing was taken out.
            EXPECT_EQ(std::distance(fs::directory_iterator(base / "outside"), fs::directory_iterator()), 2);
            EXPECT_TRUE(fs::exists(home + "/mine"));
        }
    }
}

// Here the last part of the path is swapped, not a folder above it. Checking the parents is not
// enough for this: the final open or chmod must itself decline to follow a link. The caller sees
// 404 for chmod and hash, and the mode of the target stays 0600.
TEST_F(FilesApi, ActsRefuseAFileSwappedForALink) {
    build_tree(base, "f home/ann/x.txt = mine");
    const FileSandbox box = sandbox();
    fs::remove(home + "/x.txt");
    fs::create_symlink(base / "outside/x.txt", home + "/x.txt");
    ::chmod((base / "outside/x.txt").c_str(), 0600);

    EXPECT_EQ(chmod_admitted(box, home + "/x.txt", 0777).status, 404);
    EXPECT_EQ(hash_admitted(box, home + "/x.txt").status, 404);
    EXPECT_FALSE(open_download_admitted(box, home + "/x.txt", std::nullopt).has_value());
    struct stat info {};
    ::stat((base / "outside/x.txt").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0600);
}

}  // namespace
}  // namespace telvoro::files_test
