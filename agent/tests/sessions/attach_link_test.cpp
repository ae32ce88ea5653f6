// What an attachment reads ahead of a caller: each text it reads may earn an
// answer, so a caller that sends small frames without pause and reads nothing
// finds its frames left unread after a few, not after a megabyte of them.

#include "sessions/attach_link.h"

#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

namespace telvoro {
namespace {

// A socket whose reader the test calls, one message at a time.
class QueuedReads final : public AttachSocket {
public:
    void read_message(std::function<void(Result<WsMessage>)> done) override { reader = std::move(done); }
    void write_text(std::string, std::function<void(bool)> done) override {
        if (done) done(true);
    }
    void ping() override {}
    void close() override {}

    std::function<void(Result<WsMessage>)> reader;
};

// A link whose texts are handed on as they are read.
std::shared_ptr<SocketLink> handled_at_once(std::shared_ptr<QueuedReads> socket) {
    return std::make_shared<SocketLink>(
        std::move(socket),
        [](std::function<void()> task) {
            task();
            return true;
        },
        nullptr);
}

TEST(AttachLink, ReadsAheadOnlyAFewSmallTextsOfACallerAndReadsOnAsTheyAreHandled) {
    auto socket = std::make_shared<QueuedReads>();
    auto link = handled_at_once(socket);
    link->read_next();
    const std::string input = R"({"type":"input","data":"x"})";
    // Read while the link asks: every text is an answer to come.
    int read = 0;
    for (; socket->reader && read < 100000; ++read) std::exchange(socket->reader, nullptr)(WsMessage{input, false, false, nullptr});
    EXPECT_LE(read, 1024) << "texts read ahead of the attachment";
    // Once handled, the link reads on.
    for (int taken = 0; taken < read; ++taken) ASSERT_TRUE(std::holds_alternative<SocketLink::Text>(link->take()));
    EXPECT_TRUE(socket->reader);
    link->end();
}

TEST(AttachLink, WhatATextHoldsInItsCallersTurnGoesOnlyOnceTheTextIsHandled) {
    auto socket = std::make_shared<QueuedReads>();
    auto link = handled_at_once(socket);
    link->read_next();
    auto memory = std::make_shared<int>(0);
    const std::weak_ptr<int> held = memory;
    std::exchange(socket->reader, nullptr)(WsMessage{R"({"type":"input","data":"x"})", false, false, std::move(memory)});
    EXPECT_FALSE(held.expired()) << "while the text waits";
    {
        auto event = link->take();
        ASSERT_TRUE(std::holds_alternative<SocketLink::Text>(event));
        EXPECT_FALSE(held.expired()) << "while the text is handled";
    }
    EXPECT_TRUE(held.expired());
    link->end();
}

}  // namespace
}  // namespace telvoro
