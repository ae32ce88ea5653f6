#pragma once
// The socket side of a host connection, for the host's own .cpp files and for
// handlers that take the connection over (a WebSocket upgrade). Includes Asio:
// keep it out of other headers.

#include <expected>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "host/host_context.h"
#include "host/wire/connection.h"
#include "host/work_queue.h"

namespace telvoro {

class HostConnection {
public:
    // The host's blocking work, taken in turn by caller (see WorkQueue).
    using BlockingExecutor = std::shared_ptr<WorkQueue>;

    // The connection holds `place` in the context's limits, released when it
    // is destroyed (see admit_host_connection); one without a place is not
    // counted there.
    HostConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<HostContext> context,
                   BlockingExecutor blocking, IpAddress peer, IpAddress canonical,
                   std::shared_ptr<ConnectionPlace> place);
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;
    ~HostConnection();

    boost::asio::ip::tcp::socket socket;
    std::shared_ptr<HostContext> context;
    BlockingExecutor blocking;
    IpAddress peer;
    IpAddress canonical;

    // The connection's caller is admitted (see place_caller_shown): it no
    // longer gives way to newcomers. A connection without a place is always
    // Admitted.
    CallerPlace show_caller(const std::optional<std::string>& account, bool owner);
    // The request head was read whole: the connection no longer gives way.
    void mark_head_complete();
    // The caller is to wait for a gate look-up; false when the places such
    // waits may hold are taken (see place_waits_on_gate).
    bool wait_on_gate(bool owner_device = false, bool known = false);
    void gate_wait_over();
    // The caller was judged and turned away: its place goes back now, while
    // the answer still goes out on the socket, under the context's descriptor
    // bound from then on.
    void let_go_place();
    // The socket may be drained after its answer: it holds its place, or a
    // part of the descriptor bound.
    [[nodiscard]] bool may_drain() const;
    // Ends the socket now; what the peer still sends is not read.
    void close_now();
    // Ends the connection without an answer: every read sees the peer's end.
    void give_way();
    // Admitted while the host was full: on probation, or in place of another.
    [[nodiscard]] bool admitted_while_full() const;
    // Whose turn the connection's blocking work takes: unknown until a caller is shown.
    [[nodiscard]] const WorkLane& work_lane() const { return work_lane_; }

private:
    std::shared_ptr<ConnectionPlace> place_;
    bool showed_owner_ = false;  // an Owner caller was admitted on it
    bool let_go_ = false;
    DescriptorBound::Hold held_;  // from let_go_place on; empty past the bound
    WorkLane work_lane_ = WorkLane::unknown();
};

// The socket's address in our own form.
IpAddress ip_address_of(const boost::asio::ip::address& address);

// Admits an accepted socket of `canonical` under the context's limits (see
// admit_connection_place): the connection that holds its place, or the refusal.
// A connection whose place the newcomer took is closed here.
// The socket is taken only when admitted; a refused one is left to the caller,
// which closes it after saying why.
std::expected<std::shared_ptr<HostConnection>, ConnectionRefusal> admit_host_connection(
    boost::asio::ip::tcp::socket& socket, std::shared_ptr<HostContext> context, HostConnection::BlockingExecutor blocking,
    IpAddress peer, IpAddress canonical);

}  // namespace telvoro
