// A request's body in its caller's memory turn: the text is taken from the
// turns before it is read, sized from Content-Length, and the tree it becomes
// is counted (on the blocking pool, building nothing) and taken before the
// route builds it there; a text the count finds no JSON is dropped there and
// then, answered as no body, never built. The owner's and the agent's own
// bodies count nothing and never wait; a body kept waiting past its read
// deadline is answered busy.

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/json_tree_cost.h"
#include "host/memory/memory_turns.h"
#include "host/routes/router_exchange.h"
#include "host/wire/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;

namespace {

// Takes `bytes` in the exchange's turn; `then` on the host thread once held.
void take_in_turn(const std::shared_ptr<RouteExchange>& exchange, std::size_t bytes, std::function<void()> then) {
    const auto& connection = exchange->connection;
    auto home = connection->socket.get_executor();
    connection->context->memory_turns->take(
        connection->work_lane(), bytes,
        [exchange, home, then = std::move(then)](std::shared_ptr<MemoryHold> hold) mutable {
            asio::post(home, [exchange, hold = std::move(hold), then = std::move(then)]() mutable {
                exchange->body_memory.push_back(std::move(hold));
                then();
            });
        });
}

}  // namespace

void read_body_in_turn(const std::shared_ptr<RouteExchange>& exchange, const std::shared_ptr<PendingBody>& body,
                       std::function<void(const std::shared_ptr<RouteExchange>&)> next) {
    auto read = [exchange, body, next = std::move(next)]() mutable {
        body->read_rest([exchange, next = std::move(next)](ReadOutcome&& request) {
            if (!request) {
                exchange->body_memory.clear();
                return answer_read_failure(exchange->connection, request.error());
            }
            exchange->request = std::move(*request);
            next(exchange);
        });
    };
    if (exchange->connection->work_lane().ahead()) return read();
    // A body kept waiting for its turn past the read deadline was kept by
    // the port, not by its caller: the caller is told the port is busy then
    // and there, and the turn, when it comes, goes back unused. The socket
    // lives until then and keeps its place meanwhile.
    auto waiting = std::make_shared<bool>(true);
    body->when_deadline_passes([weak = std::weak_ptr<RouteExchange>(exchange), waiting] {
        const auto exchange = weak.lock();
        if (!exchange || !*waiting) return;
        *waiting = false;
        write_port_busy(exchange->connection);
    });
    take_in_turn(exchange, body->length(), [exchange, waiting, read = std::move(read)]() mutable {
        if (!*waiting) return exchange->body_memory.clear();
        *waiting = false;
        read();
    });
}

void count_body_tree(const std::shared_ptr<RouteExchange>& exchange, std::function<void(bool failed)> next) {
    const auto& connection = exchange->connection;
    if (connection->work_lane().ahead() || exchange->request.body.empty()) return next(false);
    const std::size_t most = connection->context->memory_turns->budget();
    run_blocking<JsonTreeCost>(
        *connection, [exchange, most] { return json_tree_cost(exchange->request.body, most); },
        [exchange, next = std::move(next)](Result<JsonTreeCost> cost) mutable {
            if (!cost) return next(true);
            // No JSON: every route takes it as no body, so none is built; a
            // parse would build all but the last byte of it first.
            if (!cost->valid && !cost->over) {
                exchange->dropped_body_length = std::exchange(exchange->request.body, std::string()).size();
                exchange->body_memory.clear();
                return next(false);
            }
            take_in_turn(exchange, cost->bytes, [next = std::move(next)] { next(false); });
        });
}

std::shared_ptr<const std::string> take_body_text(RouteExchange& exchange) {
    return std::make_shared<const std::string>(std::move(exchange.request.body));
}

std::optional<Json> parse_body(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace telvoro
