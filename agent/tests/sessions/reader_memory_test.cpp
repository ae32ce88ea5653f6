// The memory a reader of the AI tools' JSON files takes: what it keeps, not
// what the file holds. Every allocation of this test program is counted, and
// the peak while a crafted file of 16 MiB is read must stay a small part of it
// (a tree of the whole file took some hundreds of MB).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/process_context.h"
#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"
#include "host/files/file_api.h"
#include "host/files/shown_files.h"
#include "host/host_context.h"
#include "sessions/context.h"
#include "sessions/discovered/discovery.h"
#include "sessions/discovered/process_scan.h"
#include "sessions/discovered/transcript.h"
#include "sessions/routes.h"
#include "sessions/tools/readiness.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;

// The most any reader below may add to the live bytes while it reads.
constexpr std::size_t kMostKept = 4u << 20;

// A JSON text of just under 16 MiB: `head`, then empty objects, then `tail`.
std::string crafted(const std::string& head, const std::string& tail) {
    std::string text = head;
    const std::size_t size = (16u << 20) - 64;
    text.reserve(size + tail.size());
    while (text.size() + 3 + tail.size() < size) text += "{},";
    text += "{}" + tail;
    return text;
}

// The same with a list of empty texts ("","",...) in place of the objects:
// millions of values where a reader wants one text.
std::string crafted_texts(const std::string& head, const std::string& tail) {
    std::string text = head;
    const std::size_t size = (16u << 20) - 64;
    text.reserve(size + tail.size());
    while (text.size() + 3 + tail.size() < size) text += R"("",)";
    text += R"("")" + tail;
    return text;
}

TEST(ReaderMemory, AGeminiChatCostsWhatIsKeptWhateverItsShape) {
    testing::TempDir dir("reader-memory");
    const fs::path project = dir / "home/.gemini/tmp/p";
    testing::put(project / ".project_root", "/work\n");
    const std::string shapes[] = {
        crafted("[", "]"),
        crafted(R"({"sessionId":"s1","messages":[)", R"(],"lastUpdated":"2025-03-01T10:00:00Z"})"),
        R"({"sessionId":"s1","x":)" + std::string((8u << 20) - 64, '[') + std::string((8u << 20) - 64, ']') + "}",
        // The time no text: listed with the file's time.
        crafted_texts(R"({"sessionId":"s1","lastUpdated":[)", "]}"),
        crafted(R"({"sessionId":"s1","lastUpdated":[)", "]}"),
    };
    for (const std::string& chat : shapes) {
        testing::put(project / "chats/c.json", chat);
        struct stat info {};
        ASSERT_EQ(::stat((project / "chats/c.json").c_str(), &info), 0);
        std::vector<DiscoveredSession> sessions;
        const PeakRise rise;
        sessions = discover_gemini_sessions(dir / "home", 30, ShownFiles());
        EXPECT_LT(rise.bytes(), kMostKept);
        ASSERT_EQ(sessions.size(), chat.front() == '{' ? 1u : 0u);
        if (!sessions.empty()) {
            const bool has_time = chat.find("2025-03-01") != std::string::npos;
            EXPECT_EQ(sessions.front().lastActive, has_time ? 1740823200 : info.st_mtim.tv_sec);
        }
    }
}

TEST(ReaderMemory, ASignInFileCostsWhatIsKept) {
    testing::TempDir dir("reader-memory");
    const fs::path home = dir / "home";
    // An id token whose payload is {"email":"t@b"}.
    const std::string token = R"(h.eyJlbWFpbCI6InRAYiJ9.s)";
    const struct {
        AiCli tool;
        fs::path file;
        std::string text;
        const char* account;
    } shapes[] = {
        {AiCli::Codex, ".codex/auth.json", crafted(R"({"x":[)", R"(],"OPENAI_API_KEY":"k"})"), "api key"},
        {AiCli::Claude, ".claude.json", crafted(R"({"projects":[)", R"(],"oauthAccount":{"emailAddress":"a@b"}})"), "a@b"},
        // The key no text: the account written after it still counts.
        {AiCli::Claude, ".claude.json", crafted_texts(R"({"primaryApiKey":[)", R"(],"oauthAccount":{"emailAddress":"a@b"}})"),
         "a@b"},
        {AiCli::Codex, ".codex/auth.json",
         crafted_texts(R"({"OPENAI_API_KEY":[)", R"(],"tokens":{"id_token":")" + token + R"("}})"), "t@b"},
        {AiCli::Gemini, ".gemini/google_accounts.json", crafted_texts(R"({"active":[)", R"(],"active":"g@b"})"), "g@b"},
        {AiCli::Gemini, ".gemini/google_accounts.json", crafted_texts(R"({"active":[)", "]}"), nullptr},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.file.string());
        testing::put(home / shape.file, shape.text);
        std::optional<std::string> read;
        const PeakRise rise;
        read = read_cli_account(home, shape.tool, ShownFiles());
        EXPECT_LT(rise.bytes(), kMostKept);
        EXPECT_EQ(read, shape.account == nullptr ? std::nullopt : std::optional<std::string>(shape.account));
    }
}

TEST(ReaderMemory, ATranscriptLineCostsItsWindowAndWhatItsEntriesKeep) {
    testing::TempDir dir("reader-memory");
    const fs::path file = dir / "home/.claude/projects/p/s.jsonl";
    // One line of 4 MiB, all of it items that give no entry, and one entry.
    const std::size_t window = 4u << 20;
    std::string line = R"({"type":"user","message":{"content":[)";
    while (line.size() < window - 100) line += "{},";
    line += R"({"type":"text","text":"hi"}]}})";
    line += "\n";
    testing::put(file, line);
    std::optional<TranscriptPage> page;
    const PeakRise rise;
    page = read_transcript(file, 0, ShownFiles());
    // The window is read whole (and made valid UTF-8): twice its size at most.
    EXPECT_LT(rise.bytes(), 2 * window + kMostKept);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.dump(), R"([{"kind":"you","text":"hi"}])");
}

// An assistant line of 4 MiB of small text items: each is an entry, and a
// reader asked for them one by one holds one at a time.
TEST(ReaderMemory, ATranscriptOfManySmallItemsIsReadOneEntryAtATime) {
    testing::TempDir dir("reader-memory");
    const fs::path file = dir / "home/.claude/projects/p/s.jsonl";
    const std::size_t window = 4u << 20;
    const std::string item = R"({"type":"text","text":"x"},)";
    std::string line = R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"id":"m","content":[)";
    std::size_t items = 0;
    for (; line.size() + item.size() + 64 < window; ++items) line += item;
    line += R"({"type":"text","text":"end"}]}})";
    line += "\n";
    ++items;
    testing::put(file, line);

    std::size_t entries = 0;
    std::string last;
    const PeakRise rise;
    {
        auto reader = TranscriptReader::open(file, 0, ShownFiles());
        ASSERT_TRUE(reader);
        while (const auto entry = reader->next()) {
            ++entries;
            if (entries == items) last = entry->dump();
        }
        EXPECT_EQ(reader->next_offset(), line.size());
    }
    // The line is held (and made valid UTF-8) while its entries are made.
    EXPECT_LT(rise.bytes(), 2 * window + kMostKept);
    EXPECT_EQ(entries, items);
    EXPECT_EQ(last, R"({"at":"2025-03-01T10:00:00Z","kind":"claude","msg":"m","text":"end"})");
}

// Tens of thousands of small sessions: a listing keeps its limit's records
// and reads the folders as it goes; a transcript reads its own file.
// Sixty thousand files are made and removed in memory where the machine
// offers a folder for it: on a busy disk they would take minutes.
class ManyFilesDir {
public:
    ManyFilesDir() {
        std::string pattern = "/dev/shm/telvoro-reader-memory-XXXXXX";
        if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(pattern.data()) == nullptr) {
            fallback_.emplace("reader-memory");
            path_ = fallback_->path();
        } else {
            path_ = pattern;
        }
    }
    ~ManyFilesDir() {
        if (fallback_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path operator/(const fs::path& inside) const { return path_ / inside; }

private:
    std::optional<testing::TempDir> fallback_;
    fs::path path_;
};

TEST(ReaderMemory, ManySmallSessionsCostAListingItsLimitAndATranscriptItsFile) {
    ManyFilesDir dir;
    const fs::path project = dir / "home/.claude/projects/p";
    fs::create_directories(project);
    constexpr int kSessions = 60000;
    const std::string body = R"({"type":"user","cwd":"/w","message":{"content":"hello"}})"
                             "\n";
    for (int n = 0; n < kSessions; ++n) {
        const std::string path = (project / ("s" + std::to_string(n) + ".jsonl")).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::close(fd);
    }
    {
        std::vector<DiscoveredSession> sessions;
        const PeakRise rise;
        sessions = discover_claude_sessions(dir / "home", 50, ShownFiles());
        EXPECT_LT(rise.bytes(), kMostKept);
        EXPECT_EQ(sessions.size(), 50u);
    }
    {
        // Each file of a walk costs some allocations; the process table costs
        // what it costs on this machine, measured first.
        std::size_t start = testing::counted::g_count.load();
        ASSERT_TRUE(scan_cli_processes());
        const std::size_t table = testing::counted::g_count.load() - start;
        SessionRegistry registry;
        start = testing::counted::g_count.load();
        EXPECT_FALSE(discovered_claude_session_runs(registry, dir / "home", project / "s7.jsonl", "s7", ShownFiles()));
        EXPECT_LT(testing::counted::g_count.load() - start, table + kSessions / 4);
    }
}

// A hundred thousand empty project folders of claude and of gemini: the
// list's walk keeps its limits' records and a folder's buffer, whatever it
// passes over, and still finds the sessions beside them.
TEST(ReaderMemory, AListOverAHundredThousandEmptyProjectFoldersCostsWhatItKeeps) {
    ManyFilesDir dir;
    const fs::path home = dir / "home";
    for (const char* tool : {".claude/projects", ".gemini/tmp"}) {
        const fs::path folder = home / tool;
        fs::create_directories(folder);
        for (int n = 0; n < 100000; ++n) ASSERT_EQ(::mkdir((folder / ("e" + std::to_string(n))).c_str(), 0755), 0);
    }
    testing::put(home / ".claude/projects/-w/c1.jsonl",
                 R"({"type":"user","cwd":"/w","message":{"content":"hello"}})"
                 "\n");
    testing::put(home / ".gemini/tmp/real/.project_root", "/w");
    testing::put(home / ".gemini/tmp/real/chats/g1.json", R"({"sessionId":"g1"})");
    const PeakRise rise;
    DiscoveryWalk walk(home, ShownFiles());
    while (!walk.read_some(32)) {
    }
    EXPECT_LT(rise.bytes(), kMostKept);
    EXPECT_EQ(walk.take(AiCli::Claude, 50).size(), 1u);
    EXPECT_EQ(walk.take(AiCli::Gemini, 30).size(), 1u);
}

// A folder of a hundred thousand names listed for 16 connections at once:
// each listing keeps its entries' facts and names until its last window is
// sent, never its answer's text (about four times as large).
TEST(ReaderMemory, SixteenListingsOfAHundredThousandNamesCostTheirEntriesNotTheirText) {
    ManyFilesDir dir;
    const fs::path home = dir / "home";
    const fs::path folder = home / "many";
    fs::create_directories(folder);
    constexpr int kNames = 100000;
    constexpr int kConnections = 16;
    for (int n = 0; n < kNames; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "e%06d", n);
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    FileHostDescription description;
    description.slash_style = true;
    description.os_name = "linux";
    const FileJob job{description, FileAccount{"ann", "", home.string()}, "GET", "list", {{"path", folder.string()}},
                      Json()};

    const PeakRise rise;
    {
        std::vector<FileAnswer> answers;
        for (int c = 0; c < kConnections; ++c) answers.push_back(finish_file_operation(start_file_operation(job)));
        // Every answer on its way out at once, a window at a time each.
        std::vector<BodyPieces> bodies;
        std::vector<std::size_t> sent(kConnections, 0);
        for (const FileAnswer& answer : answers) {
            ASSERT_EQ(answer.status, 200);
            ASSERT_TRUE(answer.pieces && answer.pieces_length);
            bodies.push_back(answer.pieces());
        }
        std::string window;
        for (bool more = true; more;) {
            more = false;
            for (int c = 0; c < kConnections; ++c) {
                if (!bodies[c]) continue;
                window.clear();
                if (!bodies[c](window, 65536)) bodies[c] = nullptr;
                sent[c] += window.size();
                more = more || bodies[c];
            }
        }
        for (int c = 0; c < kConnections; ++c) EXPECT_EQ(sent[c], *answers[c].pieces_length);
        // Each answer is some 17 MB of text; its entries keep some 4 MB.
        EXPECT_GT(sent[0], std::size_t{15} << 20);
    }
    EXPECT_LT(rise.bytes(), std::size_t{kConnections} * (6u << 20));
}


// Records of half a megabyte each kept in the home's sessions folder, three times
// as many as are listed: lists at once read them once between them, one at a
// time, and later lists not at all.
TEST(ReaderMemory, HeldRecordsAreReadOnceNotOncePerList) {
    testing::TempDir dir("reader-memory");
    constexpr int kRecords = 3 * static_cast<int>(kMaxListedSessions);
    const auto now = static_cast<long long>(std::time(nullptr));
    for (int n = 0; n < kRecords; ++n) {
        const std::string hid = fmt::format("00000000-0000-4000-8000-{:012}", n);
        const Json meta = {{"schema", 1}, {"hid", hid}, {"sessionId", hid}, {"cli", "claude"},
                           {"label", std::string(500000, 'l')}, {"cwd", "/w"}, {"origin", "agent"},
                           {"startedBy", ""}, {"bypass", false}, {"holderPid", 0}, {"childPid", 0},
                           {"startedAt", now - n}, {"lastActivity", now}, {"state", "exited"}, {"exitCode", 0},
                           {"clients", 0}, {"cols", 80}, {"rows", 24}, {"version", "1"}};
        testing::put(dir / "sessions" / (hid + ".json"), meta.dump());
    }
    ProcessContextOptions options;
    options.home = dir / "home";
    options.sessions_dir = dir / "sessions";
    options.hooks_dir = dir / "hooks";
    ProcessContext context = new_process_context(std::move(options), nullptr);
    const SessionRouteCall call{"GET", "/agent/devices/local/sessions", {}, Json::object(), "member", CallerAccess::ReadOnly};
    const auto list = [&context, &call] { (void)route_session_request(*context.host, *context.sessions, call); };

    const PeakRise at_once;
    {
        std::vector<std::jthread> lists;
        for (int n = 0; n < 8; ++n) lists.emplace_back(list);
    }
    // One pass keeps the sessions it lists, half a megabyte each, and reads one
    // record at a time.
    EXPECT_LT(at_once.bytes(), kMaxListedSessions * (1u << 20));
    const PeakRise later;
    for (int n = 0; n < 8; ++n) list();
    EXPECT_LT(later.bytes(), 4u << 20);
}

}  // namespace
}  // namespace telvoro
