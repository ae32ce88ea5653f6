// What the agent's own passes over the sessions folder hold, whatever the
// home's user left there: the reconciliation at start and after it, and the
// hourly pruning, beside 100 000 records of finished sessions. Each keeps the
// records the list can show and a buffer of names, not an entry per record,
// and still does what it did: the newest listed, a running record whatever
// its age looked at, the old ones removed and forgotten.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/counted_allocations.h"
#include "fakes/fill_folder.h"
#include "fakes/temp_dir.h"
#include "sessions/agent_sessions.h"
#include "sessions/records.h"
#include "sessions/registry.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::fill_folder;
using testing::counted::PeakRise;

constexpr int kRecords = 100000;
// An entry per record took some tens of megabytes.
constexpr std::size_t kMostPassHeld = 2u << 20;

std::string hid_of(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// A finished record with only what the passes look at, quick to make and read.
std::string finished_record(int n) {
    return fmt::format(R"({{"hid":"{}","sessionId":"s{}","startedAt":{},"lastActivity":{},"state":"exited"}})", hid_of(n),
                       n, n, kRecords);
}

std::size_t records_left(const fs::path& dir) {
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dir)) left += entry.path().extension() == ".json" ? 1 : 0;
    return left;
}

TEST(RecordsMemory, ReconcilingAndPruningAHundredThousandRecordsKeepWhatTheListShows) {
    testing::TempDir root("records-memory", testing::many_entries_root());
    const fs::path dir = root / "sessions";
    // Made out of order, so the walks meet newer records after older ones
    // whatever order the folder gives its names in.
    fill_folder(dir, kRecords, [](int folder, int made) {
        const int n = static_cast<int>(static_cast<std::int64_t>(made) * 7919 % kRecords) + 1;
        const std::string text = finished_record(n);
        const int fd = ::openat(folder, (hid_of(n) + ".json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) ::close(fd);
        return written;
    });
    // Older than every other: its holder is gone, which only a look at it tells.
    Meta running;
    running.hid = hid_of(0);
    running.session_id = "s0";
    running.state = "running";
    ASSERT_TRUE(write_meta(dir, running.hid, running));

    SessionRegistry registry;
    const auto hooks = std::make_shared<HooksContext>();
    const auto newest_listed = [&registry] {
        const auto listed = list_registered_sessions(registry);
        EXPECT_EQ(listed.size(), kMaxListedSessions);
        return listed.empty() ? std::string() : listed.front()->hid;
    };
    {
        const PeakRise rise;
        EXPECT_EQ(reconcile_held_sessions(registry, dir, hooks), 0u);
        EXPECT_LT(rise.bytes(), kMostPassHeld);
    }
    EXPECT_EQ(newest_listed(), hid_of(kRecords));
    EXPECT_EQ(list_registered_sessions(registry).back()->hid, hid_of(kRecords - 31));
    EXPECT_EQ(parse_meta(testing::slurp(meta_path(dir, hid_of(0))))->state, "lost");
    {
        const PeakRise rise;
        EXPECT_EQ(reconcile_held_sessions(registry, dir, hooks), 0u);
        EXPECT_LT(rise.bytes(), kMostPassHeld);
    }
    EXPECT_EQ(newest_listed(), hid_of(kRecords));
    {
        const PeakRise rise;
        prune_session_records(dir, kRecords);
        EXPECT_LT(rise.bytes(), kMostPassHeld);
    }
    EXPECT_EQ(records_left(dir), kMaxListedSessions);
    EXPECT_TRUE(fs::exists(meta_path(dir, hid_of(kRecords - 31))));
    EXPECT_FALSE(fs::exists(meta_path(dir, hid_of(kRecords - 32))));

    // What was passed over of the removed records is forgotten at the next pass.
    EXPECT_TRUE(hid_seen(registry, hid_of(kRecords - 32)));
    EXPECT_EQ(reconcile_held_sessions(registry, dir, hooks), 0u);
    EXPECT_FALSE(hid_seen(registry, hid_of(kRecords - 32)));
    EXPECT_TRUE(hid_seen(registry, hid_of(kRecords)));
    EXPECT_EQ(newest_listed(), hid_of(kRecords));
}

}  // namespace
}  // namespace telvoro
