/*
 * Carries out the pushes that need handler work, each as a detached coroutine on the runtime's io
 * context. A task hands the handler call to run_blocking, awaits the result and reports through
 * the task's outgoing queue or the log. The coroutines own copies of their arguments but hold the
 * runtime by reference, so it has to outlive them.
 */
#include "service/pushes.h"

#include <utility>

#include "base/text.h"
#include "core/log.h"
#include "service/bridge_runtime.h"

// g++ 12 mistakes the runtime's recycled coroutine frames for a mismatched
// new and delete once the tasks below are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace telvoro {

namespace asio = boost::asio;

namespace {

// The jobs are named before they are awaited on (see run_blocking).

asio::awaitable<void> probe_task(BridgeRuntime& runtime, TaskContext task, std::string probe_id,
                                 std::optional<std::uint16_t> port, CapabilitySnapshot last_sent) {
    using Probed = std::pair<CapabilitySnapshot, std::optional<bool>>;
    // Fixed before the job is handed over, so the time the job waits to start counts as well as
    // the snapshot and the port probe.
    const MonoTime deadline = runtime.clock.now() + runtime.settings.timings.probe_wait;
    auto job = [handler = task.handler, port]() -> Probed {
        auto snapshot = handler->capability_snapshot();
        std::optional<bool> open;
        if (port) open = handler->probe_local_port(*port);
        return {snapshot, open};
    };
    auto probed = co_await run_blocking(runtime, std::move(job), deadline);
    // When no result comes in time, the last sent snapshot stands in for a fresh one. The
    // acknowledgement still goes out and names the port, but does not say whether it is open.
    Probed used = probed.value_or(Probed{last_sent, std::nullopt});
    log_agent_cli_fields(CliLogKind::HelloAck, used.first);
    task.outgoing->send(build_hello_ack(probe_id, used.first, port, used.second));
}

asio::awaitable<void> wake_task(BridgeRuntime& runtime, TaskContext task, Wake wake) {
    // Sent before the first await, so the requester hears at once, however long the handler takes.
    task.outgoing->send(build_wake_result(wake.request_id, WakeStarting{}));
    auto view = co_await publish_connection_event(runtime, task.link, ConnectionEvent::wake());
    if (!view) co_return;
    // A refusal does not stop the wake; it is only held back until the end.
    auto refusal = co_await reregister_wake_target(runtime, task);

    // The job holds its own copies, so the coroutine can go on using task and wake afterwards.
    auto job = [task, wake]() -> WakeAnswer {
        if (wake.target.kind == WakeTargetKind::Join) return task.handler->start_join_wake(wake, task);
        return task.handler->carry_out_wake(wake, task);
    };
    auto answer = co_await run_blocking(runtime, std::move(job));
    // Folds the case where run_blocking brought nothing into an ordinary failure, so below there
    // is always an answer to look into.
    if (!answer) answer = std::unexpected(std::string(kWakeNotCarriedOut));

    // Cleaned for the log only; the results carry the id as it came, so the requester can match
    // it.
    const std::string id = replace_control_chars(wake.request_id);
    if (*answer) {
        log_info("wake {} started", id);
        task.outgoing->send(build_wake_result(wake.request_id, WakeStarted{**answer}));
    } else {
        log_warn("wake {} failed: {}", id, replace_control_chars(answer->error()));
        task.outgoing->send(build_wake_result(wake.request_id, WakeFailed{answer->error()}));
    }
    // After the final result, so the requester hears of its wake first.
    if (refusal) task.outgoing->send(*refusal);
}

// Nothing is sent back: the outcome shows only in the log, and only when a join was stopped.
asio::awaitable<void> wake_cancel_task(BridgeRuntime& runtime, TaskContext task, std::string request_id) {
    auto job = [handler = task.handler, request_id] { return handler->on_join_withdrawn(request_id); };
    auto stopped = co_await run_blocking(runtime, std::move(job));
    if (stopped.value_or(false)) log_info("wakeCancel: the join for it was stopped");
}

asio::awaitable<void> lumoout_task(BridgeRuntime& runtime, TaskContext task, LumoOutRequest request) {
    auto job = [task, request] { return task.handler->start_lumoout(request, task); };
    auto taken = co_await run_blocking(runtime, std::move(job));
    // False and no result at all are both reported as not supported. Once the handler has taken
    // the request, this task sends nothing more; the handler has the task context for that.
    if (!taken.value_or(false)) {
        task.outgoing->send(build_wake_result(request.request_id(), WakeFailed{std::string(kLumoOutNotSupported)}));
    }
}

}  // namespace

void start_probe_task(BridgeRuntime& runtime, TaskContext task, std::string probe_id,
                      std::optional<std::uint16_t> port, CapabilitySnapshot last_sent) {
    asio::co_spawn(runtime.io, probe_task(runtime, std::move(task), std::move(probe_id), port, last_sent),
                   asio::detached);
}

void start_wake_task(BridgeRuntime& runtime, TaskContext task, Wake wake) {
    asio::co_spawn(runtime.io, wake_task(runtime, std::move(task), std::move(wake)), asio::detached);
}

void start_wake_cancel_task(BridgeRuntime& runtime, TaskContext task, std::string request_id) {
    asio::co_spawn(runtime.io, wake_cancel_task(runtime, std::move(task), std::move(request_id)), asio::detached);
}

void start_lumoout_task(BridgeRuntime& runtime, TaskContext task, LumoOutRequest request) {
    asio::co_spawn(runtime.io, lumoout_task(runtime, std::move(task), std::move(request)), asio::detached);
}

}  // namespace telvoro
