#include "platform/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class Programs : public ::testing::Test {
protected:
    void TearDown() override { reset_program_paths(); }
    std::string write_script(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    TempDir temp_{"telvoro-programs"};
    fs::path dir_ = temp_.path();
};

TEST_F(Programs, DefaultPathsAreAbsoluteAndUnknownNamesFail) {
    EXPECT_EQ(program_path("ioreg").value(), "/usr/sbin/ioreg");
    EXPECT_EQ(program_path("PlistBuddy").value(), "/usr/libexec/PlistBuddy");
    EXPECT_EQ(program_path("launchctl").value(), "/bin/launchctl");
    EXPECT_FALSE(program_path("bash").has_value());
    EXPECT_FALSE(set_program_path("bash", "/bin/bash").has_value());
    EXPECT_FALSE(run_named_program("bash", {"-c", "true"}).has_value());
}

TEST_F(Programs, RunsTheFakeInPlaceWithArgumentsInputAndStatus) {
    auto fake = write_script("ioreg", "echo \"args:$*\"\ncat\necho oops >&2\nexit 3\n");
    ASSERT_TRUE(set_program_path("ioreg", fake).has_value());
    ProgramOptions opts;
    opts.input = "from stdin\n";
    auto run = run_named_program("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, opts);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->out, "args:-rd1 -c IOPlatformExpertDevice\nfrom stdin\n");
    EXPECT_EQ(run->err, "oops\n");
    EXPECT_EQ(run->status.code, 3);

    reset_program_paths();
    EXPECT_EQ(program_path("ioreg").value(), "/usr/sbin/ioreg");
}

TEST_F(Programs, AProgramThatCannotStartIsAnError) {
    struct Case {
        const char* what;
        std::string path;
    };
    std::string not_exec = (dir_ / "plain").string();
    std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
    const Case cases[] = {
        {"missing", (dir_ / "nowhere").string()},
        {"not executable", not_exec},
        {"relative path", "ioreg"},
        {"empty path", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set_program_path("ditto", c.path).has_value());
        EXPECT_FALSE(run_named_program("ditto", {"a", "b"}).has_value()) << c.what;
    }
}

}  // namespace
}  // namespace telvoro::platform
