// The memory a reader of the AI tools' JSON files takes: what it keeps, not
// what the file holds. Every allocation of this test program is counted, and
// the peak while a crafted file of 16 MiB is read must stay a small part of it
// (a tree of the whole file took some hundreds of MB).

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "host/files/shown_files.h"
#include "sessions/discovered/discovery.h"
#include "sessions/discovered/transcript.h"
#include "sessions/tools/readiness.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted(std::size_t n) {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = n;
    const std::size_t now = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void released(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - kHeader;
    g_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { released(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { released(p); }

namespace telvoro {
namespace {

namespace fs = std::filesystem;

// The most any reader below may add to the live bytes while it reads.
constexpr std::size_t kMostKept = 4u << 20;

// How far the live bytes rose above where they stood when it began.
class PeakRise {
public:
    PeakRise() : start_(g_live.load()) { g_peak.store(start_); }
    std::size_t bytes() const { return g_peak.load() - start_; }

private:
    std::size_t start_;
};

// A JSON text of just under 16 MiB: `head`, then empty objects, then `tail`.
std::string crafted(const std::string& head, const std::string& tail) {
    std::string text = head;
    const std::size_t size = (16u << 20) - 64;
    text.reserve(size + tail.size());
    while (text.size() + 3 + tail.size() < size) text += "{},";
    text += "{}" + tail;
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
    };
    for (const std::string& chat : shapes) {
        testing::put(project / "chats/c.json", chat);
        std::vector<DiscoveredSession> sessions;
        const PeakRise rise;
        sessions = discover_gemini_sessions(dir / "home", 30, ShownFiles());
        EXPECT_LT(rise.bytes(), kMostKept);
        EXPECT_EQ(sessions.size(), chat.front() == '{' ? 1u : 0u);
    }
}

TEST(ReaderMemory, ASignInFileCostsWhatIsKept) {
    testing::TempDir dir("reader-memory");
    const fs::path home = dir / "home";
    testing::put(home / ".codex/auth.json", crafted(R"({"x":[)", R"(],"OPENAI_API_KEY":"k"})"));
    testing::put(home / ".claude.json", crafted(R"({"projects":[)", R"(],"oauthAccount":{"emailAddress":"a@b"}})"));
    for (const auto& [tool, account] : {std::pair{AiCli::Codex, "api key"}, std::pair{AiCli::Claude, "a@b"}}) {
        std::optional<std::string> read;
        const PeakRise rise;
        read = read_cli_account(home, tool, ShownFiles());
        EXPECT_LT(rise.bytes(), kMostKept);
        EXPECT_EQ(read, account);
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

}  // namespace
}  // namespace telvoro
