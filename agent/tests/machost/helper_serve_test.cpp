// The helper service's token file and the caller its headers name.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "machost/helper_serve.h"

namespace telvoro::machost {
namespace {

// These tests cover the two steps that decide who may call the helper: taking the token from its
// file, then matching a request's header values against it. The file step turns down a wrong kind,
// size, mode or content, each with its own message. The header step compares tokens, then reads
// the access word and the user name.
TEST(HelperToken, TheFileMustBeSmallPrivateAndHoldAToken) {
    testing::TempDir dir{"helper-token"};
    const auto write = [&](const std::string& text, mode_t mode) {
        const auto path = dir / "token";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode is set and the file is read.
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return read_helper_token_file(path);
    };
    const std::string good(32, 'k');
    EXPECT_EQ(write(" " + good + "\n", 0600).value_or("?"), good);
    EXPECT_EQ(write(good, 0640).error().message, "token file: readable by others (must be 0600)");
    EXPECT_EQ(write(std::string(31, 'k'), 0600).error().message, "token file: not a token");
    // At 33 bytes this is long enough, so it is the space in the middle that gets it refused.
    EXPECT_EQ(write("kkkkkkkkkkkkkkkk kkkkkkkkkkkkkkkk", 0600).error().message, "token file: not a token");
    EXPECT_EQ(write(std::string(513, 'k'), 0600).error().message, "token file: not a small regular file");
    EXPECT_EQ(read_helper_token_file(dir.path()).error().message, "token file: not a small regular file");
    EXPECT_EQ(read_helper_token_file(dir / "none").error().message, "token file: entity not found");
}

TEST(HelperCaller, HeadersNameTheCallerAndWhatItMayDo) {
    const std::string token(40, 't');
    const auto caller = admit_helper_caller(token, "  " + token + " ", " Drive ", "ann smith!");
    ASSERT_TRUE(caller);
    // The space and the "!" are dropped from the name; when nothing is left of it, "agent-host"
    // stands in.
    EXPECT_EQ(caller->user, "annsmith");
    EXPECT_EQ(caller->access, CallerAccess::Drive);
    EXPECT_EQ(admit_helper_caller(token, token, "readonly", "")->user, "agent-host");
    EXPECT_EQ(admit_helper_caller(token, token, "read-only", "!!")->access, CallerAccess::ReadOnly);
    EXPECT_EQ(admit_helper_caller(token, token + "x", "owner", "a").error(),
              "only the Telvoro Ruzur Azad may call this port");
    EXPECT_EQ(admit_helper_caller(token, std::nullopt, "owner", "a").error(),
              "only the Telvoro Ruzur Azad may call this port");
    EXPECT_EQ(admit_helper_caller(token, token, "admin", "a").error(),
              "the Ruzur Azad did not say what this caller may do");
    // Long names are cut to 128 characters, not refused.
    EXPECT_EQ(helper_user_name(std::string(200, 'u')).size(), 128u);
}

}  // namespace
}  // namespace telvoro::machost
