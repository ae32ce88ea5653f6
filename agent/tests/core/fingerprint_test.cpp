#include "core/fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CleanHardwareId, Table) {
    struct Case {
        const char* raw;
        std::optional<std::string> cleaned;
    };
    const Case cases[] = {
        {"  1A2B3C4D-0000-1111-2222-333344445555\n", "1a2b3c4d-0000-1111-2222-333344445555"},
        {"52:54:00:12:34:56", "52:54:00:12:34:56"},
        {"  Serial #AB.12/34  ", "serial #ab.12/34"},
        {"ab12-cd", "ab12-cd"},  // exactly six letters and digits
        {"ab-12", std::nullopt},
        {"ab12-c", std::nullopt},  // five
        {"", std::nullopt},
        {"00000000-0000-0000-0000-000000000000", std::nullopt},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
        {"ff:ff:ff:ff:ff:ff", std::nullopt},
        {"00:00:00:00:00:00", std::nullopt},
        {"To Be Filled By O.E.M.", std::nullopt},
        {"03000200-0400-0500-0006-000700080009", std::nullopt},
        {" Default String\n", std::nullopt},
        {"System Serial Number", std::nullopt},
        {"Not Specified", std::nullopt},
        {"not settable", std::nullopt},
        {"Not Available", std::nullopt},
        {"UNKNOWN", std::nullopt},
        {"None", std::nullopt},
        {"N/A", std::nullopt},
        {"unknown-1234", "unknown-1234"},  // placeholders are whole texts only
    };
    for (const auto& c : cases) EXPECT_EQ(clean_hardware_id(c.raw), c.cleaned) << c.raw;
}

TEST(HardwareIdDigest, MatchesAnIndependentSha256) {
    // printf 'telvoro-agent-hw-v1|<id>' | sha256sum
    EXPECT_EQ(hardware_id_digest("1a2b3c4d-0000-1111-2222-333344445555"),
              "d1c5b98c31daa3cd30d81845229db02dab39f84d14c593e72943a68f6652112d");
    EXPECT_EQ(hardware_id_digest("52:54:00:12:34:56"),
              "7f5213010cc48eddf4a457caab8b0a585e7063529a74519d72cf54a93b437fd6");
}

class Fingerprint : public ::testing::Test {
protected:
    void SetUp() override {
        set_log_settings(LogSettings{(dir_ / "log").string(), true, kLogSizeLimit, {}});
    }
    void TearDown() override { reset_log_settings(); }
    std::string log_text() const {
        std::ifstream in(dir_ / "log");
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    platform::HardwareIdSource source(std::string name, std::optional<std::string> raw) {
        return {name, [this, name, raw] {
                    asked_.push_back(name);
                    return raw;
                }};
    }
    TempDir temp_{"telvoro-fp"};
    fs::path dir_ = temp_.path();
    std::vector<std::string> asked_;
};

TEST_F(Fingerprint, FirstUsableSourceIsChosenAndOnlyItsNameLogged) {
    const std::vector<platform::HardwareIdSource> sources{
        // The first is unreadable, the second usable, the third never asked.
        source("board serial", std::nullopt),
        source("firmware uuid", "1A2B3C4D-0000-1111-2222-333344445555\n"),
        source("network adapter", "52:54:00:12:34:56"),
    };
    EXPECT_EQ(fingerprint_from_sources(false, sources),
              "d1c5b98c31daa3cd30d81845229db02dab39f84d14c593e72943a68f6652112d");
    EXPECT_EQ(asked_, (std::vector<std::string>{"board serial", "firmware uuid"}));
    EXPECT_EQ(log_text(), "<6>hardware fingerprint: firmware uuid\n");
    EXPECT_EQ(log_text().find("1a2b3c4d"), std::string::npos);
}

TEST_F(Fingerprint, NoneInAContainerOrWithoutAUsableId) {
    const std::vector<platform::HardwareIdSource> unusable{
        source("board serial", "None"),
        source("firmware uuid", "00000000-0000-0000-0000-000000000000"),
        source("network adapter", std::nullopt),
    };
    EXPECT_EQ(fingerprint_from_sources(true, unusable), std::nullopt);
    EXPECT_TRUE(asked_.empty());  // a container asks no source
    EXPECT_EQ(fingerprint_from_sources(false, unusable), std::nullopt);
    EXPECT_EQ(asked_.size(), 3u);
    EXPECT_EQ(log_text(),
              "<6>hardware fingerprint: none (container)\n"
              "<6>hardware fingerprint: none (no usable hardware id)\n");
}

TEST_F(Fingerprint, ComputedOnceAndLoggedOnce) {
    auto first = compute_hardware_fingerprint();
    std::string after_first = log_text();
    // Another test in this process may have computed it already; then nothing is logged.
    EXPECT_LE(std::count(after_first.begin(), after_first.end(), '\n'), 1);
    EXPECT_EQ(compute_hardware_fingerprint(), first);
    EXPECT_EQ(log_text(), after_first);
    if (first) {
        EXPECT_EQ(first->size(), 64u);
        EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(is_in_container(), is_in_container());
}

}  // namespace
}  // namespace telvoro
