#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process.h"

namespace telvoro::platform {
namespace signals_test {

SpawnOptions shell(std::string script) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

// Reads the child's stdout until its "ready" line.
void wait_ready(int fd) {
    std::string seen;
    char c;
    while (seen.find("ready\n") == std::string::npos && ::read(fd, &c, 1) == 1) seen.push_back(c);
    ASSERT_NE(seen.find("ready\n"), std::string::npos);
}

TEST(Signals, AGroupLeaderIsSignalledWithItsChildren) {
    // The shell leads its own group and keeps a child in it; the whole group
    // must end, or the pipe would stay open behind the leader.
    auto options = shell("sleep 30 & echo ready; wait");
    options.out = StreamPipe{};
    options.group = ProcessGroup::NewGroup;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    wait_ready(child->stdout_fd());

    ASSERT_TRUE(signal_process_or_group(child->pid(), SIGTERM));
    const auto ended = child->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGTERM);
    char c;
    EXPECT_EQ(::read(child->stdout_fd(), &c, 1), 0) << "the group's other member still holds the pipe";

    EXPECT_FALSE(process_exists(child->pid()));
    EXPECT_EQ(send_signal(child->pid(), 0).error().sys_errno, ESRCH);
    EXPECT_FALSE(signal_process_or_group(0, SIGTERM));
    EXPECT_TRUE(process_exists(::getpid()));
}

TEST(Signals, ATestCanMakeOneCallFail) {
    {
        const SystemCallFault no_fork(SystemCall::Fork, EAGAIN);
        const auto child = spawn_process(shell("true"));
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().sys_errno, EAGAIN);
        EXPECT_EQ(child.error().message.rfind("cannot run /bin/sh: ", 0), 0u) << child.error().message;
        // Only the named call fails.
        EXPECT_TRUE(process_exists(::getpid()));
    }

    auto options = shell("echo ready; exec sleep 30");
    options.out = StreamPipe{};
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    wait_ready(child->stdout_fd());
    {
        const SystemCallFault no_kill(SystemCall::Kill, EPERM);
        const Status sent = send_signal(child->pid(), SIGTERM);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().sys_errno, EPERM);
        // A process we may not signal still exists.
        EXPECT_TRUE(process_exists(child->pid()));
        EXPECT_TRUE(process_alive(child->pid()));
    }
    const auto running = child->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value()) << "the refused signal reached the child";
    ASSERT_TRUE(send_signal(child->pid(), SIGTERM));
    EXPECT_EQ(child->wait()->signal, SIGTERM);
}

}  // namespace signals_test
}  // namespace telvoro::platform
