#pragma once
// The socket side of a host connection, for the host's own .cpp files and for
// handlers that take the connection over (a WebSocket upgrade). Includes Asio:
// keep it out of other headers.

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "host/connection.h"
#include "host/host_context.h"

namespace telvoro {

class HostConnection {
public:
    using BlockingExecutor = boost::asio::thread_pool::executor_type;

    // `counted`: the connection holds a slot in the context's limits, given
    // back when it is destroyed.
    HostConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context,
                   BlockingExecutor blocking, IpAddress peer, IpAddress canonical, bool counted);
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;
    ~HostConnection();

    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<HostContext> context;
    BlockingExecutor blocking;
    IpAddress peer;
    IpAddress canonical;

private:
    bool counted_;
};

// The socket's address in our own form.
IpAddress ip_address_of(const boost::asio::ip::address& address);

}  // namespace telvoro
