// Posting to the host thread's runtime from an attachment's own thread, and
// the attachment threads that runtime owns. A service of the runtime notes
// when the runtime shuts down, so a late post is dropped instead of reaching a
// runtime that no longer exists, and ends and joins the attachments' threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

#include "sessions/attach.h"
#include "base/thread.h"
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
        : asio::execution_context::service(owner),
          target(std::make_shared<PostTarget>()),
          threads(std::make_shared<AttachThreads>()) {}

    void shutdown() override {
        {
            std::lock_guard lock(target->mutex);
            target->alive = false;
            target->executor.reset();
        }
        threads->stop_all();
    }

    std::shared_ptr<PostTarget> target;
    std::shared_ptr<AttachThreads> threads;
};

struct Remembered {
    std::shared_ptr<PostTarget> target;
    std::shared_ptr<AttachThreads> threads;
};

thread_local Remembered remembered;

}  // namespace

struct AttachThreads::Entry {
    std::jthread thread;
    std::function<void()> wake;
    std::shared_ptr<std::atomic<bool>> done;
};

AttachThreads::~AttachThreads() { stop_all(); }

Status AttachThreads::start(std::function<void()> body, std::function<void()> wake, std::function<void()> ended) {
    reap();
    std::lock_guard lock(mutex_);
    if (stopped_) return fail("the host is ending");
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = spawn_named_thread("agent-attach", [body = std::move(body), ended = std::move(ended), done]() mutable {
        body();
        body = nullptr;  // what the attachment held is let go before it counts as ended
        done->store(true);
        if (ended) ended();
    });
    if (!thread) return std::unexpected(thread.error());
    entries_.push_back(std::make_shared<Entry>(Entry{std::move(*thread), std::move(wake), std::move(done)}));
    return {};
}

void AttachThreads::reap() {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const std::shared_ptr<Entry>& entry) {
        if (!entry->done->load()) return false;
        entry->thread.join();  // it is past its body: returns at once
        return true;
    });
}

void AttachThreads::stop_all() {
    std::vector<std::shared_ptr<Entry>> running;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        running.swap(entries_);
    }
    for (const auto& entry : running) {
        if (entry->wake) entry->wake();
    }
    for (const auto& entry : running) {
        if (entry->thread.joinable()) entry->thread.join();
    }
}

std::size_t AttachThreads::count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void remember_host_thread(HostConnection& connection) {
    const asio::any_io_executor executor = connection.socket.get_executor();
    asio::execution_context& owner = asio::query(executor, asio::execution::context);
    auto& service = asio::use_service<PostGuardService>(owner);
    {
        std::lock_guard lock(service.target->mutex);
        if (service.target->alive && !service.target->executor) service.target->executor = executor;
    }
    remembered = {service.target, service.threads};
}

HostPoster current_host_poster() {
    if (!remembered.target) return {};
    HostPost post = [target = remembered.target](std::function<void()> task) {
        std::lock_guard lock(target->mutex);
        if (!target->alive || !target->executor) return false;
        asio::post(*target->executor, std::move(task));
        return true;
    };
    return {std::move(post), remembered.threads};
}

}  // namespace telvoro
