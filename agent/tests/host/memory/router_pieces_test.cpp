// Answers whose body is made a window at a time, and the memory turns of
// callers without Owner access, through the router on real sockets.
#include "host/routes/router_fixture.h"

#include <atomic>
#include <fstream>
#include <future>

#include "host/wire/answer_stream.h"

namespace telvoro {
namespace {

// The body {"items":["item 0",...]} of `count` items, as the router would
// write the tree of the same value.
Json items_value(int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back(fmt::format("item {}", i));
    return Json{{"items", std::move(items)}};
}

// Gives a maker, so the list can be made more than once: each call starts again at item 0 with its
// own position. Without a counter every making counts as the first.
BodyMaker items_body(int count, std::shared_ptr<std::atomic<int>> makings = nullptr) {
    return [count, makings] {
        // The post-increment gives 0 on the first making and 1 on the second. With a count of
        // -100000 the first making therefore has 100000 items and the second 100005, while a count
        // of 3 gives 3 items each time.
        int made = makings ? (*makings)++ : 0;
        // A second making of a body that changed in between gives more items.
        const int items = made > 0 && count < 0 ? -count + 5 : std::abs(count);
        // Held by shared_ptr because the piece function is a const callable that may be copied;
        // its copies then advance one position instead of repeating items.
        auto next = std::make_shared<int>(0);
        return json_list_pieces(
            R"({"items":[)",
            [next, items]() -> std::optional<std::string> {
                if (*next >= items) return std::nullopt;
                return to_wire_json(Json(fmt::format("item {}", (*next)++)));
            },
            "]}");
    };
}

class RouterPieces : public Router {
protected:
    // Session routes answer with the pieces of /agent/items/<count>; a
    // negative count is a body that grows between its two makings.
    RouterSetup pieces_setup() {
        RouterSetup setup = unattended_setup();
        // Captures the shared counter and not `this`, so the route keeps the counter alive by
        // itself.
        setup.neighbours.route_session_request = [makings = makings_](const SessionRouteCall& call, HostContext&) {
            // Takes what follows the last slash, sign included: "/agent/items/-100000" gives
            // -100000. A path that doesn't end in a number makes std::stoi throw.
            const int count = std::stoi(call.path.substr(call.path.rfind('/') + 1));
            JsonAnswer answer;
            answer.pieces = items_body(count, makings);
            // Chosen against the budget of 100 in the memory test below: 40 doesn't fit beside a
            // hold of 100, but does once that hold is gone.
            answer.memory = 40;
            return answer;
        };
        return setup;
    }
    // GoogleTest builds a new fixture for each test, so the makings are counted from 0 every time.
    std::shared_ptr<std::atomic<int>> makings_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RouterPieces, ABodyOfAnySizeIsTheSameBytesWithItsLength) {
    start(pieces_setup());
    // Empty, kept whole from its first making, and written a window at a time.
    for (const int count : {0, 3, 100000}) {
        const Reply reply = ask({"GET", fmt::format("/agent/items/{}", count), "tvdt_reader"});
        const std::string expected = to_wire_json(items_value(count));
        // The expected head is cut to the length of the received one, so only the part that
        // reply.head holds is compared.
        EXPECT_EQ(reply.head, json_response_head(200, expected.size()).substr(0, reply.head.size())) << count;
        EXPECT_EQ(reply.body, expected) << count;
    }
    // Guards the choice of 100000: were the kept size raised above this body, the loop would no
    // longer reach the case that is written a window at a time.
    EXPECT_GT(to_wire_json(items_value(100000)).size(), kAnswerKeptBytes);
}

TEST_F(RouterPieces, TheOwnersAnswerIsKeptFromItsFirstMaking) {
    start(pieces_setup());
    // Made once: the second making, which would give more items, never comes.
    EXPECT_EQ(ask({"GET", "/agent/items/-100000", "tvdt_owner"}).body, to_wire_json(items_value(100000)));
    EXPECT_EQ(makings_->load(), 1);
}

TEST_F(RouterPieces, ABodyThatChangesAfterItsHeadIsCutOffNotSentLonger) {
    start(pieces_setup());
    testing::LogCapture log;
    const Reply reply = ask({"GET", "/agent/items/-100000", "tvdt_reader"});
    const std::string first = to_wire_json(items_value(100000));
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(first.size()));
    // Never more than announced, and never a whole answer.
    EXPECT_LE(reply.body.size(), first.size());
    // The closing "]}" falls outside the announced length, so what arrives can't parse as JSON and
    // a client can tell that it is incomplete.
    EXPECT_FALSE(parse_json(reply.body).has_value());
    // Polled because the client can have its reply before the server's log line is there.
    EXPECT_TRUE(testing::wait_until([&] { return log.count("came out at another length") > 0; }));
}

TEST_F(RouterPieces, OthersWaitTheirTurnForMemoryAndTheOwnerDoesNot) {
    start(pieces_setup(), "127.0.0.1",
          [](HostContext& context) { context.memory_turns = std::make_shared<MemoryTurns>(100); });
    // Another caller holds the whole budget.
    std::shared_ptr<MemoryHold> held;
    context_->memory_turns->take(WorkLane::caller("someone"), 100,
                                 [&held](std::shared_ptr<MemoryHold> hold) { held = std::move(hold); });
    // The hold arrives through a callback. It must be here before the reader asks, or the reader
    // would find the budget free and never queue.
    ASSERT_TRUE(held);
    // ask() returns only with the reply, so the caller that has to wait needs a thread of its own.
    auto reader = std::async(std::launch::async, [this] { return ask({"GET", "/agent/items/5", "tvdt_reader"}); });
    // Waits until the reader is really queued; only then does the owner's answer show that the
    // owner passes a waiting caller.
    ASSERT_TRUE(testing::wait_until([&] { return context_->memory_turns->waiting() == 1; }));
    EXPECT_EQ(ask({"GET", "/agent/items/4", "tvdt_owner"}).body, to_wire_json(items_value(4)));
    // A wait of zero only looks: the reader is still without an answer although the owner has had
    // one.
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(reader.get().body, to_wire_json(items_value(5)));
    // The client can have the whole body before the server gives its hold back, so the return to 0
    // is polled.
    EXPECT_TRUE(testing::wait_until([&] { return context_->memory_turns->held() == 0; }));
}

TEST_F(RouterPieces, AFolderListedForOthersWaitsForMemoryForItsEntries) {
    start(unattended_setup(), "127.0.0.1",
          [](HostContext& context) { context.memory_turns = std::make_shared<MemoryTurns>(1 << 20); });
    const fs::path folder = home_ / "many";
    fs::create_directories(folder / "Sub");
    // Even numbers give names such as "a0", odd ones "B1", so the listing mixes upper and lower
    // case. Each file holds one byte.
    for (int i = 0; i < 300; ++i) std::ofstream(folder / fmt::format("{}{}", i % 2 ? "B" : "a", i)).put('x');
    std::shared_ptr<MemoryHold> held;
    // Takes the whole budget of 1 << 20, so whatever the listing asks for its entries has to wait.
    context_->memory_turns->take(WorkLane::caller("someone"), 1 << 20,
                                 [&held](std::shared_ptr<MemoryHold> hold) { held = std::move(hold); });
    ASSERT_TRUE(held);
    auto member = std::async(std::launch::async, [&] { return ask({"GET", path_query("list", folder), "tvdt_member"}); });
    ASSERT_TRUE(testing::wait_until([&] { return context_->memory_turns->waiting() == 1; }));
    const Reply owner = ask({"GET", path_query("list", folder), "tvdt_owner"});
    ASSERT_EQ(owner.status, 200);
    EXPECT_EQ(member.wait_for(0s), std::future_status::timeout);
    held.reset();
    const Reply listed = member.get();
    EXPECT_EQ(listed.status, 200);
    // Waiting may delay the listing but not change it: the member gets the same bytes as the
    // owner.
    EXPECT_EQ(listed.body, owner.body);
    // 300 files and the folder "Sub".
    EXPECT_EQ(parse_json(listed.body)->at("entries").size(), 301u);
    EXPECT_TRUE(testing::wait_until([&] { return context_->memory_turns->held() == 0; }));
}

TEST_F(RouterPieces, AFileMadeInItsCallersTurnWaitsForItsMemoryBeforeItIsRead) {
    auto reads = std::make_shared<std::atomic<int>>(0);
    RouterSetup setup = unattended_setup();
    // The answer carries only the memory it needs and a function that makes the file. The counter
    // sits inside that function, so it shows when the file is made, not when the route is called.
    setup.neighbours.serve_automation_request = [reads](const AutomationCall&, HostContext&) -> AutomationAnswer {
        AutomationFile later;
        later.memory = 100;
        later.make = [reads] {
            ++*reads;
            AutomationFile file;
            file.content_type = "text/plain";
            file.bytes = "run output";
            return file;
        };
        return later;
    };
    start(std::move(setup), "127.0.0.1",
          [](HostContext& context) { context.memory_turns = std::make_shared<MemoryTurns>(100); });
    std::shared_ptr<MemoryHold> held;
    context_->memory_turns->take(WorkLane::caller("someone"), 100,
                                 [&held](std::shared_ptr<MemoryHold> hold) { held = std::move(hold); });
    ASSERT_TRUE(held);
    auto reader = std::async(std::launch::async, [this] { return ask({"GET", "/agent/automations/file", "tvdt_reader"}); });
    ASSERT_TRUE(testing::wait_until([&] { return context_->memory_turns->waiting() == 1; }));
    // The route has run, since its claim is in the queue, yet the file must not have been made
    // while the budget is taken.
    EXPECT_EQ(reads->load(), 0);
    held.reset();
    const Reply reply = reader.get();
    EXPECT_EQ(reply.status, 200);
    // A file made late has to carry the sandbox header as well.
    EXPECT_EQ(reply.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(reply.body, "run output");
    EXPECT_EQ(reads->load(), 1);
    EXPECT_TRUE(testing::wait_until([&] { return context_->memory_turns->held() == 0; }));
}

}  // namespace
}  // namespace telvoro
