#pragma once
// The time limit on an answer that makes no progress: a peer that takes no
// byte of it for a minute loses the connection, however the answer is sent.
// Internal to the host's .cpp files; includes Asio.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "base/clock_timer.h"

namespace telvoro {

class HostConnection;

inline constexpr std::chrono::seconds kAnswerStallLimit{60};

// Watches one answer on its connection. When `limit` passes without progress,
// the socket's waits are cancelled, stalled() turns true and the connection is
// set to be reset when it closes (what the kernel still holds for the peer is
// dropped). A running blocking step is not interrupted: its handler asks
// stalled(). The connection must stay alive while the watch runs.
class AnswerProgress : public std::enable_shared_from_this<AnswerProgress> {
public:
    AnswerProgress(const std::shared_ptr<HostConnection>& connection, std::chrono::milliseconds limit);
    AnswerProgress(const AnswerProgress&) = delete;
    AnswerProgress& operator=(const AnswerProgress&) = delete;

    // Some bytes went out: the limit counts from now.
    void progressed();
    [[nodiscard]] bool stalled() const { return stalled_; }
    // The answer is done (or given up): the watch ends.
    void stop();

private:
    friend std::shared_ptr<AnswerProgress> watch_answer(const std::shared_ptr<HostConnection>&,
                                                        std::chrono::milliseconds);
    void wait();
    void expire();

    std::weak_ptr<HostConnection> connection_;
    ClockTimer timer_;
    std::chrono::milliseconds limit_;
    MonoTime last_;
    bool stalled_ = false;
    bool stopped_ = false;
};

// Starts the watch; the connection's clock measures it.
std::shared_ptr<AnswerProgress> watch_answer(const std::shared_ptr<HostConnection>& connection,
                                             std::chrono::milliseconds limit = kAnswerStallLimit);

// Writes all of `buffers` as asio::async_write does, each partial write
// counting as progress on `watch`; a stalled peer ends the write with
// operation_aborted.
template <class Socket, class Buffers, class Handler>
void async_write_watched(Socket& socket, const Buffers& buffers, const std::shared_ptr<AnswerProgress>& watch,
                         Handler&& handler) {
    boost::asio::async_write(
        socket, buffers,
        [watch, written = std::size_t{0}](const boost::system::error_code& ec, std::size_t total) mutable {
            if (total > written) {
                written = total;
                watch->progressed();
            }
            return boost::asio::transfer_all()(ec, total);
        },
        std::forward<Handler>(handler));
}

}  // namespace telvoro
