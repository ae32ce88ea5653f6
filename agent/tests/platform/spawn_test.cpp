#include "platform/spawn.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/signals.h"

namespace telvoro::platform {
namespace {

TEST(Spawn, ADetachedStartReportsWhichStepFailed) {
    const Status missing = start_detached_program({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sys_errno, ENOENT);
    EXPECT_NE(missing.error().message.find("exec"), std::string::npos) << missing.error().message;

    const SystemCallFault no_fork(SystemCall::Fork, EAGAIN);
    const Status refused = start_detached_program({"/bin/true"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sys_errno, EAGAIN);
    EXPECT_NE(refused.error().message.find("fork"), std::string::npos) << refused.error().message;

    bool ran = false;
    const auto detached = fork_detached(-1, [&ran] {
        ran = true;
        return 0;
    });
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().sys_errno, EAGAIN);
    EXPECT_FALSE(ran);
}

TEST(Spawn, AFailedExecInPlaceReturnsTheSystemsError) {
    EXPECT_EQ(exec_program("/nonexistent/program", {"program"}).sys_errno, ENOENT);
}

}  // namespace
}  // namespace telvoro::platform
