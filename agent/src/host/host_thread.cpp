#include "host/host_thread.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock_timer.h"
#include "base/thread.h"
#include "core/log.h"
#include "host/memory/memory_backstop.h"
#include "host/wire/listener.h"
#include "host/work_queue.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The host's single-threaded runtime; its blocking work is the WorkQueue's,
// whose threads hold the runtime while they run. The queue's jobs go at the
// stop, before the runtime: they may own sockets of it.
struct HostRuntime {
    asio::io_context io{1};
};

// One listener the duty loop keeps open while the duty is On.
struct ListenerSlot {
    std::shared_ptr<Listener> listener;
    std::optional<MonoTime> last_bind;
    bool warned = false;
};

class HostLoop : public std::enable_shared_from_this<HostLoop> {
public:
    HostLoop(asio::io_context& io, std::shared_ptr<WorkQueue> pool, std::shared_ptr<HostContext> context,
             std::shared_ptr<HostShared> shared, const HostSettings& settings)
        : io_(io),
          pool_(std::move(pool)),
          context_(std::move(context)),
          shared_(std::move(shared)),
          settings_(settings),
          timer_(io.get_executor(), context_->clock),
          started_(timer_.clock().now()) {}

    void start() {
        {
            std::lock_guard lock(shared_->duty_mutex);
            shared_->wake = [weak = weak_from_this(), &io = io_] {
                asio::post(io, [weak] {
                    if (auto self = weak.lock()) self->wake_now();
                });
            };
        }
        schedule(std::chrono::milliseconds(0));
    }

    void stop() {
        if (stopped_) return;
        stopped_ = true;
        {
            std::lock_guard lock(shared_->duty_mutex);
            shared_->wake = nullptr;
        }
        for (ListenerSlot* slot : {&main_, &compat_}) {
            if (slot->listener) slot->listener->close();
            slot->listener.reset();
        }
        shared_->status.compat_port = 0;
        shared_->status.listening = false;
        io_.stop();
    }

private:
    void schedule(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->tick();
        });
    }

    // A tick waiting on the pool finishes first, then the next comes at once;
    // the stop waits for no tick.
    void wake_now() {
        if (shared_->stop.load()) return stop();
        if (in_tick_) {
            again_ = true;
            return;
        }
        schedule(std::chrono::milliseconds(0));
    }

    // Until the next thing that is due, at most the tick.
    std::chrono::milliseconds next_sleep(MonoTime now, HostDuty duty) const {
        MonoTime next = now + settings_.tick;
        const auto sooner = [&next](MonoTime due) { next = std::min(next, due); };
        if (context_->sessions.reconcile_held_sessions) {
            sooner(last_refresh_.value_or(started_) + settings_.refresh_every);
        }
        if (last_survey_) sooner(*last_survey_ + settings_.survey_every);
        if (last_prune_) sooner(*last_prune_ + settings_.prune_every);
        if (duty == HostDuty::On) {
            for (const ListenerSlot* slot : {&main_, &compat_}) {
                if (!slot->listener && slot->last_bind) sooner(*slot->last_bind + settings_.bind_retry);
            }
        }
        if (next <= now) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(next - now);
    }

    void tick() {
        if (shared_->stop.load()) return stop();
        in_tick_ = true;
        const MonoTime now = timer_.clock().now();
        if (!last_survey_ || now - *last_survey_ >= settings_.survey_every) survey(now);
        if (now - last_refresh_.value_or(started_) < settings_.refresh_every) return finish_tick();
        last_refresh_ = now;
        if (!context_->sessions.reconcile_held_sessions) return finish_tick();
        // Blocking work on the pool, ahead of the callers'; the tick goes on once it is done.
        const bool posted = pool_->post(WorkLane::agent(), [self = shared_from_this()] {
            try {
                self->context_->sessions.reconcile_held_sessions();
            } catch (...) {
                // The registry reports its own failures; the loop goes on.
            }
            asio::post(self->io_, [self] { self->finish_tick(); });
            return false;
        });
        if (!posted) finish_tick();
    }

    void finish_tick() {
        if (shared_->stop.load()) return stop();
        const MonoTime now = timer_.clock().now();
        if (!last_prune_ || now - *last_prune_ >= settings_.prune_every) {
            last_prune_ = now;
            if (context_->sessions.prune_session_records) {
                context_->sessions.prune_session_records(context_->clock->now_unix());
            }
        }
        HostDuty duty;
        {
            std::lock_guard lock(shared_->duty_mutex);
            duty = shared_->duty;
        }
        if (duty == HostDuty::On) {
            open_main(now);
            open_compat(now);
        } else {
            close_listeners(duty);
        }
        previous_ = duty;
        in_tick_ = false;
        schedule(std::exchange(again_, false) ? std::chrono::milliseconds(0) : next_sleep(now, duty));
    }

    void survey(MonoTime now) {
        if (!settings_.keep_tool_dirs) set_cli_search_dirs(*context_, cli_search_path(settings_.home_dir));
        const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context_);
        std::vector<std::string> found;
        for (std::string_view tool : kCliTools) {
            if (cli_tool_present(dirs, tool)) found.emplace_back(tool);
        }
        if (!last_tools_ || *last_tools_ != found) {
            log_info("agentic lumo: CLIs for this service user: {}{}",
                     found.empty() ? std::string("none") : fmt::format("{}", fmt::join(found, ", ")),
                     found.empty() ? " - the helloAck does not offer Vezoraz lumo" : "");
        }
        shared_->status.clis_found = !found.empty();
        last_tools_ = std::move(found);
        last_survey_ = now;
    }

    bool bind_due(const ListenerSlot& slot, MonoTime now) const {
        return !slot.listener && (!slot.last_bind || now - *slot.last_bind >= settings_.bind_retry);
    }

    Result<std::shared_ptr<Listener>> bind(ListenerKind kind, std::uint16_t port) {
        return Listener::open(io_, pool_, context_, settings_.listen_address, port,
                              {kind, settings_.accept_retry, settings_.cgnat_notice_every});
    }

    void open_main(MonoTime now) {
        if (!bind_due(main_, now)) return;
        main_.last_bind = now;
        auto listener = bind(ListenerKind::Main, context_->listener_port);
        if (!listener) {
            if (!main_.warned) {
                log_warn("agentic lumo host: port {} cannot be opened ({}); retrying every minute",
                         context_->listener_port, io_error_words(listener.error().sys_errno));
                main_.warned = true;
            }
            return;
        }
        main_.listener = std::move(*listener);
        // Logged before it is published, so whoever sees it listening finds the line too.
        log_info("agentic lumo host listening on {}:{} (loopback + private networks, account token on every "
                 "request)",
                 settings_.listen_address, main_.listener->port());
        shared_->status.port = main_.listener->port();
        shared_->status.listening = true;
        main_.warned = false;
        main_.listener->start();
    }

    void open_compat(MonoTime now) {
        const CompatSetting& compat = context_->compat;
        if (!compat.enabled || compat.port == 0 || !bind_due(compat_, now)) return;
        compat_.last_bind = now;
        auto listener = bind(ListenerKind::Compat, compat.port);
        if (!listener) {
            if (!compat_.warned) {
                log_warn("windows host: compatibility port {} cannot be opened ({}); retrying every minute",
                         compat.port, io_error_words(listener.error().sys_errno));
                compat_.warned = true;
            }
            return;
        }
        compat_.listener = std::move(*listener);
        shared_->status.compat_port = compat_.listener->port();
        log_info("windows host: compatibility port {}:{} for apps before TQ-1439 (files, monitor, shell only; "
                 "same gate as 1177)",
                 settings_.listen_address, compat_.listener->port());
        compat_.warned = false;
        compat_.listener->start();
    }

    void close_listeners(HostDuty duty) {
        if (compat_.listener) {
            compat_.listener->close();
            compat_.listener.reset();
            shared_->status.compat_port = 0;
            log_info("windows host: compatibility port closed (host duty {})", host_duty_name(duty));
        }
        compat_.last_bind.reset();
        if (main_.listener) {
            main_.listener->close();
            main_.listener.reset();
            shared_->status.listening = false;
            log_info("agentic lumo host closed (host duty {})", host_duty_name(duty));
        }
        main_.last_bind.reset();
        if (duty == HostDuty::Off && previous_ && *previous_ != HostDuty::Off) end_agent_sessions();
    }

    void end_agent_sessions() {
        if (!context_->sessions.end_agent_held_sessions) return;
        const std::size_t ended = context_->sessions.end_agent_held_sessions();
        if (ended > 0) log_info("agentic lumo: host duty off - ended {} agent-held session(s)", ended);
    }

    asio::io_context& io_;
    std::shared_ptr<WorkQueue> pool_;
    std::shared_ptr<HostContext> context_;
    std::shared_ptr<HostShared> shared_;
    HostSettings settings_;
    ClockTimer timer_;
    MonoTime started_;
    ListenerSlot main_;
    ListenerSlot compat_;
    std::optional<std::vector<std::string>> last_tools_;
    std::optional<MonoTime> last_survey_;
    std::optional<MonoTime> last_refresh_;
    std::optional<MonoTime> last_prune_;
    std::optional<HostDuty> previous_;  // none: the loop's start
    bool in_tick_ = false;
    bool again_ = false;  // woken during a tick
    bool stopped_ = false;
};

// Anything held or queued for a caller without Owner access, or any
// connection open (a head not judged yet may be anyone's): the backstop looks
// on while it is so. Read from the backstop's thread; each part is locked.
std::function<bool()> host_in_flight(std::shared_ptr<HostContext> context, std::shared_ptr<WorkQueue> pool) {
    return [context = std::move(context), pool = std::move(pool)] {
        const HostContext& host = *context;
        if (host.peer_limits.open_total() > 0 || host.descriptors.held() > 0) return true;
        if (host.memory_turns && (host.memory_turns->held() > 0 || host.memory_turns->waiting() > 0)) return true;
        return pool->others_held() > 0;
    };
}

}  // namespace

std::string_view host_duty_name(HostDuty duty) {
    switch (duty) {
        case HostDuty::Off: return "Off";
        case HostDuty::On: return "On";
        case HostDuty::HelloOnly: return "HelloOnly";
        case HostDuty::Keep: return "Keep";
    }
    return "Off";
}

std::optional<HostDuty> host_duty_from_text(std::string_view text) {
    if (text == "off") return HostDuty::Off;
    if (text == "on") return HostDuty::On;
    if (text == "hello_only") return HostDuty::HelloOnly;
    if (text == "keep") return HostDuty::Keep;
    return std::nullopt;
}

HostHandle& HostHandle::operator=(HostHandle&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

HostHandle::~HostHandle() {
    stop_and_join();
}

void HostHandle::set_duty(HostDuty duty) {
    if (!shared_ || duty == HostDuty::Keep) return;
    std::lock_guard lock(shared_->duty_mutex);
    if (shared_->duty == duty) return;
    shared_->duty = duty;
    if (shared_->wake) shared_->wake();
}

HostStatusView HostHandle::status() const {
    if (!shared_) return {};
    const HostStatus& status = shared_->status;
    return {status.port.load(), status.compat_port.load(), status.listening.load(), status.clis_found.load()};
}

void HostHandle::stop_and_join() {
    if (shared_) {
        shared_->stop = true;
        std::lock_guard lock(shared_->duty_mutex);
        if (shared_->wake) shared_->wake();
        // Not behind what waits in the runtime's queue (writes, answers being made).
        if (shared_->halt) shared_->halt();
    }
    if (thread_.joinable()) thread_.join();
}

void run_agentic_host(const std::shared_ptr<HostContext>& context, const std::shared_ptr<HostShared>& shared,
                      const HostSettings& settings) {
    // Shared with the pool's threads: one left to end alone after the stop
    // still finds both, and the last one out drops them.
    std::shared_ptr<HostRuntime> runtime;
    try {
        runtime = std::make_shared<HostRuntime>();
    } catch (const boost::system::system_error& error) {
        log_error("agentic lumo host: no runtime: {}", io_error_words(error.code().value()));
        return;
    } catch (const std::exception&) {
        log_error("agentic lumo host: no runtime: {}", "other error");
        return;
    }
    auto pool = std::make_shared<WorkQueue>(WorkQueueSettings{settings.blocking_threads, settings.owner_blocking_threads,
                                                              settings.blocking_per_caller, settings.blocking_others,
                                                              settings.pool_join_limit});
    if (!pool->start("host-blocking", runtime)) {
        log_error("agentic lumo host: no runtime: {}", "no thread for its blocking pool");
        return;
    }
    asio::io_context& io = runtime->io;
    // Blocking work in the pool leaves nothing pending on the runtime itself;
    // the guard keeps it running until the loop stops it.
    auto guard = asio::make_work_guard(io);
    auto loop = std::make_shared<HostLoop>(io, pool, context, shared, settings);
    {
        std::lock_guard lock(shared->duty_mutex);
        shared->halt = [&io, pool] {
            pool->ask_stop();
            io.stop();
        };
    }
    // A stop asked before the halt was in place has already been missed by it.
    if (shared->stop.load()) io.stop();
    loop->start();
    std::unique_ptr<MemoryLooker> looks;
    if (context->memory_backstop) {
        auto started = MemoryLooker::start(context->memory_backstop, context->memory_turns, pool,
                                           host_in_flight(context, pool));
        if (started) looks = std::move(*started);
        else log_error("agentic lumo host: no memory backstop: {}", started.error().message);
    }
    // A handler that throws must not take the agent down with the thread.
    while (true) {
        try {
            io.run();
            break;
        } catch (const std::exception& error) {
            log_error("agentic lumo host: a task failed: {}", error.what());
        }
    }
    {
        std::lock_guard lock(shared->duty_mutex);
        shared->wake = nullptr;  // the runtime it posts to ends here
        shared->halt = nullptr;
    }
    // The runtime may have been ended from outside, before the loop's own stop.
    loop->stop();
    loop.reset();
    if (looks) looks->stop();  // joined here, before the pool and the turns go
    // Nothing more is answered now: callers waiting on the gate are let go
    // unanswered and its calls end, and work still running for a caller is cut.
    context->work_stop.request_stop();
    pool->ask_stop();
    if (context->gate_lookups) context->gate_lookups->stop();
    // Answers waiting for their memory let their connections go.
    if (context->memory_turns) context->memory_turns->drop_waiting();
    // Queued work is dropped and no step is taken again; a running step is
    // short, or looks at the stop as it goes.
    const std::vector<std::string> left = pool->stop();
    if (!left.empty()) {
        log_warn("agentic lumo host: {} blocking job(s) did not end within {} ms of the stop; left to end alone",
                 left.size(), settings.pool_join_limit.count());
    }
}

Result<HostHandle> start_host_thread(std::shared_ptr<HostContext> context, HostSettings settings) {
    if (!context) return fail("no host context");
    auto shared = std::make_shared<HostShared>();
    auto thread = spawn_named_thread("agentic-host", [context, shared, settings] {
        run_agentic_host(context, shared, settings);
    });
    if (!thread) return std::unexpected(thread.error());
    return HostHandle(std::move(shared), std::move(*thread));
}

}  // namespace telvoro
