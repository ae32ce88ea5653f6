// The sockets the host holds after their place went back: bounded, with the
// owner's part kept, and given up first when the host runs out of
// descriptors. The bound alone, then the router over real sockets with the
// host's timers on a test clock, counting the descriptors this process holds.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <vector>

#include "host/admission/descriptor_bound.h"
#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

// ------------------------------------------------------------ the bound alone

TEST(DescriptorBound, OthersNeverTakeTheOwnersPartAndTheOwnerMayTakeAnyFreeOne) {
    struct Case {
        int others;  // asked first
        int owners;  // asked then
        std::size_t others_held;
        std::size_t owners_held;
    };
    // The product's values: 64 in all, 16 of them the owner's.
    for (const Case c : {Case{60, 0, 48, 0}, Case{60, 30, 48, 16}, Case{10, 70, 10, 54}, Case{0, 70, 0, 64}}) {
        DescriptorBound bound;
        std::vector<DescriptorBound::Hold> holds;
        std::size_t others = 0;
        std::size_t owners = 0;
        for (int i = 0; i < c.others; ++i) {
            if (auto hold = bound.take(false)) ++others, holds.push_back(std::move(hold));
        }
        for (int i = 0; i < c.owners; ++i) {
            if (auto hold = bound.take(true)) ++owners, holds.push_back(std::move(hold));
        }
        EXPECT_EQ(others, c.others_held) << c.others << "/" << c.owners;
        EXPECT_EQ(owners, c.owners_held) << c.others << "/" << c.owners;
        EXPECT_EQ(bound.held(), others + owners);
        EXPECT_EQ(bound.held_by_others(), others);
        holds.clear();
        EXPECT_EQ(bound.held(), 0u);
    }
}

TEST(DescriptorBound, AHoldGivenBackIsTakenAgainAndSheddingEndsOnlyOthersOnce) {
    DescriptorBound bound;
    std::vector<DescriptorBound::Hold> others;
    int shed = 0;
    for (int i = 0; i < 48; ++i) {
        others.push_back(bound.take(false));
        others.back().on_shed([&shed] { ++shed; });
    }
    auto owner = bound.take(true);
    bool owner_shed = false;
    owner.on_shed([&owner_shed] { owner_shed = true; });
    EXPECT_FALSE(bound.take(false));
    others.pop_back();  // its socket closed: its early end goes with it
    auto again = bound.take(false);
    EXPECT_TRUE(again);
    EXPECT_EQ(bound.shed_others(), 47u);
    EXPECT_EQ(shed, 47);
    EXPECT_FALSE(owner_shed);
    EXPECT_EQ(bound.shed_others(), 0u);  // each once
    DescriptorBound::Hold moved = std::move(owner);
    EXPECT_EQ(bound.held(), 49u);
    moved = DescriptorBound::Hold();
    EXPECT_EQ(bound.held(), 48u);
}

// ------------------------------------------------------------ over real sockets

constexpr std::string_view kBadHead = "NOT A REQUEST\r\n\r\n";
constexpr auto kDrainTime = std::chrono::seconds(2);

// This process's open descriptors: the host's and the test's together.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the listing's own
}

// A client whose socket is made now and connected later, so that it needs no
// new descriptor then; it never closes before the test ends.
class LateClient {
public:
    LateClient() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~LateClient() { ::close(fd_); }
    LateClient(const LateClient&) = delete;
    LateClient& operator=(const LateClient&) = delete;

    bool connect_and_send(std::uint16_t port, std::string_view bytes) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return false;
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrived until the host's end of its answer; none past 10 s.
    std::optional<std::string> read_answer() {
        return read_until_closed(fd_);
    }

private:
    int fd_;
};

// No descriptor can be made in this process while it lives: the soft limit
// sits at the lowest free number.
class NoFreeDescriptor {
public:
    // The sanitizers test whether memory may be read through a pipe of their
    // own; with no descriptor free they take every object for a bad one.
    static constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
        true;
#else
        false;
#endif

    NoFreeDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptor(const NoFreeDescriptor&) = delete;
    NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

private:
    rlimit saved_{};
};

class DrainBound : public Router {
protected:
    void SetUp() override {
        Router::SetUp();
        start(unattended_setup(), "127.0.0.1", [this](HostContext& context) { context.clock = clock_; });
        quiet_ = open_descriptor_count();
    }

    DescriptorBound& bound() { return context_->descriptors; }
    // The host's sockets beyond those it held when quiet, with `clients` of
    // the test's own open.
    std::size_t host_sockets(std::size_t clients) { return open_descriptor_count() - quiet_ - clients; }

    // Bad heads, each answered 400 and its client kept open.
    std::vector<std::unique_ptr<LateClient>> flood(std::size_t count) {
        std::vector<std::unique_ptr<LateClient>> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<LateClient>());
            EXPECT_TRUE(clients.back()->connect_and_send(port_, kBadHead));
            EXPECT_EQ(parse_reply(clients.back()->read_answer().value_or("")).status, 400);
        }
        return clients;
    }

    std::size_t quiet_ = 0;
};

TEST_F(DrainBound, ABadHeadFloodLeavesOnlyTheOthersPartOpenWhileItDrains) {
    // The clock stands: every drain that began goes on.
    const auto clients = flood(100);
    ASSERT_TRUE(testing::wait_until([&] { return host_sockets(clients.size()) == 48; }))
        << host_sockets(clients.size());
    EXPECT_EQ(bound().held_by_others(), 48u);
    EXPECT_EQ(context_->peer_limits.open_total(), 0u);

    // The drains end when their time has passed; so do their descriptors.
    ASSERT_TRUE(next_wake_in(kDrainTime));
    clock_->advance(kDrainTime);
    EXPECT_TRUE(testing::wait_until([&] { return host_sockets(clients.size()) == 0; }))
        << host_sockets(clients.size());
    EXPECT_EQ(bound().held(), 0u);
}

TEST_F(DrainBound, TheOwnersAnswerFromItsHeadStillDrainsWhenOthersHoldTheirWholePart) {
    const auto clients = flood(60);
    ASSERT_TRUE(testing::wait_until([&] { return bound().held_by_others() == 48; }));

    // An upload part refused from its head while its body is still to come.
    LateClient owner;
    const std::string target = (home_ / "part.bin").string();
    ASSERT_TRUE(owner.connect_and_send(
        port_, fmt::format("PUT {} HTTP/1.1\r\nx-telvoro-account: tvdt_owner\r\nContent-Length: {}\r\n\r\n{}",
                           path_query("content", target, "&offset=5"), 8 * 1024 * 1024, std::string(4096, 'u'))));
    const Reply refused = parse_reply(owner.read_answer().value_or(""));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["size"], 0);
    // It drains, in the owner's part; one more of the others' closes at once.
    EXPECT_TRUE(testing::wait_until([&] { return bound().held() == 49; }));
    const auto more = flood(1);
    EXPECT_TRUE(testing::wait_until([&] { return host_sockets(clients.size() + 2) == 49; }))
        << host_sockets(clients.size() + 2);
    EXPECT_EQ(bound().held(), 49u);
}

TEST_F(DrainBound, RefusedUpgradesPastTheBoundAreAnsweredInPlainHttpAndClosed) {
    // Refused upgrades linger in their WebSocket's close while the clock stands.
    std::vector<std::unique_ptr<LateClient>> clients;
    std::map<int, int> statuses;
    for (int i = 0; i < 60; ++i) {
        clients.push_back(std::make_unique<LateClient>());
        ASSERT_TRUE(clients.back()->connect_and_send(
            port_, "GET /agent/attach HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        ++statuses[parse_reply(clients.back()->read_answer().value_or("")).status];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{101, 48}, {403, 12}}));
    EXPECT_TRUE(testing::wait_until([&] { return host_sockets(clients.size()) == 48; }))
        << host_sockets(clients.size());
}

TEST_F(DrainBound, OutOfDescriptorsTheOthersDrainsGoAndTheOwnerIsTakenAtOnce) {
    if (NoFreeDescriptor::kSanitized) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
    const auto clients = flood(48);
    ASSERT_TRUE(testing::wait_until([&] { return bound().held_by_others() == 48; }));
    LateClient owner;
    std::optional<std::string> answer;
    {
        NoFreeDescriptor full;
        // The clock stands: only freed descriptors can let the accept through.
        ASSERT_TRUE(owner.connect_and_send(port_, request_text({"GET", "/agent/devices/local/sessions", "tvdt_owner"},
                                                               context_->listener_port)));
        answer = owner.read_answer();
    }
    EXPECT_EQ(parse_reply(answer.value_or("")).status, 200);
    EXPECT_TRUE(testing::wait_until([&] { return bound().held() == 0; }));
}

TEST_F(DrainBound, OutOfDescriptorsWithNothingToGiveUpTheAcceptWaitsItsPauseRatherThanSpin) {
    if (NoFreeDescriptor::kSanitized) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
    LateClient owner;
    {
        NoFreeDescriptor full;
        ASSERT_TRUE(owner.connect_and_send(port_, request_text({"GET", "/agent/devices/local/sessions", "tvdt_owner"},
                                                               context_->listener_port)));
        // The failed accept is tried again on the clock, not at once.
        ASSERT_TRUE(next_wake_in(std::chrono::milliseconds(100)));
    }
    clock_->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(parse_reply(owner.read_answer().value_or("")).status, 200);
}

}  // namespace
}  // namespace telvoro
