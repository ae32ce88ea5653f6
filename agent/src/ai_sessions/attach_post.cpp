// Posting to the host thread's runtime from an attachment's own thread. A
// service of the runtime notes when the runtime shuts down, so a late post is
// dropped instead of reaching a runtime that no longer exists.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "ai_sessions/attach.h"
#include "host/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;

namespace {

struct PostTarget {
    std::mutex mutex;
    bool alive = true;
    std::optional<asio::any_io_executor> executor;
};

class PostGuardService final : public asio::execution_context::service {
public:
    using key_type = PostGuardService;
    static inline asio::execution_context::id id;

    explicit PostGuardService(asio::execution_context& owner)
        : asio::execution_context::service(owner), target(std::make_shared<PostTarget>()) {}

    void shutdown() override {
        std::lock_guard lock(target->mutex);
        target->alive = false;
        target->executor.reset();
    }

    std::shared_ptr<PostTarget> target;
};

thread_local std::shared_ptr<PostTarget> remembered;

}  // namespace

void remember_host_thread(HostConnection& connection) {
    const asio::any_io_executor executor = connection.socket.get_executor();
    asio::execution_context& owner = asio::query(executor, asio::execution::context);
    auto target = asio::use_service<PostGuardService>(owner).target;
    {
        std::lock_guard lock(target->mutex);
        if (target->alive && !target->executor) target->executor = executor;
    }
    remembered = std::move(target);
}

HostPoster current_host_poster() {
    if (!remembered) return {};
    return [target = remembered](std::function<void()> task) {
        std::lock_guard lock(target->mutex);
        if (!target->alive || !target->executor) return false;
        asio::post(*target->executor, std::move(task));
        return true;
    };
}

}  // namespace telvoro
