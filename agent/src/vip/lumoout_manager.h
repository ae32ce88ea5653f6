#pragma once
// Lumo-out: on the service's request this machine connects to another device
// over Varnet for a limited time, waits for a direct path, checks the asked
// ports and tells the service each step through fulfil calls. The connection
// itself is made by a backend; this is the logic around it: one Lumo-out at a
// time, reuse by requests it already covers, stop requests, and a watch that
// ends it at its expiry or when it is gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/thread_set.h"
#include "service/event_handler.h"
#include "service/protocol.h"
#include "vip/lumo_request_context.h"
#include "vip/varnet_client.h"

namespace telvoro::vip {

struct LumoOutRefusal {
    std::string code;
    std::string message;
    std::optional<Json> result;
};

struct LumoOutTarget {
    std::string key;      // what makes two requests the same target
    std::string display;  // how the target is named in answers and logs
};

struct LumoOutAddresses {
    std::string local_varnet;
    std::optional<std::string> target_address;
    std::map<std::string, std::string> remap;
};

// How a Lumo-out is made over Varnet.
class LumoOutBackend {
public:
    virtual ~LumoOutBackend() = default;
    virtual std::optional<LumoOutRefusal> check_available() = 0;
    virtual std::expected<LumoOutTarget, LumoOutRefusal> resolve_target(const LumoOutStart& request) = 0;
    virtual std::optional<LumoOutRefusal> connect(const LumoOutStart& request, const LumoOutTarget& target,
                                                  std::chrono::milliseconds wait) = 0;
    virtual bool is_direct() = 0;
    virtual bool wait_direct(std::chrono::milliseconds limit) = 0;
    virtual std::optional<LumoOutAddresses> addresses() = 0;
    virtual bool probe_port(const std::string& address, std::uint16_t port, std::chrono::milliseconds limit) = 0;
    virtual void disconnect() = 0;
    virtual bool is_up() = 0;
};

// One answer to the service about a request.
struct LumoReply {
    std::string state;  // "failed", "connecting", "ready" or "ended"
    std::optional<std::string> reason;
    std::optional<std::string> error;
    std::optional<Json> result;
};

// Where a request's answers go.
struct LumoReplySink {
    std::shared_ptr<const LumoRequestContext> context;
    std::chrono::milliseconds retry_pause{2000};
};

struct RunningLumoOut {
    std::string request_id;
    std::string target_key;
    std::string display;
    std::string client_name;
    std::vector<std::string> lumo_ids;
    std::optional<std::vector<std::uint16_t>> ports;  // none: the whole target
    MonoTime expires_at{};
    std::chrono::system_clock::time_point expires_at_wall{};
    std::uint64_t generation = 0;
    std::shared_ptr<const LumoReplySink> sink;
};

struct LumoOutState {
    LumoOutState(std::shared_ptr<LumoOutBackend> b, std::chrono::milliseconds interval, const Clock& c)
        : backend(std::move(b)), watch_interval(interval), clock(c) {}

    const std::shared_ptr<LumoOutBackend> backend;
    const std::chrono::milliseconds watch_interval;
    const Clock& clock;

    std::mutex mutex;
    std::optional<RunningLumoOut> running;
    bool starting = false;
    std::uint64_t generation = 0;
    // Wakes a sleeping watch when its thread is asked to stop.
    std::condition_variable_any wake;

    // The request threads "lumoout" and their watches "lumoout-watch".
    ThreadSet threads;
};

struct LumoOutManager {
    std::shared_ptr<LumoOutState> state;
    std::shared_ptr<VarnetHelper> helper;
    std::shared_ptr<const BridgeCredentialsSlot> session_holder;
    std::chrono::milliseconds retry_pause{2000};
};

// The Lumo-out flag of the capability: the backend gives no refusal, or only
// "varnet_not_permitted"; false without a manager.
bool lumo_out_offered(const std::shared_ptr<LumoOutManager>& manager);

// The handler's operation: false (the request dropped) without a manager;
// otherwise the request runs on its own thread "lumoout" and the answer is true.
bool start_lumoout(const std::shared_ptr<LumoOutManager>& manager, const LumoOutRequest& request,
                   const TaskContext& task);

// One request from start to answer.
void run_lumoout_session(const LumoOutRequest& request, const std::shared_ptr<LumoOutState>& state,
                         const std::shared_ptr<const LumoReplySink>& sink);

// The body of "lumoout-watch": ends the Lumo-out of `generation` at its expiry
// or when the backend says it is gone; returns at once when `stop` is requested.
void run_lumoout_watch(const std::shared_ptr<LumoOutState>& state, std::uint64_t generation,
                       std::stop_token stop = {});

// Asks the request threads and watches to stop and joins them; a request
// waiting for its connection ends when that wait does. No request starts later.
void stop_lumoout_threads(LumoOutState& state);

// Ends the running Lumo-out, if any.
void end_lumoout(LumoOutState& state, const std::string& reason, bool tell_backend);
// Ends a record already taken out of the state (the lock is not held).
void finish_lumoout(LumoOutState& state, RunningLumoOut record, const std::string& reason, bool tell_backend);

// At most 3 tries, `retry_pause` apart, for transport errors and 5xx answers.
void fulfil_lumo_request(const LumoReplySink& sink, const std::string& request_id, const LumoReply& reply);

// The target's address inside the Varnet network, from the backend's addresses.
std::optional<std::string> target_varnet_address(const std::optional<LumoOutAddresses>& addresses);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string format_expiry(std::chrono::system_clock::time_point at);

}  // namespace telvoro::vip
