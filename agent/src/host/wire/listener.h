#pragma once
// One listening socket of the host and its accept task. Internal to the host
// thread; includes Asio.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/clock_timer.h"
#include "base/error.h"
#include "host/admission/source_admission.h"
#include "host/host_context.h"
#include "host/work_queue.h"

namespace telvoro {

// An accept task: each accepted socket goes to `take`, and the next accept
// starts as soon as `take` returns, so nothing waits behind a socket; a
// failed accept (out of descriptors and the like) is tried again after
// `retry_after`, quietly; out of descriptors, `free_descriptors` (when given)
// is asked first, and when it freed some the accept is tried again at once.
// Nothing more happens once `ended` says so. The acceptor and the timer must
// outlive the task: `ended` and `take` hold their owner. The retry keeps the
// timer's clock.
void accept_connections(boost::asio::ip::tcp::acceptor& acceptor, ClockTimer& retry,
                        std::chrono::milliseconds retry_after, std::function<bool()> ended,
                        std::function<void(boost::asio::ip::tcp::socket)> take,
                        std::function<bool()> free_descriptors = {});

enum class ListenerKind { Main, Compat };

class Listener : public std::enable_shared_from_this<Listener> {
public:
    struct Options {
        ListenerKind kind = ListenerKind::Main;
        std::chrono::milliseconds accept_retry{100};
        std::chrono::seconds cgnat_notice_every{3600};
    };

    // Binds and listens; the error carries the system error number.
    static Result<std::shared_ptr<Listener>> open(boost::asio::io_context& io,
                                                  std::shared_ptr<WorkQueue> blocking,
                                                  std::shared_ptr<HostContext> context, std::string_view address,
                                                  std::uint16_t port, Options options);

    Listener(boost::asio::io_context& io, std::shared_ptr<WorkQueue> blocking,
             std::shared_ptr<HostContext> context, Options options);

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Starts the accept task (reads its environment settings now).
    void start();
    // Closes the listening socket; accepted connections go on to their end.
    void close();

private:
    // Admits and serves the socket, or closes it at once.
    void take(boost::asio::ip::tcp::socket socket);
    void note_refusal(ConnectionRefusal refusal);

    std::shared_ptr<HostContext> context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ClockTimer retry_timer_;
    std::shared_ptr<WorkQueue> blocking_;
    Options options_;
    AcceptSettings accept_settings_;
    CgnatNotices notices_;
    std::uint16_t port_ = 0;
    bool refusing_ = false;
    bool closed_ = false;
};

}  // namespace telvoro
