// The desktop routes through the router: only the headless run learns that
// its caller went away; a caller of the others that half-closes after its
// request still gets the whole answer.

#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

// Each desktop route waits (at most 5 s) for its caller to go when it was
// given a flag for that, and notes what it saw.
RouterSetup watching_desktop_setup(RouterSetup setup, const std::shared_ptr<Recorder>& rec) {
    setup.neighbours.handle_desktop_route = [rec](const DesktopRouteCall& call, HostContext&) {
        if (call.caller_gone) testing::wait_until([&call] { return call.caller_gone->load(); }, 5s);
        rec->note(fmt::format("desktop {} gone={}", call.path,
                              call.caller_gone ? fmt::format("{}", call.caller_gone->load()) : "unwatched"));
        return JsonAnswer{200, Json{{"route", "desktop"}}};
    };
    return setup;
}

TEST_F(Router, ADesktopCallerThatHalfClosesIsAnsweredButARunIsCancelled) {
    start(watching_desktop_setup(unattended_setup(), rec_));
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        Ask ask;
        bool answered;
    };
    const Case cases[] = {
        {{"POST", "/agent/cli/choice", "tvdt_owner", json, R"({"cli":"claude"})"}, true},
        {{"GET", "/agent/host/update", "tvdt_owner"}, true},
        {{"POST", "/agent/cli/run", "tvdt_owner", json, R"({"cli":"claude","prompt":"x"})"}, false},
    };
    for (const auto& c : cases) {
        LoopbackClient client(port_);
        ASSERT_TRUE(client.send(request_text(c.ask, context_->listener_port)));
        client.stop_sending();
        const std::string raw = client.read_to_end().value_or("<still open>");
        if (c.answered) {
            EXPECT_EQ(parse_reply(raw).status, 200) << c.ask.path << ": " << raw;
            EXPECT_EQ(parse_reply(raw).body, R"({"route":"desktop"})") << c.ask.path;
            EXPECT_EQ(rec_->last(), "desktop " + c.ask.path + " gone=unwatched");
        } else {
            EXPECT_EQ(raw, "") << c.ask.path;  // closed without an answer
            EXPECT_TRUE(rec_->wait_for_last("desktop " + c.ask.path + " gone=true")) << rec_->last();
        }
    }
    EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == 0; }));
}

}  // namespace
}  // namespace telvoro
