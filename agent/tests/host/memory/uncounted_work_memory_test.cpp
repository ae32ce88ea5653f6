// A member's route that builds what nobody counted before it is built: what
// its job allocates is charged to the member, so it ends at the member's
// limit with the busy answer instead of growing the process, while the
// owner's same work is whole. Every allocation of this program is counted.

#include <string>
#include <vector>

#include "fakes/counted_allocations.h"
#include "host/routes/router_fixture.h"

namespace telvoro {
namespace {

using testing::counted::PeakRise;

// Well past a caller's limit, in pieces the size of a long command line's words.
constexpr std::size_t kBuilt = kOthersAnswerMemory * 3 / 2;
constexpr std::size_t kPiece = 4096;

class UncountedWork : public Router {
protected:
    void start_building() {
        RouterSetup setup = unattended_setup();
        setup.neighbours.route_session_request = [](const SessionRouteCall& call, HostContext&) {
            if (call.path != "/agent/built") return JsonAnswer{200, Json{{"ok", true}}};
            std::vector<std::string> kept;
            for (std::size_t made = 0; made < kBuilt; made += kPiece) kept.emplace_back(kPiece, 'w');
            return JsonAnswer{200, Json{{"pieces", kept.size()}}};
        };
        start(std::move(setup));
        for (const auto& [credential, from] : {std::pair{"tvdt_reader", "127.0.0.2"}, std::pair{"tvdt_owner", "127.0.0.1"}}) {
            ASSERT_EQ(ask({"GET", "/agent/ping", credential}, "127.0.0.1", from).status, 200);
        }
    }
};

TEST_F(UncountedWork, AMembersJobPastItsLimitIsAnsweredBusyAndTheProcessDoesNotGrow) {
    start_building();
    {
        const PeakRise rise;
        const Reply member = ask({"POST", "/agent/built", "tvdt_reader", {}, "{}"}, "127.0.0.1", "127.0.0.2");
        EXPECT_EQ(member.status, 429) << member.body;
        EXPECT_EQ(member.json().value("error", ""), "AGENT-TOO-MANY");
        EXPECT_LT(rise.bytes(), kOthersAnswerMemory + (8u << 20));
    }
    // The member's next request is its own again.
    EXPECT_EQ(ask({"POST", "/agent/small", "tvdt_reader", {}, "{}"}, "127.0.0.1", "127.0.0.2").status, 200);
    // The owner's work is charged to no one.
    const Reply owner = ask({"POST", "/agent/built", "tvdt_owner", {}, "{}"});
    EXPECT_EQ(owner.status, 200);
    EXPECT_EQ(owner.json().value("pieces", std::size_t{0}), kBuilt / kPiece);
}

}  // namespace
}  // namespace telvoro
