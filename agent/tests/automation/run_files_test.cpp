/*
 * Checks which files of a run's folder can be read through the agent's file route and how they are
 * delivered. A fixture creates one automation with one finished run; each test plants files, links
 * or pipes in that folder and requests them by relative path. A served file arrives as an
 * AutomationFile and a refusal as a JsonAnswer, so tests look at the answer's type before its
 * fields. The last test calls the folder listing directly, without the fixture.
 */
#include "automation/runs/run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "automation/runs/run_record.h"
#include "core/atomic_write.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::ApiFixture;
using testing::TempDir;

// Holds one automation and one finished run with its folder on disk. Tests put their files below
// folder and read them through file().
struct RunFolderFixture : ApiFixture {
    std::string id;
    const std::string run = "r-20260609-1200-1";
    fs::path folder;

    RunFolderFixture() {
        id = create(Json{{"name", "files"}});
        folder = run_dir(context->runs_dir, id, run);
        // The record has to exist before any file is asked for, because a run without run.json
        // answers "no such run on this device".
        EXPECT_TRUE(write_json_file(folder / "run.json", Json{{"runId", run}, {"status", "done"}}));
    }
    AutomationAnswer file(const std::string& path, const std::string& run_id = "") {
        auto answer = raw("GET", "/agent/automations/" + id + "/runs/" + (run_id.empty() ? run : run_id) + "/file",
                          "", CallerAccess::ReadOnly, {{"path", path}});
        // Made in its turn, as the router does.
        if (auto* later = std::get_if<AutomationFile>(&answer); later && later->make) {
            // The result goes into a local first, since later points into answer and assigning to
            // answer replaces the object it points to.
            AutomationFile made = later->make();
            answer = std::move(made);
        }
        return answer;
    }
};

// Refusals come in two kinds: 400 for a path whose form is not allowed, whether or not such a file
// exists, and 404 for a well-formed path that names no regular file.
TEST(RunFiles, PathsThatLeaveOrMisnameTheFolderAreRefused) {
    RunFolderFixture f;
    testing::put(f.folder / "output.log", "out");
    testing::put(f.folder / "sub" / "page.HTML", "<p>");
    struct Case {
        std::string path;
        int status;
        std::string message;
    };
    const std::string inside = "path must be a relative path inside the run's folder";
    // Harmless parts are tolerated inside a path, as in "sub/./page.HTML" or a doubled or trailing
    // slash, but a leading "./" is refused. Any ".." is refused, even where it would stay inside
    // the folder. The explicit length of 7 keeps the zero byte in the string. The length limit is
    // 512: 513 letters give 400, 512 pass the check and give 404.
    const std::vector<Case> cases = {
        {"output.log", 200, ""},
        {"sub/./page.HTML", 200, ""},
        {"sub//page.HTML/", 200, ""},
        {"../run.json", 400, inside},
        {"sub/../output.log", 400, inside},
        {"/etc/passwd", 400, inside},
        {"./output.log", 400, inside},
        {"sub\\page.HTML", 400, inside},
        {std::string("out\0put", 7), 400, inside},
        {"", 400, inside},
        {std::string(513, 'a'), 400, inside},
        {std::string(512, 'a'), 404, "no such file in this run"},
        {"sub", 404, "no such file in this run"},
        {"missing.txt", 404, "no such file in this run"},
    };
    for (const Case& c : cases) {
        const AutomationAnswer answer = f.file(c.path);
        if (c.status == 200) {
            ASSERT_TRUE(std::holds_alternative<AutomationFile>(answer)) << c.path;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<JsonAnswer>(answer)) << c.path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).status, c.status) << c.path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).body["message"], c.message) << c.path;
    }
    const auto log = std::get<AutomationFile>(f.file("output.log"));
    EXPECT_EQ(log.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(log.bytes, "out");
    // The type is chosen by the extension without regard to case: ".HTML" is served as HTML.
    EXPECT_EQ(std::get<AutomationFile>(f.file("sub/page.HTML")).content_type, "text/html; charset=utf-8");
}

TEST(RunFiles, LinksFifosAndMissingRecordsAnswerNotFound) {
    RunFolderFixture f;
    testing::put(f.root / "outside" / "secret.txt", "secret");
    testing::put(f.folder / "real" / "inner.txt", "inner");
    fs::create_symlink(f.root / "outside" / "secret.txt", f.folder / "out-link");
    fs::create_symlink(f.folder / "real" / "inner.txt", f.folder / "in-link");
    fs::create_directory_symlink(f.root / "outside", f.folder / "out-dir");
    // A folder link even to a folder inside: a run could swap any folder for a
    // link between the check and the read, so no link is followed at all.
    fs::create_directory_symlink(f.folder / "real", f.folder / "in-dir");
    // Opening a FIFO for reading normally blocks until a writer comes, so a request for it must be
    // answered without waiting.
    ASSERT_EQ(::mkfifo((f.folder / "pipe").c_str(), 0600), 0);
    for (const std::string path : {"out-link", "in-link", "out-dir/secret.txt", "in-dir/inner.txt", "pipe"}) {
        const AutomationAnswer answer = f.file(path);
        ASSERT_TRUE(std::holds_alternative<JsonAnswer>(answer)) << path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).status, 404) << path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).body["message"], "no such file in this run") << path;
    }
    // The same file is served by its real path, which shows that the links were the reason for the
    // refusals.
    EXPECT_EQ(std::get<AutomationFile>(f.file("real/inner.txt")).bytes, "inner");

    fs::remove(f.folder / "run.json");
    const auto no_record = std::get<JsonAnswer>(f.file("real/inner.txt"));
    EXPECT_EQ(no_record.status, 404);
    EXPECT_EQ(no_record.body["message"], "no such run on this device");
}

TEST(RunFiles, AFileWithMoreThanOneNameAnswersNotFound) {
    // A run can name any file of its user a second time (the device key
    // among them): neither name is served, as delivery takes neither.
    RunFolderFixture f;
    testing::put(f.root / "outside" / "UserCert.key", "private key");
    testing::put(f.folder / "own.txt", "own");
    testing::put(f.folder / "kept.txt", "kept");
    // A hard link is a regular file and not a symlink, so the link checks cannot catch it; its
    // link count gives it away.
    ASSERT_EQ(::link((f.root / "outside" / "UserCert.key").c_str(), (f.folder / "key.txt").c_str()), 0);
    // Both names lie inside the run's folder, yet linking makes own.txt itself unavailable as
    // well.
    ASSERT_EQ(::link((f.folder / "own.txt").c_str(), (f.folder / "sub-own.txt").c_str()), 0);
    for (const std::string path : {"key.txt", "own.txt", "sub-own.txt"}) {
        const AutomationAnswer answer = f.file(path);
        ASSERT_TRUE(std::holds_alternative<JsonAnswer>(answer)) << path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).status, 404) << path;
        EXPECT_EQ(std::get<JsonAnswer>(answer).body["message"], "no such file in this run") << path;
    }
    EXPECT_EQ(std::get<AutomationFile>(f.file("kept.txt")).bytes, "kept");
}

TEST(RunFiles, LongFilesAreCutAtOneMebibyteAndFlagged) {
    RunFolderFixture f;
    // Twice the limit must be cut and flagged, while a file of exactly the limit is complete and
    // must not be flagged.
    testing::put(f.folder / "big.txt", std::string(2 * kMaxRunFileBytes, 'b'));
    testing::put(f.folder / "exact.txt", std::string(kMaxRunFileBytes, 'e'));
    // The byte 0xff is never valid in UTF-8; it is replaced by U+FFFD, which takes the three bytes
    // checked below.
    testing::put(f.folder / "bad.txt", "ok\xff");
    const auto big = std::get<AutomationFile>(f.file("big.txt"));
    EXPECT_EQ(big.bytes.size(), kMaxRunFileBytes);
    EXPECT_TRUE(big.truncated);
    const auto exact = std::get<AutomationFile>(f.file("exact.txt"));
    EXPECT_EQ(exact.bytes.size(), kMaxRunFileBytes);
    EXPECT_FALSE(exact.truncated);
    EXPECT_EQ(std::get<AutomationFile>(f.file("bad.txt")).bytes, "ok\xef\xbf\xbd");
}

TEST(RunFiles, ListingSkipsLinksAndStopsFourFoldersDown) {
    TempDir root("run-files");
    const fs::path run = root / "run";
    for (int i = 0; i < 600; ++i) testing::put(run / fmt::format("f{:03}", i), "x");
    // If the link were listed, the count below would be 601 instead of 600.
    fs::create_symlink(run / "f000", run / "link");
    // The bound is tested before each folder, not each file.
    EXPECT_EQ(run_files_sorted(run).size(), 600u);

    const fs::path deep = root / "deep";
    // This file lies four folders down and is the deepest one listed; the next lies five down and
    // is left out.
    testing::put(deep / "1/2/3/4/deep4.txt", "4");
    testing::put(deep / "1/2/3/4/5/deep5.txt", "5");
    // Followed, this link would list the same file again as loop/2/3/4/deep4.txt, which is still
    // within the depth bound.
    fs::create_directory_symlink(deep / "1", deep / "loop");
    EXPECT_EQ(run_files_sorted(deep), std::vector<Json>{Json({{"path", "1/2/3/4/deep4.txt"}, {"size", 1}})});
}

}  // namespace
}  // namespace telvoro
