// What the v1 walks hold and how they end: a project whose messages/process
// holds 200 000 files, and a projects folder of 100 000 empty "project_<n>"
// folders. Every allocation of this test program is counted; the peak while
// such a folder is listed must stay a small part of what a list of its names
// takes (a path per entry took tens of megabytes). And a stop during four
// lists of the large folder ends each of them at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "automation/api_fixture.h"
#include "automation/v1/v1_projects.h"
#include "base/stop_flag.h"
#include "fakes/counted_allocations.h"
#include "fakes/fill_folder.h"
#include "fakes/temp_dir.h"
#include "host/host_context.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::fill_folder;
using testing::counted::PeakRise;
using namespace std::chrono_literals;

// The most a walk may add to the live bytes, whatever the folder holds.
constexpr std::size_t kMostWalkHeld = 8u << 20;
constexpr int kMessageFiles = 200000;
constexpr int kProjectFolders = 100000;

// A folder of its own in memory where the machine has one: the shapes are
// hundreds of thousands of entries, and a disk makes them slowly.
class ShapesDir {
public:
    ShapesDir() {
        std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm/") : ::testing::TempDir()) +
                              "telvoro-v1-walks-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ShapesDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ShapesDir(const ShapesDir&) = delete;
    ShapesDir& operator=(const ShapesDir&) = delete;
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

class V1Walks : public ::testing::Test {
protected:
    // Made once: the folders take seconds to make.
    static void SetUpTestSuite() {
        shapes_ = new ShapesDir();
        fill_folder(*shapes_ / "messages/projects/project_1/messages/process", kMessageFiles, [](int dir, int n) {
            const int fd = ::openat(dir, fmt::format("{:06}.json", n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            const std::string message = fmt::format(R"({{"message":"{}"}})", n);
            const bool written = fd >= 0 && ::write(fd, message.data(), message.size()) == ssize_t(message.size());
            if (fd >= 0) ::close(fd);
            return written;
        });
        fill_folder(*shapes_ / "folders/projects", kProjectFolders,
                    [](int dir, int n) { return ::mkdirat(dir, fmt::format("project_{}", n).c_str(), 0755) == 0; });
    }
    static void TearDownTestSuite() {
        delete shapes_;
        shapes_ = nullptr;
    }

    static fs::path shape(const char* name) { return *shapes_ / name; }

    static inline ShapesDir* shapes_ = nullptr;
    testing::ApiFixture api_;
};

TEST_F(V1Walks, AProjectOf200000MessageFilesIsListedAndWalkedInOrderWithinABound) {
    api_.context->v1_dir = shape("messages");
    std::size_t rise = 0;
    std::string listed;
    {
        const PeakRise peak;
        listed = json_answer_text(list_v1_projects_route(*api_.context));
        rise = peak.bytes();
    }
    EXPECT_LT(rise, kMostWalkHeld);
    EXPECT_NE(listed.find(fmt::format(R"("pendingMessages":{})", kMessageFiles)), std::string::npos) << listed;

    // The import's walk: every message, in file-name order.
    const fs::path project = shape("messages/projects/project_1");
    int seen = 0;
    bool ordered = true;
    {
        const PeakRise peak;
        EXPECT_TRUE(each_v1_message(project, ShownFiles(), [&](const V1Message& message) {
            ordered = ordered && message.text == std::to_string(++seen);
        }));
        rise = peak.bytes();
    }
    EXPECT_EQ(seen, kMessageFiles);
    EXPECT_LT(rise, kMostWalkHeld);
    EXPECT_TRUE(ordered);
}

TEST_F(V1Walks, AProjectsFolderOf100000FoldersIsListedWithinABound) {
    api_.context->v1_dir = shape("folders");
    std::size_t rise = 0;
    std::string first;
    {
        const PeakRise peak;
        const JsonAnswer answer = list_v1_projects_route(*api_.context);
        BodyPieces pieces = answer.pieces();
        ASSERT_TRUE(pieces(first, 65536));
        rise = peak.bytes();
    }
    EXPECT_LT(rise, kMostWalkHeld);
    // In the list's order: by number, not by name.
    const auto at = [&](int n) { return first.find(fmt::format(R"("id":"project_{}",)", n)); };
    EXPECT_LT(at(1), at(2));
    EXPECT_LT(at(2), at(10));
    EXPECT_LT(at(10), at(11));
    EXPECT_NE(at(11), std::string::npos) << first.substr(0, 300);
}

// Four lists of the large folder under way, then the host's stop: each ends
// within the second a stop may take, its body cut short.
TEST_F(V1Walks, AStopEndsFourListsOfTheLargeFolderAtOnce) {
    api_.context->v1_dir = shape("folders");
    constexpr int kLists = 4;
    std::vector<std::promise<void>> ended(kLists);
    std::vector<std::future<void>> ends;
    std::vector<BodyPieces> bodies;
    for (int n = 0; n < kLists; ++n) {
        ends.push_back(ended[n].get_future());
        bodies.push_back(list_v1_projects_route(*api_.context).pieces());
        std::string first;
        ASSERT_TRUE(bodies.back()(first, 65536));  // under way
    }
    {
        std::vector<std::jthread> lists;
        for (int n = 0; n < kLists; ++n) {
            lists.emplace_back([&, n] {
                std::string out;
                while (bodies[n](out, 65536)) out.clear();
                ended[n].set_value();
            });
        }
        api_.context->host->work_stop.request_stop();
        for (auto& end : ends) EXPECT_EQ(end.wait_for(1s), std::future_status::ready);
    }
}


// A member's list whose work the memory backstop ends stops at its next look,
// on the thread that makes it, while the host goes on.
TEST_F(V1Walks, AListWhoseWorkIsEndedStopsWhileTheHostGoesOn) {
    api_.context->v1_dir = shape("folders");
    BodyPieces body = list_v1_projects_route(*api_.context).pieces();
    std::string out;
    ASSERT_TRUE(body(out, 65536));  // under way
    const std::stop_source pool;
    std::stop_source work;
    const WorkStopScope scope(pool, work);
    work.request_stop();
    out.clear();
    std::size_t windows = 0;
    while (body(out, 65536)) ++windows;
    EXPECT_LE(windows, 1U) << out.size();
    EXPECT_FALSE(api_.context->host->work_stop.stop_requested());
}

}  // namespace
}  // namespace telvoro
