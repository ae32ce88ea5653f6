#include "host/wire/answer_progress.h"

#include "host/wire/connection_socket.h"

namespace telvoro {

using boost::system::error_code;

AnswerProgress::AnswerProgress(const std::shared_ptr<HostConnection>& connection, std::chrono::milliseconds limit)
    : connection_(connection),
      timer_(connection->socket.get_executor(), connection->context->clock),
      limit_(limit),
      last_(timer_.clock().now()) {}

std::shared_ptr<AnswerProgress> watch_answer(const std::shared_ptr<HostConnection>& connection,
                                             std::chrono::milliseconds limit) {
    auto watch = std::make_shared<AnswerProgress>(connection, limit);
    watch->wait();
    return watch;
}

void AnswerProgress::progressed() {
    // The timer is not moved here: it checks the time of the last progress
    // when it fires, so a fast answer costs no timer work per write.
    last_ = timer_.clock().now();
}

void AnswerProgress::stop() {
    stopped_ = true;
    timer_.cancel();
}

void AnswerProgress::wait() {
    timer_.expires_at(last_ + limit_);
    timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
        const auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        if (self->timer_.clock().now() - self->last_ >= self->limit_) return self->expire();
        self->wait();
    });
}

void AnswerProgress::expire() {
    stalled_ = true;
    const auto connection = connection_.lock();
    if (!connection) return;
    error_code ignored;
    // Reset at close: the bytes the peer never took are not kept for it.
    connection->socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    connection->socket.cancel(ignored);
}

}  // namespace telvoro
