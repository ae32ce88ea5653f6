// Posting to the host thread's runtime from the attach runner's threads, and
// the runner that runtime owns. A service of the runtime notes when the
// runtime shuts down, so a late post is dropped instead of reaching a runtime
// that no longer exists, and stops the runner, which ends every attachment.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "host/wire/connection_socket.h"
#include "sessions/attach.h"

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
        : asio::execution_context::service(owner),
          target(std::make_shared<PostTarget>()),
          runner(std::make_shared<AttachRunner>()) {}

    void shutdown() override {
        {
            std::lock_guard lock(target->mutex);
            target->alive = false;
            target->executor.reset();
        }
        runner->stop_all();
    }

    std::shared_ptr<PostTarget> target;
    std::shared_ptr<AttachRunner> runner;
};

struct Remembered {
    std::shared_ptr<PostTarget> target;
    std::shared_ptr<AttachRunner> runner;
};

thread_local Remembered remembered;

}  // namespace

void remember_host_thread(HostConnection& connection) {
    const asio::any_io_executor executor = connection.socket.get_executor();
    asio::execution_context& owner = asio::query(executor, asio::execution::context);
    auto& service = asio::use_service<PostGuardService>(owner);
    {
        std::lock_guard lock(service.target->mutex);
        if (service.target->alive && !service.target->executor) service.target->executor = executor;
    }
    remembered = {service.target, service.runner};
}

HostPoster current_host_poster() {
    if (!remembered.target) return {};
    HostPost post = [target = remembered.target](std::function<void()> task) {
        std::lock_guard lock(target->mutex);
        if (!target->alive || !target->executor) return false;
        asio::post(*target->executor, std::move(task));
        return true;
    };
    return {std::move(post), remembered.runner};
}

}  // namespace telvoro
