#pragma once
// What the attach WebSocket's tests share: a host connection of an accepted
// loopback socket, and a step run on the host thread.

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "host/host_context.h"
#include "host/wire/connection_socket.h"
#include "host/work_queue.h"

namespace telvoro::testing {

// Runs `task` on the thread that runs `io` and waits for it.
inline void run_on(boost::asio::io_context& io, std::function<void()> task) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// The host's connection of an accepted loopback socket.
inline std::shared_ptr<HostConnection> loopback_connection(boost::asio::ip::tcp::socket accepted,
                                                           std::shared_ptr<HostContext> context,
                                                           std::shared_ptr<WorkQueue> pool) {
    const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
    return std::make_shared<HostConnection>(std::move(accepted), std::move(context), std::move(pool), loopback,
                                            loopback, nullptr);
}

}  // namespace telvoro::testing
