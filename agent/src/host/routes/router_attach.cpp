// The attach route: a WebSocket upgrade of "/agent/attach", admitted by the
// gate, answered 101 by the router itself and then handed to the session.

#include <cstdlib>
#include <string_view>
#include <utility>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "host/host_context.h"
#include "host/routes/router_checks.h"
#include "host/routes/router_exchange.h"
#include "host/routes/router_websocket.h"
#include "host/wire/answer_progress.h"
#include "host/wire/answers.h"
#include "host/wire/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Exactly "1": other spellings of a true flag do not count here.
bool refuse_before_upgrade() {
    const char* value = std::getenv("TELVORO_AGENT_WS_REFUSE_BEFORE_UPGRADE");
    return value != nullptr && std::string_view(value) == "1";
}

std::string text_member(const Json& body, const char* key, std::string_view fallback) {
    if (body.is_object() && body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    return std::string(fallback);
}

// Writes the 101 answer; `then` gets the WebSocket once it is out.
void switch_protocols(const std::shared_ptr<HostConnection>& connection, std::string_view key,
                      WsCloseTimes close_times, std::size_t read_paused_over,
                      std::function<void(std::shared_ptr<AttachSocket>)> then) {
    auto head = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept_key(key)));
    auto watch = watch_answer(connection);
    async_write_watched(connection->socket, asio::buffer(*head), watch,
                        [connection, head, watch, close_times, read_paused_over, then = std::move(then)](
                            const error_code& ec, std::size_t) {
                            watch->stop();
                            if (ec) return;  // the peer went away or took nothing: nothing to hand over
                            then(open_attach_socket(connection, close_times, read_paused_over));
                        });
}

}  // namespace

void serve_attach_route(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body) {
    const HostRequest& request = exchange->request;
    const auto upgrade = request.header("upgrade");
    const auto key = request.header("sec-websocket-key");
    if (!upgrade || !equal_ignoring_ascii_case(*upgrade, "websocket") || !key) {
        if (body) body->finish();
        return turn_away(exchange->connection, 400,
                         agent_error_json("AGENT-BAD-REQUEST", "this endpoint speaks WebSocket"));
    }
    admit_agentic(exchange->connection, exchange->credential, body, [exchange, body, key = *key](
                                                                          AdmissionOutcome<CallerRole> outcome) {
        const auto& connection = exchange->connection;
        if (auto refusal = admission_refusal(*connection, outcome)) {
            const auto* refused = std::get_if<AdmissionRefused>(&outcome);
            if (refused && refused->counted) block_refused_caller(*connection);
            // A body still to come would be read as frames after the upgrade.
            if (refuse_before_upgrade() || body) {
                if (body) body->finish();
                return turn_away(connection, refusal->code, refusal->body);
            }
            connection->let_go_place();
            // Past the descriptor bound there is no WebSocket to linger in:
            // the refusal goes as plain HTTP, undrained.
            if (!connection->may_drain()) return turn_away(connection, refusal->code, refusal->body);
            const std::string frame = write_ws_error_frame(text_member(refusal->body, "error", "AGENT-UNAUTHORISED"),
                                                           text_member(refusal->body, "message", ""));
            return switch_protocols(connection, key, exchange->router->attach_close, kWsReadPausedOver,
                                    [frame](std::shared_ptr<AttachSocket> socket) {
                                        socket->write_text(frame);
                                        socket->close();
                                    });
        }
        const CallerRole role = std::get<CallerRole>(outcome);
        // Near the memory ceiling others' new attachments are turned away (see MemoryBackstop).
        if (role.access != CallerAccess::Owner && memory_near_ceiling(*connection->context)) {
            if (body) body->finish();
            return answer_port_busy(connection);
        }
        const CallerPlace place = connection->show_caller(role.account_id, role.access == CallerAccess::Owner);
        if (place != CallerPlace::Admitted) {
            if (body) body->finish();
            if (place == CallerPlace::OverShare) answer_share_full(connection);
            if (place == CallerPlace::PortBusy) answer_port_busy(connection);
            return;
        }
        // What waits unread for a caller without Owner access holds back its
        // input; the owner's is read whatever waits.
        const std::size_t read_paused_over =
            role.access == CallerAccess::Owner ? kWsReadNeverPaused : kWsReadPausedOver;
        auto upgrade = [exchange, role, key, read_paused_over] {
            switch_protocols(exchange->connection, key, exchange->router->attach_close, read_paused_over,
                             [exchange, role](std::shared_ptr<AttachSocket> socket) {
                                 const auto& attach = exchange->router->neighbours.attach_session;
                                 if (!attach) return socket->close();
                                 attach(AttachCall{std::move(socket), role.account_id, role.access,
                                                   exchange->credential},
                                        exchange->connection->context);
                             });
        };
        if (!body) return upgrade();
        body->read_rest([exchange, upgrade](ReadOutcome&& whole) {
            if (!whole) return answer_read_failure(exchange->connection, whole.error());
            upgrade();
        });
    });
}

}  // namespace telvoro
