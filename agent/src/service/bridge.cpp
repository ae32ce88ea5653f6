/*
 * Runs the bridge driver on a thread with its own single-threaded io_context and a pool for
 * blocking work. The handle and the thread share a RuntimeGate, through which other threads may
 * stop the runtime or post to it while it exists. The thread ends when the driver finishes or the
 * gate stops the io_context, and then takes the runtime down in a fixed order.
 */
#include "service/bridge.h"

#include <exception>

#include "base/text.h"
#include "base/thread.h"
#include "core/config.h"
#include "core/log.h"
#include "service/bridge_session.h"

namespace telvoro {

namespace asio = boost::asio;

struct BridgeThread::Control {
    std::shared_ptr<RuntimeGate> gate = std::make_shared<RuntimeGate>();
};

BridgeThread::BridgeThread(std::shared_ptr<Control> control, std::jthread thread)
    : control_(std::move(control)), thread_(std::move(thread)) {}

BridgeThread& BridgeThread::operator=(BridgeThread&& other) noexcept {
    if (this != &other) {
        // The old thread must be stopped first: it takes no stop token, so the jthread's own
        // assignment would join it and wait until the driver ended by itself.
        stop();
        join();
        control_ = std::move(other.control_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

BridgeThread::~BridgeThread() {
    if (!thread_.joinable()) return;
    stop();
    join();
}

void BridgeThread::stop() {
    // A default-built or moved-from handle has no control. After the thread has ended the gate is
    // closed, and this call just sets its flag.
    if (control_) control_->gate->stop_runtime();
}

void BridgeThread::join() {
    if (thread_.joinable()) thread_.join();
}

namespace {

struct ThreadInputs {
    BridgeLink link;
    std::shared_ptr<ConfigReloader> reloader;
    std::shared_ptr<BridgeEventHandler> handler;
    BridgeSettings settings;
    std::shared_ptr<RuntimeGate> gate;
};

void run_bridge_thread(ThreadInputs inputs) {
    // Optionals let the end of this function choose the order in which pool and context are
    // destroyed.
    std::optional<asio::io_context> io;
    std::optional<asio::thread_pool> pool;
    try {
        io.emplace(1);
        pool.emplace(std::max<std::size_t>(inputs.settings.blocking_threads, 1));
    } catch (const std::exception& error) {
        log_error("bridge runtime not started: {}", error.what());
        return;
    }
    const Clock& clock = inputs.settings.clock ? *inputs.settings.clock : real_clock();
    // The driver's coroutine keeps a reference to this object, so it has to outlive the context,
    // which may still destroy suspended coroutines at io.reset().
    BridgeRuntime runtime{*io, *pool, inputs.gate, inputs.settings, clock,
                          inputs.settings.random ? inputs.settings.random : system_random_unit()};
    // If stop() came before this point, the gate stops the context here and run() below returns
    // without starting the driver.
    inputs.gate->open(*io);
    asio::co_spawn(*io,
                   run_bridge_driver(runtime, DriverInputs{inputs.link, inputs.reloader, inputs.handler}),
                   [&io](std::exception_ptr failure) {
                       if (failure) {
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& error) {
                               log_error("bridge driver failed: {}", error.what());
                           } catch (...) {
                               log_error("bridge driver failed");
                           }
                       }
                       // Tasks still running end with the runtime.
                       io->stop();
                   });
    try {
        io->run();
    } catch (const std::exception& error) {
        log_error("bridge runtime failed: {}", error.what());
    }
    // Closing the gate first keeps other threads from posting to a context that is about to be
    // destroyed.
    inputs.gate->close();
    // stop() drops jobs that have not begun; join() waits for those already running.
    pool->stop();
    pool->join();
    // Jobs never run may still hold timers of the runtime: drop them before it.
    pool.reset();
    io.reset();
}

}  // namespace

Result<BridgeThread> start_bridge_thread(BridgeLink link, std::shared_ptr<ConfigReloader> reloader,
                                         std::shared_ptr<BridgeEventHandler> handler, BridgeSettings settings) {
    auto control = std::make_shared<BridgeThread::Control>();
    ThreadInputs inputs{std::move(link), std::move(reloader), std::move(handler), std::move(settings), control->gate};
    auto thread = spawn_named_thread("bridge", [inputs = std::move(inputs)]() mutable {
        run_bridge_thread(std::move(inputs));
    });
    if (!thread) return std::unexpected(thread.error());
    return BridgeThread(std::move(control), std::move(*thread));
}

std::string control_socket_url(std::string_view bridge_url) {
    std::string base(trim(bridge_url));
    while (base.ends_with('/')) base.pop_back();
    return websocket_url_for(base) + "/deviceControl?closecodes=1";
}

}  // namespace telvoro
