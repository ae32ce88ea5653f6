// The attach route of the main port: the upgrade, the refusals after it, the
// WebSocket the session gets, and every way an attachment ends giving its
// connection back.

#include "host/routes/router_fixture.h"
#include "host/routes/router_websocket.h"

namespace telvoro {
namespace {

// A masked client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    out.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// The server's frames as (opcode, payload); the server never masks.
std::vector<std::pair<int, std::string>> server_frames(std::string_view bytes) {
    std::vector<std::pair<int, std::string>> frames;
    while (bytes.size() >= 2) {
        std::size_t length = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            header = length == 126 ? 4 : 10;
            if (bytes.size() < header) break;
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
        }
        if (bytes.size() < header + length) break;
        frames.emplace_back(static_cast<std::uint8_t>(bytes[0]) & 0x0F, std::string(bytes.substr(header, length)));
        bytes.remove_prefix(header + length);
    }
    return frames;
}

// The router fixture under a suite name of this file's own.
class RouterAttach : public Router {};

TEST_F(RouterAttach, ARefusedAttachIsOneErrorFrameAfterTheUpgrade) {
    start(unattended_setup());
    const std::string upgrade = "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* env;
        bool plain;
    };
    for (const Case c : {Case{nullptr, false}, Case{"true", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) ::setenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE", c.env, 1);
        LoopbackClient client(port_);
        client.send(request_text({"GET", "/agent/attach", "tvdt_denied", upgrade}, context_->listener_port));
        const std::string raw = client.read_to_end().value_or("<still open>");
        const std::string refusal =
            R"x(this account may not use Vezoraz lumo on this device (not_a_member))x";
        if (c.plain) {
            EXPECT_EQ(parse_reply(raw).status, 403);
            EXPECT_EQ(parse_reply(raw).body, R"({"error":"AGENT-UNAUTHORISED","message":")" + refusal + "\"}");
            continue;
        }
        EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n") + 4),
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        const auto frames = server_frames(std::string_view(raw).substr(raw.find("\r\n\r\n") + 4));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].first, 1);
        EXPECT_EQ(frames[0].second, write_ws_error_frame("AGENT-UNAUTHORISED", refusal));
        EXPECT_EQ(frames[1].first, 8);
    }
}

TEST_F(RouterAttach, AnAdmittedAttachSpeaksWebSocketToTheSession) {
    RouterSetup setup = unattended_setup();
    auto seen = std::make_shared<Recorder>();
    // Echoes every message until the socket ends.
    setup.neighbours.attach_session = [seen](AttachCall call, std::shared_ptr<HostContext>) {
        seen->note(who(call.account_id, call.access) + " " + call.credential.value_or("-"));
        auto socket = call.socket;
        // The pending read holds the loop; the read that ends the socket lets both go.
        auto echo = std::make_shared<std::function<void()>>();
        *echo = [socket, loop = std::weak_ptr(echo), seen] {
            socket->read_message([socket, echo = loop.lock(), seen](Result<WsMessage> message) {
                if (!message) {
                    seen->note("ended: " + message.error().message);
                    return;
                }
                if (!message->control) socket->write_text("echo:" + message->data);
                (*echo)();
            });
        };
        (*echo)();
    };
    start(std::move(setup));
    LoopbackClient client(port_);
    client.send(request_text({"GET", "/agent/attach", "tvdt_member",
                              "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n"},
                             context_->listener_port));
    const auto head = client.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101 ")) << head.value_or("<none>");
    EXPECT_TRUE(seen->wait_for_last("member-1 1 tvdt_member")) << seen->last();

    // A fragmented message, a ping, a message of exactly the limit, then one too big.
    client.send(client_frame(1, "hel", false) + client_frame(0, "lo") + client_frame(9, "p") +
                client_frame(2, std::string(65531, 'b')) + client_frame(1, std::string(65537, 'x')));
    const auto frames = server_frames(client.read_to_end().value_or(""));
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], std::make_pair(1, std::string("echo:hello")));
    EXPECT_EQ(frames[1], std::make_pair(10, std::string("p")));
    EXPECT_EQ(frames[2].second.size(), 65536u);
    EXPECT_EQ(frames[3], std::make_pair(8, std::string("\x03\xf1", 2)));  // 1009: too big
    EXPECT_TRUE(seen->wait_for_last("ended: message too big")) << seen->last();
}

TEST_F(RouterAttach, WithoutSessionsAnAttachIsToldThereIsNoSuchSession) {
    RouterSetup setup = unattended_setup();
    setup.neighbours = {};  // the least ones
    start(std::move(setup));
    LoopbackClient client(port_);
    client.send(request_text({"GET", "/agent/attach", "tvdt_owner",
                              "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n"},
                             context_->listener_port));
    const std::string raw = client.read_to_end().value_or("");
    const auto frames = server_frames(std::string_view(raw).substr(raw.find("\r\n\r\n") + 4));
    ASSERT_EQ(frames.size(), 2u) << raw;
    EXPECT_EQ(frames[0].second, R"({"code":"AGENT-NO-SESSION","message":"no session with that id","type":"error"})");
    EXPECT_EQ(frames[1].first, 8);
    EXPECT_EQ(ask({"GET", "/agent/devices/local/sessions", "tvdt_owner"}).body,
              R"({"error":"AGENT-NOT-FOUND","message":"no such endpoint"})");
}

// What the attach route's stand-in session does with its socket; it keeps a
// read waiting throughout, holding the socket as a real attachment does.
struct AttachPlay {
    std::mutex mutex;
    std::string mode;         // "close", "read", "flood" (much to send, then close) or "ping"
    std::weak_ptr<int> held;  // lives as long as the session's read callback
    int controls = 0;         // pings and pongs the session heard

};

TEST_F(RouterAttach, EveryWayAnAttachEndsGivesItsSlotBack) {
    RouterSetup setup = unattended_setup();
    setup.attach_close = {.flush = 3s, .linger = 1s};
    const WsCloseTimes times = setup.attach_close;
    auto play = std::make_shared<AttachPlay>();
    setup.neighbours.attach_session = [play](AttachCall call, std::shared_ptr<HostContext>) {
        auto socket = call.socket;
        auto held = std::make_shared<int>(0);
        std::string mode;
        {
            std::lock_guard lock(play->mutex);
            play->held = held;
            mode = play->mode;
        }
        socket->read_message([socket, held](Result<WsMessage>) {});
        if (mode == "flood") {
            for (int n = 0; n < 320; ++n) socket->write_text(std::string(kMaxWsMessageBytes, 'x'));
        }
        if (mode != "read") socket->close();
    };
    start(std::move(setup), "127.0.0.1", [this](HostContext& context) { context.clock = clock_; });
    const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n";
    const auto until_upgraded = [](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; };
    struct Case {
        const char* what;
        const char* mode;
        const char* credential;
        std::function<void(LoopbackClient&)> peer;  // what the peer does after the upgrade
        // The limit that lets the connection go, moved past on the clock; none:
        // it goes without the clock moving.
        std::optional<std::chrono::milliseconds> limit;
    };
    const std::vector<Case> cases = {
        {"the session closes; the peer reads it and ends", "close", "tvdt_owner",
         [](LoopbackClient& client) { EXPECT_TRUE(client.read_to_end()); }, times.linger},
        {"the session closes; the peer stays and says nothing", "close", "tvdt_owner", [](LoopbackClient&) {},
         times.linger},
        {"the peer answers with its own close", "read", "tvdt_owner",
         [](LoopbackClient& client) { client.send(client_frame(8, "\x03\xe8")); }, times.linger},
        {"the peer vanishes without a close", "read", "tvdt_owner",
         [](LoopbackClient& client) { client.stop_sending(); }, std::nullopt},
        {"the session has much to send; the peer never reads", "flood", "tvdt_owner", [](LoopbackClient&) {},
         times.flush},
        {"the caller is refused after the upgrade", "read", "tvdt_denied", [](LoopbackClient&) {}, times.linger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(play->mutex);
            play->mode = c.mode;
            play->held.reset();
        }
        LoopbackClient client(port_);
        client.send(request_text({"GET", "/agent/attach", c.credential, upgrade}, context_->listener_port));
        ASSERT_TRUE(client.read_until(until_upgraded));
        c.peer(client);
        if (c.limit) {
            ASSERT_TRUE(next_wake_in(*c.limit));
            clock_->advance(*c.limit);
        }
        // The peer may still be connected: the agent lets go of its side on its own.
        EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == 0; }))
            << context_->peer_limits.open_total() << " connections still counted";
        std::lock_guard lock(play->mutex);
        EXPECT_TRUE(play->held.expired()) << "the session's read was never told";
    }
}

TEST_F(RouterAttach, TheAttachSocketPingsAndReportsPongs) {
    RouterSetup setup = unattended_setup();
    auto play = std::make_shared<AttachPlay>();
    setup.neighbours.attach_session = [play](AttachCall call, std::shared_ptr<HostContext>) {
        auto socket = call.socket;
        // The socket keeps its pending read, and the read the loop: neither
        // holds the socket, so a read the host drops at its stop leaks nothing.
        auto heard = std::make_shared<std::function<void()>>();
        *heard = [weak = std::weak_ptr(socket), loop = std::weak_ptr(heard), play] {
            const auto socket = weak.lock();
            if (!socket) return;
            socket->read_message([heard = loop.lock(), play](Result<WsMessage> message) {
                if (!message || !heard) return;
                if (message->control) {
                    std::lock_guard lock(play->mutex);
                    ++play->controls;
                }
                (*heard)();
            });
        };
        (*heard)();
        socket->ping();
    };
    start(std::move(setup));
    LoopbackClient client(port_);
    client.send(request_text({"GET", "/agent/attach", "tvdt_owner",
                              "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n"},
                             context_->listener_port));
    const auto raw = client.read_until([](const std::string& in) {
        const auto at = in.find("\r\n\r\n");
        return at != std::string::npos && !server_frames(std::string_view(in).substr(at + 4)).empty();
    });
    ASSERT_TRUE(raw);
    const auto frames = server_frames(std::string_view(*raw).substr(raw->find("\r\n\r\n") + 4));
    EXPECT_EQ(frames.front(), std::make_pair(9, std::string()));
    // The pong, and a ping of the peer's own (answered by the socket), both reach the session.
    client.send(client_frame(10, "") + client_frame(9, "q"));
    EXPECT_EQ(server_frames(client.read_until([](const std::string& in) { return !in.empty(); }).value_or("")),
              (std::vector<std::pair<int, std::string>>{{10, "q"}}));
    EXPECT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(play->mutex);
        return play->controls == 2;
    }));
}

TEST_F(RouterAttach, ThePortServesRightAfterAFloodOfAttaches) {
    RouterSetup setup = unattended_setup();
    // As the sessions' attach does for an unknown session: a read waiting, an error frame, the close.
    setup.neighbours.attach_session = [](AttachCall call, std::shared_ptr<HostContext>) {
        auto socket = call.socket;
        socket->read_message([socket](Result<WsMessage>) {});
        socket->write_text(write_ws_error_frame("AGENT-NO-SESSION", "no session with that id"));
        socket->close();
    };
    start(std::move(setup), "0.0.0.0");
    const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: a2V5LWtleS1rZXkta2V5IQ==\r\n";
    // More than the host holds at once, each refused after the upgrade, the peer reading to the end.
    for (int n = 0; n < 80; ++n) {
        LoopbackClient client(port_);
        client.send(request_text({"GET", "/agent/attach", "tvdt_reader", upgrade}, context_->listener_port));
        ASSERT_TRUE(client.read_to_end()) << "attach " << n;
    }
    EXPECT_TRUE(testing::wait_until([&] { return context_->peer_limits.open_total() == 0; }));
    EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_owner"}).status, 200);
    if (const auto lan = lan_address()) {
        EXPECT_EQ(ask({"GET", "/agent/x", "tvdt_owner"}, lan->c_str(), lan->c_str()).status, 200);
    }
}

}  // namespace
}  // namespace telvoro
