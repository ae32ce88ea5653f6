/*
 * Builds small folder trees on disk and checks which path texts are admitted below a home folder,
 * which reason word answers the others, and that writes through escaping paths leave their targets
 * alone. The tree helpers come first; the fixture uses them to make a new tree for each test and
 * to fill the host description from which a sandbox is built. Path texts then go through that
 * sandbox, and the result is compared as plain text. The drive-style tests replace the disk with a
 * small map, so they run on a slash-style system too. Further tests hold the resolver against
 * realpath(3) and feed the router's own list of hidden paths into the same admission.
 */
#include "host/files/path_admission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/layout.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "host/files/beneath.h"
#include "host/files/file_api.h"
#include "host/files/file_route.h"
#include "host/files/file_tree.h"
#include "host/files/transfers.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

// The tree helpers of host/file_tree.h, shared by the other files_* tests.

fs::path make_temp_folder() {
    // mkdtemp overwrites the six X's in this buffer with the name it chose, so the string must be
    // writable and holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    // Searchable by everyone, so a test acting as another user can reach below.
    ::chmod(pattern.c_str(), 0755);
    // The temporary folder may itself be reached through a link. Admitted paths come back resolved
    // and are compared as text with this base, so the base must be resolved as well.
    return fs::canonical(pattern);
}

// The error code overload keeps a failed removal from throwing out of a test's teardown.
void remove_temp_folder(const fs::path& base) {
    std::error_code ec;
    fs::remove_all(base, ec);
}

std::string read_text(const fs::path& path) { return testing::slurp(path); }

// Entries are made in the order written, on top of what is already there. Folder and file entries
// may be repeated, a file being overwritten, but a link whose name exists makes create_symlink
// throw.
void build_tree(const fs::path& base, std::string_view lines) {
    std::istringstream in{std::string(lines)};
    std::string line;
    while (std::getline(in, line)) {
        // Leading spaces are dropped so that trees can be indented inside raw strings. Blank lines
        // and those starting with "#" make nothing.
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        const char kind = line[0];
        // The kind letter and exactly one space come before the path, so the path starts at index
        // 2.
        std::string rest = line.substr(2);
        std::string extra;
        // Splits the path from its link target or file text: "home/ann/in -> @/home/ann/docs"
        // leaves "home/ann/in" in rest and "@/home/ann/docs" in extra. The second separator is
        // looked for only in what the first left in rest.
        for (const std::string_view arrow : {" -> ", " = "}) {
            if (auto at = rest.find(arrow); at != std::string::npos) {
                extra = rest.substr(at + arrow.size());
                rest = rest.substr(0, at);
            }
        }
        const fs::path path = base / rest;
        fs::create_directories(path.parent_path());
        if (kind == 'd') {
            fs::create_directories(path);
        } else if (kind == 'f') {
            // Without a text the file holds its own relative path, so home/ann/docs/a.txt contains
            // "home/ann/docs/a.txt" and files can be told apart by content.
            std::ofstream(path, std::ios::binary) << (extra.empty() ? rest : extra);
        } else if (kind == 'l') {
            // Only a leading "@" is replaced. Other targets are stored as written, so "docs" or
            // "../../outside" stays relative to the folder that holds the link.
            if (extra.starts_with('@')) extra = base.string() + extra.substr(1);
            fs::create_symlink(extra, path);
        } else if (kind == 'p') {
            ::mkfifo(path.c_str(), 0644);
        }
    }
}

namespace {

using testing::LogCapture;

// Gives each test its own tree and a description whose home is home/ann. Tests may change the tree
// or the description, since both are made anew for the next one.
class FilesAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        // The tree pairs each way out of the home with a harmless twin: links to folders and files
        // outside, a chain of two links, relative links both ways, and a link whose target does
        // not exist. home/annex is there because its name begins with the text of home/ann without
        // lying below it.
        build_tree(base, R"(
            d home/ann/docs
            f home/ann/docs/a.txt
            d home/ann/telvoro
            f home/ann/.telvorodata/key = secret key
            f home/ann/telvoro/.telbon/cloudcerts/UserCert.key = private key
            f home/annex/x.txt
            f outside/secret.txt = secret
            l home/ann/out -> @/outside
            l home/ann/out-file -> @/outside/secret.txt
            l home/ann/in -> @/home/ann/docs
            l home/ann/chain1 -> @/home/ann/chain2
            l home/ann/chain2 -> @/outside
            l home/ann/rel-out -> ../../outside
            l home/ann/rel-in -> docs
            l home/ann/etc -> /etc
            l home/ann/dangling -> @/outside/made-by-link
            l home/ann/to-key -> @/home/ann/.telvorodata/key
        )");
        home = (base / "home/ann").string();
        // One hidden folder sits directly in the home and one deeper, below telvoro, which must
        // itself stay admitted.
        description.not_served = {home + "/.telvorodata", home + "/telvoro/.telbon"};
        description.slash_style = true;
        description.os_name = "linux";
    }
    void TearDown() override { remove_temp_folder(base); }

    // Puts the base folder in place of the first "@". A text without one comes back unchanged,
    // which lets reason words such as "outside_roots" pass through the same call as expected
    // paths. An embedded NUL survives, because the length is carried along.
    std::string at(std::string_view text) const {
        std::string out(text);
        if (auto pos = out.find('@'); pos != std::string::npos) out.replace(pos, 1, base.string());
        return out;
    }

    fs::path base;
    std::string home;
    FileHostDescription description;
};

// One row of the table: the text asked for and the answer it must get. An empty untouched means
// that no writes are tried for the row.
struct AdmissionCase {
    std::string text;
    std::string expected;   // "@/..." for an admitted path, else the reason word
    std::string untouched;  // for an escape: a file outside that every write must leave alone
};

TEST_F(FilesAdmission, SlashStyleTable) {
    // The NUL row gives its length, 18, since the literal would otherwise end after the 15
    // characters of "@/home/ann/docs". A new name in an existing folder is admitted, but a missing
    // parent is refused. The link dangling is admitted under its own name because its parent is
    // real; its guarded file, outside/made-by-link, must then not come into being through a write.
    const std::vector<AdmissionCase> cases = {
        {"", "empty", ""},
        {std::string("@/home/ann/docs\0/x", 18), "nul", ""},
        {"home/ann", "relative", ""},
        {"@/home/ann/../ann/docs", "dot_segment", ""},
        {"@/home/ann/./docs", "dot_segment", ""},
        {"@/home/ann/docs/..", "dot_segment", ""},
        {"@/home/ann", "@/home/ann", ""},
        {"@//home//ann//docs/", "@/home/ann/docs", ""},
        {"@/home/ann/new-folder", "@/home/ann/new-folder", ""},
        {"@/home/ann/missing/new", "parent_missing", ""},
        {"@/home", "outside_roots", ""},
        {"@/home/annex/x.txt", "outside_roots", "home/annex/x.txt"},
        {"@/home/ann/in/a.txt", "@/home/ann/docs/a.txt", ""},
        {"@/home/ann/rel-in/a.txt", "@/home/ann/docs/a.txt", ""},
        {"@/home/ann/out", "outside_roots", "outside/secret.txt"},
        {"@/home/ann/out/secret.txt", "outside_roots", "outside/secret.txt"},
        {"@/home/ann/out-file", "outside_roots", "outside/secret.txt"},
        {"@/home/ann/chain1/secret.txt", "outside_roots", "outside/secret.txt"},
        {"@/home/ann/rel-out/secret.txt", "outside_roots", "outside/secret.txt"},
        {"@/home/ann/etc/passwd", "outside_roots", ""},
        {"@/home/ann/dangling/x", "parent_missing", "outside/made-by-link"},
        {"@/home/ann/dangling", "@/home/ann/dangling", "outside/made-by-link"},
        {"@/home/ann/.telvorodata", "not_served", "home/ann/.telvorodata/key"},
        {"@/home/ann/.telvorodata/key", "not_served", "home/ann/.telvorodata/key"},
        {"@/home/ann/to-key", "not_served", "home/ann/.telvorodata/key"},
        {"@/home/ann/telvoro/.telbon/cloudcerts/UserCert.key", "not_served",
         "home/ann/telvoro/.telbon/cloudcerts/UserCert.key"},
        {"@/home/ann/telvoro", "@/home/ann/telvoro", ""},
    };
    const FileSandbox sandbox = build_file_sandbox(description, home);
    const FileAccount account{"ann", "", home};
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.text);
        const PathAdmission admitted = admit_path(sandbox, at(c.text));
        // An admission holds either the resolved path or a reason word; both become text so that
        // one comparison serves every row.
        const std::string got = admitted ? *admitted : std::string(admitted.error());
        EXPECT_EQ(got, at(c.expected));
        if (c.untouched.empty()) continue;

        // Every writing operation on the same text leaves the outside alone.
        const fs::path guarded = base / c.untouched;
        // symlink_status looks at the entry itself and does not follow a link. For
        // outside/made-by-link existed is false, and the check below then demands that it is still
        // absent after the writes.
        const bool existed = fs::exists(fs::symlink_status(guarded));
        const std::string content = existed ? read_text(guarded) : "";
        struct stat before {};
        ::lstat(guarded.c_str(), &before);
        const QueryMap path_query{{"path", at(c.text)}};
        // The part is uploaded before the commit below, so the commit is tried with content
        // already sent. The results are ignored on purpose: what counts is the state of the
        // guarded file, whatever the operations answer.
        upload_file_part(description, account, {{"path", at(c.text)}, {"offset", "0"}}, "EVIL");
        // Each operation would leave a trace if it got through: commit changes the content, chmod
        // 4777 the mode, delete and rename the existence. The rename names the tested path as its
        // source, which would move the guarded file to home/taken.
        for (const auto& [operation, body] : std::vector<std::pair<std::string, Json>>{
                 {"commit", Json{{"replace", true}}},
                 {"chmod", Json{{"mode", "4777"}}},
                 {"mkdir", Json()},
                 {"delete", Json()},
                 {"rename", Json{{"from", at(c.text)}, {"to", home + "/taken"}}},
             }) {
            run_file_operation(FileJob{description, account, "POST", operation, path_query, body});
        }
        // Stops the test here on a mismatch, since the checks below read a file that must still be
        // there.
        ASSERT_EQ(fs::exists(fs::symlink_status(guarded)), existed);
        if (existed) {
            struct stat after {};
            ::lstat(guarded.c_str(), &after);
            EXPECT_EQ(read_text(guarded), content);
            // st_mode carries the file type as well as the permission bits, so an entry replaced
            // by a link or folder would show here too.
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

// Checks the two text comparisons around roots: whether a path is a root itself, and whether it
// lies at or below one.
TEST_F(FilesAdmission, RootsAndWithin) {
    const FileSandbox sandbox = build_file_sandbox(description, home);
    EXPECT_TRUE(is_sandbox_root(sandbox, home));
    EXPECT_TRUE(is_sandbox_root(sandbox, home + "/"));
    EXPECT_FALSE(is_sandbox_root(sandbox, home + "/docs"));

    struct Within {
        std::string path, root;
        bool slash, within;
    };
    // Containment goes by whole components, so /Users/ann is not within /Users/an although the
    // text begins with it. Slash style compares case exactly; drive style ignores it, also beyond
    // ASCII, as the Ä and ä row shows. A path is within itself, and an empty root contains every
    // path.
    for (const Within& w : std::vector<Within>{
             {"/Users/ann", "/Users/an", true, false},
             {"/Users/ann/x", "/Users/ann/", true, true},
             {"/Users/Ann", "/Users/ann", true, false},
             {"/Users", "/Users/ann", true, false},
             {"/", "/", true, true},
             {"/a", "/", true, true},
             {"C:\\USERS\\Ann", "c:\\users\\ann", false, true},
             {"C:\\Users\\ÄRGER\\x", "c:\\users\\ärger", false, true},
             {"C:\\Users\\annex", "C:\\Users\\ann", false, false},
             // Doubled and trailing separators are no components; nothing is a root of all.
             {"//Users//ann//x", "/Users/ann", true, true},
             {"/Users/ann", "/Users/ann/x/", true, false},
             {"/Users/ann", "", true, true},
             {"", "/Users", true, false},
             {"C:\\Users\\ann\\", "C:\\Users\\ann\\x", false, false},
         }) {
        EXPECT_EQ(path_within(w.path, w.root, w.slash), w.within) << w.path << " in " << w.root;
    }
}

TEST_F(FilesAdmission, RootThatIsNoFolderIsDroppedWithOneWarning) {
    LogCapture log;
    const std::string file = (base / "home/annex/x.txt").string();
    // The warning is given once per text for as long as the process remembers it, so a fixed name
    // could already have been used up by an earlier repetition in the same process.
    const std::string relative = "relative-" + base.filename().string();  // new in every run
    description.further_roots = [&] { return std::vector<std::string>{(base / "outside").string(), file, relative}; };
    for (int request = 0; request < 2; ++request) {
        // The relative text is passed both as the home and as a further root. Over two requests it
        // is met four times and the plain file twice, yet each may be logged once only. The bad
        // entries are dropped while the good folder stays.
        const auto roots = list_sandbox_roots(description, relative);
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0].path, (base / "outside").string());
        EXPECT_EQ(roots[0].label, (base / "outside").string());
    }
    EXPECT_EQ(log.count("\"" + relative + "\" is not an absolute, existing folder"), 1u);
    EXPECT_EQ(log.count("\"" + file + "\" is not an absolute, existing folder"), 1u);

    // With no HOME the home is "."; the working folder is not served.
    description.further_roots = nullptr;
    const FileSandbox sandbox = build_file_sandbox(description, ".");
    EXPECT_TRUE(sandbox.roots.empty());
    EXPECT_EQ(admit_path(sandbox, fs::current_path().string()).error(), "outside_roots");
}

// A drive-style file system of a few known paths, looked up without regard to case.
PathResolver drive_resolver() {
    // The keys are lower case because the lookup lowers its input; the values carry the spelling
    // on disk. The last two answer in the long "\\\\?\\" form, one leading back into the home and
    // one to a network share.
    const std::map<std::string, std::string> known = {
        {"c:\\", "C:\\"},
        {"c:\\users", "C:\\Users"},
        {"c:\\users\\ann", "C:\\Users\\ann"},
        {"c:\\users\\ann\\docs", "C:\\Users\\ann\\docs"},
        {"c:\\users\\ann\\appdata", "C:\\Users\\ann\\AppData"},
        {"c:\\users\\ann\\link", "\\\\?\\C:\\Users\\ann\\docs"},
        {"c:\\users\\ann\\share", "\\\\?\\UNC\\server\\share"},
    };
    // The map is captured by copy, since the resolver lives on after this function has returned.
    return [known](const std::string& path) -> std::optional<std::string> {
        auto found = known.find(lower_case_text(path));
        if (found == known.end()) return std::nullopt;
        return found->second;
    };
}

TEST(FilesAdmissionDrive, Table) {
    // The root is given in lower case and must come out in the resolver's spelling, as the
    // admitted paths are built on it.
    const FileSandbox sandbox =
        new_file_sandbox({"c:\\users\\ann"}, {"C:\\Users\\ann\\AppData"}, false, drive_resolver());
    ASSERT_EQ(sandbox.roots, std::vector<std::string>{"C:\\Users\\ann"});
    // The name new is unknown to the resolver, so its parent is resolved and the name added. COM10
    // and COM are ordinary names, while a device name stays reserved with an extension, in any
    // case, and with a superscript one (C2 B9 in UTF-8) for its digit. The share entry looks like
    // a drive path and is refused for what it resolves to. The \x01 literal is split because
    // "\x01b" would be read as a single character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"c:/Users/ann/docs", "C:\\Users\\ann\\docs"},
        {"C:\\USERS\\ANN\\new", "C:\\Users\\ann\\new"},
        {"C:\\Users\\ann\\COM10", "C:\\Users\\ann\\COM10"},
        {"C:\\Users\\ann\\COM", "C:\\Users\\ann\\COM"},
        {"C:\\Users\\ann\\link", "C:\\Users\\ann\\docs"},
        {"C:", "drive_relative"},
        {"C:Users", "drive_relative"},
        {"\\\\server\\share", "unc_or_device"},
        {"//server/share", "unc_or_device"},
        {"C:\\Users\\ann\\share", "unc_or_device"},
        {"Users\\ann", "relative"},
        {"1:\\x", "relative"},
        {"C:\\Users\\ann\\..\\bob", "dot_segment"},
        {"C:\\Users\\ann\\file.txt:stream", "stream"},
        {"C:\\Users\\ann\\name.", "trailing_dot"},
        {"C:\\Users\\ann\\name ", "trailing_dot"},
        {"C:\\Users\\ann\\what?", "reserved_char"},
        {"C:\\Users\\ann\\a|b", "reserved_char"},
        {std::string("C:\\Users\\ann\\a\x01") + "b", "reserved_char"},
        {"C:\\Users\\ann\\LPT1.log", "dos_device"},
        {"C:\\Users\\ann\\con", "dos_device"},
        {"C:\\Users\\ann\\nul.tar.gz", "dos_device"},
        {"C:\\Users\\ann\\Aux .txt", "dos_device"},
        {"C:\\Users\\ann\\COM\xC2\xB9", "dos_device"},
        {"C:\\Users\\ann\\CONOUT$", "dos_device"},
        {"C:\\Users", "outside_roots"},
        {"C:\\", "outside_roots"},
        {"C:\\Users\\ann\\AppData\\x", "not_served"},
        {"D:\\x", "parent_missing"},
        {"C:\\Users\\ann\\missing\\x", "parent_missing"},
    };
    for (const auto& [text, expected] : cases) {
        const PathAdmission admitted = admit_path(sandbox, text);
        EXPECT_EQ(admitted ? *admitted : std::string(admitted.error()), expected) << text;
    }
    EXPECT_TRUE(is_sandbox_root(sandbox, "c:\\USERS\\ann\\"));
}

TEST(FilesAdmissionDrive, CanonicalTextAndLabels) {
    // The long prefix is removed only when a drive and a separator follow it. Network forms and a
    // bare drive give no text at all, and a byte that is not valid UTF-8 becomes U+FFFD, the bytes
    // EF BF BD.
    EXPECT_EQ(canonical_text("\\\\?\\C:\\x"), "C:\\x");
    EXPECT_EQ(canonical_text("\\\\?\\UNC\\server\\x"), std::nullopt);
    EXPECT_EQ(canonical_text("\\\\?\\C:"), std::nullopt);
    EXPECT_EQ(canonical_text("\\\\server\\x"), std::nullopt);
    EXPECT_EQ(canonical_text("/home/a\xFF"), "/home/a\xEF\xBF\xBD");

    FileHostDescription drive;
    drive.slash_style = false;
    // The first entry ends in two backslashes: the root's path keeps them, the label loses them.
    // The relative entry "data" is dropped, which leaves the home and this one, two roots in all.
    drive.further_roots = [] { return std::vector<std::string>{"D:\\data\\\\", "data"}; };
    const auto roots = list_sandbox_roots(drive, "C:\\Users\\ann");
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].label, "Home");
    EXPECT_EQ(roots[1].path, "D:\\data\\\\");
    EXPECT_EQ(roots[1].label, "D:\\data");
}

// realpath(3) itself, the answer the resolver must always give.
std::optional<std::string> libc_realpath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it has to be freed here once
    // copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
}

TEST_F(FilesAdmission, ResolverAnswersAsRealpathDoes) {
    // Adds to the tree from SetUp, so the links need names not used there. The link loop points at
    // itself and can never be resolved.
    build_tree(base, R"(
        f home/ann/docs/file.txt
        l home/ann/mid -> docs
        l home/ann/loop -> loop
        l home/link-to-ann -> ann
        p home/ann/pipe
    )");
    // Covers existing and missing ends, links in the middle and at the end, a path below a plain
    // file, doubled separators and dot segments. The resolver has to follow realpath even for dot
    // segments, which admission refuses by itself.
    const std::vector<std::string> paths = {
        "/", "@", "@/home/ann", "@/home/ann/docs/file.txt", "@/home/ann/mid/file.txt", "@/home/ann/mid",
        "@/home/link-to-ann/docs", "@/home/ann/dangling", "@/home/ann/loop", "@/home/ann/missing",
        "@/home/ann/missing/deeper", "@/home/ann/docs/file.txt/below", "@/home/ann/pipe", "@//home//ann",
        "@/home/ann/", "@/home/ann/./docs", "@/home/ann/../ann/docs", "@/home/ann/mid/../docs", "relative/path",
    };
    for (bool walk : {false, true}) {
        // Selects which of the two ways of resolving is used; both must give the same answers. The
        // choice outlasts the loop, so it is set back afterwards, and EXPECT lets the loop run on
        // to that point after a mismatch.
        use_component_walk_for_tests(walk);
        for (const std::string& path : paths) {
            EXPECT_EQ(resolve_real_path(at(path)), libc_realpath(at(path))) << path << (walk ? " (walk)" : "");
        }
    }
    use_component_walk_for_tests(false);

    // A folder on the way replaced by a link between two resolutions.
    EXPECT_EQ(resolve_real_path(at("@/home/ann/docs/file.txt")), at("@/home/ann/docs/file.txt"));
    fs::rename(at("@/home/ann/docs"), at("@/home/ann/moved"));
    fs::create_directory_symlink("moved", at("@/home/ann/docs"));
    // The same text was resolved just before the swap, so an answer remembered from then would
    // still name docs. The link target "moved" is relative to home/ann, which gives
    // home/ann/moved/file.txt.
    EXPECT_EQ(resolve_real_path(at("@/home/ann/docs/file.txt")), at("@/home/ann/moved/file.txt"));
    EXPECT_EQ(resolve_real_path(at("@/home/ann/gone")), std::nullopt);
}

TEST_F(FilesAdmission, RouterKeepsInstallDataOutOfReach) {
    InstallLayout layout;
    layout.identity_dir = home + "/telvoro/.telbon";
    layout.client_dir = home + "/telvoro/.telbon/zurazizavuziv";
    layout.shared_dir = home + "/telvoro/shared";
    layout.virtualip_dir = home + "/telvoro/virtualip";
    layout.properties_file = home + "/telvoro/shared/telvoro.properties";
    // Creates the files that are asked for below, so that each hidden path really exists and is
    // refused for being hidden, not for a missing parent.
    build_tree(base, "f home/ann/telvoro/virtualip/key\nf home/ann/telvoro/shared/telvoro.properties\nf home/ann/bin/agent");
    // The state folder lies beside the home here. The last argument hides the agent's own program
    // file, and the home's .telvorodata is hidden although the layout does not name it.
    const auto not_served = router_not_served_paths(home, base / "state", &layout, home + "/bin/agent");
    const FileSandbox sandbox = build_file_sandbox(describe_router_file_host(not_served), home);
    for (const char* hidden : {"/.telvorodata/key", "/telvoro/.telbon/cloudcerts/UserCert.key",
                               "/telvoro/virtualip/key", "/telvoro/shared/telvoro.properties", "/bin/agent"}) {
        EXPECT_EQ(admit_path(sandbox, home + hidden).error(), "not_served") << hidden;
    }
    // value() throws when the path was refused, so an ordinary file hidden by mistake fails the
    // test here.
    EXPECT_EQ(admit_path(sandbox, home + "/docs/a.txt").value(), home + "/docs/a.txt");

    // A properties file kept in the home hides itself, not the whole home.
    layout.properties_file = home + "/telvoro.properties";
    build_tree(base, "f home/ann/telvoro.properties");
    // The agent path is left empty this time, which adds no program file to the list.
    const FileSandbox with_file =
        build_file_sandbox(describe_router_file_host(router_not_served_paths(home, base / "state", &layout, {})), home);
    EXPECT_EQ(admit_path(with_file, home + "/telvoro.properties").error(), "not_served");
    EXPECT_EQ(admit_path(with_file, home + "/docs").value(), home + "/docs");
}

TEST_F(FilesAdmission, RouterNotServedPathsAreAbsoluteAndNormal) {
    const fs::path cwd = fs::current_path();
    const std::string state = (base / "state").string();
    // The null layout leaves only what follows from the home, the state folder and the agent path.
    const auto plain = router_not_served_paths(home, state, nullptr, home + "/bin/agent");
    for (const std::string& path : plain.paths) {
        EXPECT_TRUE(path.starts_with('/') && !path.ends_with('/')) << path;
        for (const char* odd : {"//", "/./", "/../"}) EXPECT_EQ(path.find(odd), std::string::npos) << path;
    }
    // The same places written loosely give the same texts.
    const std::string loose_home = "/" + home + "/./x/..//";
    // Each text contains extra separators or dot segments that cancel out. The folder x does not
    // exist, so the cleaning must work on the text alone and not by asking the disk.
    const auto loose = router_not_served_paths(loose_home, base / "x/../state", nullptr, home + "//./bin/agent");
    EXPECT_EQ(loose.paths, plain.paths);
    // A relative folder is taken from the working folder.
    const auto relative = router_not_served_paths(home, "state-here", nullptr, {});
    // With no layout and no agent path the state folder is the last entry, and this check relies
    // on that order.
    EXPECT_EQ(relative.paths.back(), (cwd / "state-here").string());
}

}  // namespace
}  // namespace telvoro::files_test
