/*
 * Checks the wording chosen for errno values, with a fallback for unknown ones, and that an Error
 * made from errno keeps the number beside its prefixed message.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

TEST(Error, NamesIoErrorKindsInStandardWords) {
    EXPECT_EQ(io_error_words(ENOENT), "entity not found");
    EXPECT_EQ(io_error_words(EACCES), "permission denied");
    EXPECT_EQ(io_error_words(12345), "other error");
}

TEST(Error, ContextGoesInFrontAndKeepsTheNumber) {
    Error e = Error::from_errno(ENOENT, "status.json not written");
    EXPECT_EQ(e.message, "status.json not written: No such file or directory (os error 2)");
    EXPECT_EQ(e.sys_errno, ENOENT);
}

}  // namespace
}  // namespace telvoro
