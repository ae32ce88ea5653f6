// A member's request body that waits for its memory turn, through the router
// on real sockets and the test's clock.
#include "host/routes/router_fixture.h"

#include <memory>

#include "host/memory/memory_turns.h"

namespace telvoro {
namespace {

class BodyTurns : public Router {
protected:
    void start_with_full_turns() {
        RouterSetup setup = unattended_setup();
        setup.neighbours.route_session_request = [](const SessionRouteCall& call, HostContext&) {
            return JsonAnswer{200, Json{{"items", call.body.size()}}};
        };
        start(std::move(setup), "127.0.0.1", [this](HostContext& context) {
            context.clock = clock_;
            context.memory_turns = std::make_shared<MemoryTurns>(1000);
        });
        // Another caller holds the whole budget.
        context_->memory_turns->take(WorkLane::caller("someone"), 1000,
                                     [this](std::shared_ptr<MemoryHold> hold) { held_ = std::move(hold); });
        ASSERT_TRUE(held_);
    }

    std::shared_ptr<MemoryHold> held_;
};

TEST_F(BodyTurns, ABodyKeptPastTheReadDeadlineIsAnsweredBusyAndItsTurnGoesBackUnused) {
    start_with_full_turns();
    LoopbackClient member(port_);
    member.send(fmt::format("POST /agent/held HTTP/1.1\r\nHost: localhost:{}\r\nx-telvoro-account: tvdt_reader\r\n"
                            "Content-Length: 100\r\n\r\n{}",
                            context_->listener_port, std::string(40, 'x')));
    ASSERT_TRUE(testing::wait_until([&] { return context_->memory_turns->waiting() == 1; }));

    // The caller sent in time; the port kept it waiting.
    clock_->advance(context_->read.deadline);
    const Reply reply = parse_reply(member.read_to_end().value_or("<still open>"));
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.json().value("error", ""), "AGENT-TOO-MANY");

    // Its turn comes once the memory is back, and goes back at once.
    held_.reset();
    EXPECT_TRUE(testing::wait_until(
        [&] { return context_->memory_turns->waiting() == 0 && context_->memory_turns->held() == 0; }));
    // A body whose turn comes in time is read and answered.
    LoopbackClient next(port_);
    next.send(fmt::format("POST /agent/held HTTP/1.1\r\nHost: localhost:{}\r\nx-telvoro-account: tvdt_reader\r\n"
                          "Content-Length: 5\r\n\r\n[1,2]",
                          context_->listener_port));
    const Reply answered = parse_reply(next.read_to_end().value_or("<still open>"));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.json().value("items", 0), 2);
}

}  // namespace
}  // namespace telvoro
