#include "core/duties.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;

TEST(DescribeDuties, NamesTheNonZeroCountsOrTheIdleTime) {
    struct Case {
        std::uint64_t lumo_in, vezoraz, ssh, idle;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 0, "idle for 0 s"},
        {0, 0, 0, 42, "idle for 42 s"},
        {0, 0, 0, 9'999'999, "idle for 9999999 s"},
        {0, 0, 0, 10'000'000, "idle for 9999999 s"},
        {0, 0, 0, UINT64_MAX, "idle for 9999999 s"},
        {2, 0, 0, 500, "2 Lumo-in client(s)"},
        {0, 1, 0, 0, "1 Vezoraz session(s)"},
        {0, 0, 3, 0, "3 SSH session(s) through Varnet"},
        {1, 0, 4, 0, "1 Lumo-in client(s), 4 SSH session(s) through Varnet"},
        {1, 2, 3, 9, "1 Lumo-in client(s), 2 Vezoraz session(s), 3 SSH session(s) through Varnet"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_duties(c.lumo_in, c.vezoraz, c.ssh, c.idle), c.expected);
    }
}

TEST(ReadPidFile, ReadsADecimalProcessIdAndNothingElse) {
    const testing::TempDir temp("telvoro-pid");
    const fs::path& dir = temp.path();
    const fs::path file = dir / "virtualip.pid";

    struct Case {
        std::string content;
        std::optional<pid_t> expected;
    };
    const std::vector<Case> cases = {
        {"1234", 1234},
        {"1234\n", 1234},
        {"  77 \r\n", 77},
        {"2147483647", 2147483647},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"0", std::nullopt},           // would address the process group
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"12 34", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"2147483648", std::nullopt},  // beyond the pid range
        {"99999999999999999999999", std::nullopt},
        {std::string(100, '1'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(read_pid_file(file), c.expected);
    }

    EXPECT_EQ(read_pid_file(dir / "missing.pid"), std::nullopt);
    EXPECT_EQ(read_pid_file(dir), std::nullopt);  // a folder
}

}  // namespace
}  // namespace telvoro
