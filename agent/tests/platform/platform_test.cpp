/*
 * Checks the platform layer against the machine the tests run on: the names given for the build,
 * syncing a file to disk, and the path of the running program.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace telvoro::platform {
namespace {

TEST(Platform, NamesTheBuild) {
#ifdef __APPLE__
    EXPECT_EQ(system_name(), "macos");
#else
    EXPECT_EQ(system_name(), "linux");
#endif
#if defined(__x86_64__)
    EXPECT_EQ(processor_name(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(processor_name(), "aarch64");
#endif
}

TEST(Platform, FullSyncSucceedsOnAFileAndReportsABadDescriptor) {
    char name[] = "/tmp/telvoro-sync-XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    EXPECT_TRUE(full_sync(fd).has_value());
    ::close(fd);
    ::unlink(name);

    // No descriptor has the number -1, so the system's own error must come back in the result.
    auto bad = full_sync(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().sys_errno, EBADF);
}

TEST(Platform, ExecutablePathNamesThisProgramAndStaysFixed) {
    capture_executable_path();
    auto first = executable_path();
    ASSERT_TRUE(first.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // The path must lead to the test binary itself, whose name starts with "tests_"; a second
    // capture must then leave it unchanged.
    EXPECT_TRUE(std::filesystem::path(*first).filename().string().starts_with("tests_"));
    capture_executable_path();
    EXPECT_EQ(executable_path(), first);
}

}  // namespace
}  // namespace telvoro::platform
