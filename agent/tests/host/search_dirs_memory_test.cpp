// The memory the tool search folders take: what they keep, not what the home
// holds. Every allocation of this test program is counted; a home of 100 000
// Node versions with long names made the folder list some hundreds of MB.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/counted_allocations.h"
#include "fakes/temp_dir.h"
#include "host/cli_search_path.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;

// The most the folder list and a look for the tools may add to the live bytes.
constexpr std::size_t kMostKept = 1u << 20;

// "v<n>." and zeros up to a 200-byte name: version names sort by their number.
std::string version_name(int n) {
    std::string name = fmt::format("v{:06}.", n);
    name.resize(200, '0');
    return name;
}

void put_tool(const fs::path& path) {
    testing::put(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

TEST(SearchDirsMemory, AHomeOf100000NodeVersionsCostsTheVersionsLookedIn) {
    testing::TempDir dir("search-dirs-memory");
    const fs::path home = dir / "home";
    const fs::path node = home / ".nvm/versions/node";
    fs::create_directories(node);
    // An entry's kind is not looked at: empty files stand in for most folders.
    for (int n = 2; n < 99999; ++n) {
        const int fd = ::open((node / version_name(n)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (int n : {1, 100000, 99999}) put_tool(node / version_name(n) / "bin/claude");
    put_tool(home / ".local/bin/claude");

    ToolSearchDirs dirs;
    std::size_t rise = 0;
    {
        const PeakRise peak;
        dirs = cli_search_path(home, "/nonexistent");
        rise = peak.bytes();
    }
    EXPECT_LT(rise, kMostKept);
    EXPECT_EQ(dirs.dirs.size(), 1 + 7 + kMostNodeVersions + 5);

    // The highest versions are looked in; the lowest is past the bound.
    std::vector<std::string> found;
    {
        const PeakRise peak;
        found = list_cli_candidates(dirs, AiCli::Claude);
        rise = peak.bytes();
    }
    EXPECT_LT(rise, kMostKept);
    EXPECT_EQ(found, (std::vector<std::string>{(home / ".local/bin/claude").string(),
                                               (node / version_name(100000) / "bin/claude").string(),
                                               (node / version_name(99999) / "bin/claude").string()}));
}

TEST(SearchDirsMemory, APathAsLongAsTheKernelAllowsCostsTheEntriesKept) {
    std::string path_env;
    while (path_env.size() < (128u << 10) - 32) path_env += fmt::format("/nonexistent/{:06}:", path_env.size());
    ToolSearchDirs dirs;
    std::size_t rise = 0;
    {
        const PeakRise peak;
        dirs = cli_search_path("/nonexistent-home", path_env);
        rise = peak.bytes();
    }
    EXPECT_LT(rise, kMostKept);
    EXPECT_EQ(dirs.dirs.size(), kMostPathEntries + 7 + 5);
}

}  // namespace
}  // namespace telvoro
