// Starting Lumo-out requests, ending the running one, its watch, and the
// fulfil calls that carry every answer to the service.

#include "vip/lumoout_manager.h"

#include <arpa/inet.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "vip/lumolink_worker.h"

namespace telvoro::vip {

namespace {

constexpr int kFulfilTries = 3;
constexpr std::size_t kMaxReplyErrorChars = 300;

Json reply_body(const std::string& request_id, const LumoReply& reply) {
    Json fields = Json::object();
    fields["requestId"] = request_id;
    fields["state"] = reply.state;
    if (reply.reason) fields["reason"] = *reply.reason;
    if (reply.error) {
        // Control characters are removed before the cut, so they do not use up any of the 300
        // characters.
        const std::string clean = remove_control_chars(*reply.error);
        fields["error"] = first_utf8_chars(clean, kMaxReplyErrorChars);
    }
    if (reply.result) fields["result"] = *reply.result;
    return fields;
}

}  // namespace

// Blocks the calling thread for up to three calls and the two pauses between them, so it must not
// be called with the state's mutex held. The caller does not learn whether the answer arrived;
// failures are only logged.
void fulfil_lumo_request(const LumoReplySink& sink, const std::string& request_id, const LumoReply& reply) {
    if (!sink.context) return;
    const Json fields = reply_body(request_id, reply);
    for (int attempt = 1; attempt <= kFulfilTries; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(sink.retry_pause);
        auto answer = post_bridge_call(*sink.context, "/fulfilPelworthWake", fields);
        if (!answer) {
            log_warn("lumoOut {}: fulfil {} failed: {} (try {})", replace_control_chars(request_id), reply.state,
                     replace_control_chars(answer.error().message), attempt);
            continue;
        }
        // Failed calls and 5xx answers are tried again. Any other status is final, since repeating
        // the same body would hardly change it, and is logged below when it is not 200.
        if (answer->status >= 500) {
            log_warn("lumoOut {}: fulfil {} answered HTTP {} (try {})", replace_control_chars(request_id), reply.state,
                     answer->status, attempt);
            continue;
        }
        if (answer->status != 200) {
            log_warn("lumoOut {}: fulfil {} answered HTTP {} {}", replace_control_chars(request_id), reply.state,
                     answer->status, replace_control_chars(first_utf8_chars(answer->body, 200)));
        }
        return;
    }
}

// Expects a record that has already been taken out of state.running, and runs without the mutex.
// The backend is disconnected before the service hears "ended", so the report does not run ahead
// of the disconnect call.
void finish_lumoout(LumoOutState& state, RunningLumoOut record, const std::string& reason, bool tell_backend) {
    if (tell_backend) state.backend->disconnect();
    log_info("MCP Lumo out to {} ended ({})", replace_control_chars(record.display), reason);
    LumoReply reply{.state = "ended", .reason = reason, .error = std::nullopt, .result = std::nullopt};
    if (!record.lumo_ids.empty()) reply.result = Json{{"lumo_id", record.lumo_ids.front()}};
    if (record.sink) fulfil_lumo_request(*record.sink, record.request_id, reply);
}

void end_lumoout(LumoOutState& state, const std::string& reason, bool tell_backend) {
    std::optional<RunningLumoOut> record;
    {
        std::lock_guard lock(state.mutex);
        // Taking the record out under the mutex decides who ends it. If the watch gets there
        // first, this finds nothing and returns, so a connection is not reported as ended twice.
        record = std::exchange(state.running, std::nullopt);
    }
    // Disconnecting and the fulfil calls happen without the lock: they may take
    // seconds, and a stop must not wait behind them.
    if (record) finish_lumoout(state, std::move(*record), reason, tell_backend);
}

// Watches one connection, identified by its generation. As soon as the running record is missing
// or has another number, this watch returns and leaves the newer connection alone.
void run_lumoout_watch(const std::shared_ptr<LumoOutState>& state, std::uint64_t generation, std::stop_token stop) {
    for (;;) {
        bool expired = false;
        bool check_up = false;
        {
            std::unique_lock lock(state->mutex);
            // The predicate is always false, so a notification alone does not end the wait; only
            // the interval or a stop request does. The wait releases the mutex meanwhile.
            if (state->wake.wait_for(lock, stop, state->watch_interval, [] { return false; }) ||
                stop.stop_requested()) {
                return;
            }
            if (!state->running || state->running->generation != generation) return;
            expired = state->clock.now() >= state->running->expires_at;
            // While `starting` is set the backend is not asked whether it is up, but the expiry
            // still applies.
            check_up = !expired && !state->starting;
        }
        // The backend is asked without the mutex, as the answer may take time. That is why the
        // generation is checked again before the record is taken.
        const bool gone = check_up && !state->backend->is_up();
        if (!expired && !gone) continue;
        std::optional<RunningLumoOut> record;
        {
            std::lock_guard lock(state->mutex);
            // A stop or a new connection may have come in between.
            if (!state->running || state->running->generation != generation) return;
            record = std::exchange(state->running, std::nullopt);
        }
        // An expired connection may still be up and has to be disconnected; one that is already
        // gone needs no disconnect. Expiry wins when both could apply, because is_up is not asked
        // then.
        finish_lumoout(*state, std::move(*record), expired ? "ttl" : "stopped", expired);
        return;
    }
}

bool lumo_out_offered(const std::shared_ptr<LumoOutManager>& manager) {
    if (!manager || !manager->state) return false;
    const auto refusal = manager->state->backend->check_available();
    // A refusal for lack of permission still counts as offered; other refusals do not.
    return !refusal || refusal->code == "varnet_not_permitted";
}

bool start_lumoout(const std::shared_ptr<LumoOutManager>& manager, const LumoOutRequest& request,
                   const TaskContext& task) {
    if (!manager) return false;
    auto context = new_request_context(task.context, task.session, manager->session_holder);
    if (manager->helper) set_request_context(*manager->helper, context);
    auto sink = std::make_shared<const LumoReplySink>(LumoReplySink{context, manager->retry_pause});
    // The thread gets copies of the request and of the shared pointers to state and sink, not the
    // manager, so it does not depend on the manager's lifetime.
    auto started = manager->state->threads.spawn("lumoout", [request, state = manager->state, sink] {
        run_lumoout_session(request, state, sink);
    });
    if (!started) {
        log_warn("lumoOut {}: could not start a thread: {}", replace_control_chars(request.request_id()),
                 started.error().message);
    }
    return true;
}

void stop_lumoout_threads(LumoOutState& state) { state.threads.stop_and_join(); }

namespace {

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    // Host byte order lets the masks and shifts below work on the value as a plain number.
    return ntohl(address.s_addr);
}

struct Prefix {
    std::uint32_t network = 0;
    int length = 0;
};

std::optional<Prefix> parse_prefix(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto address = parse_ipv4(text.substr(0, slash));
    auto length = parse_u64_saturating(std::string_view(text).substr(slash + 1));
    // Lengths from 1 to 32 are accepted, so a /0 entry is ignored. Host bits in the address are
    // kept, and users of Prefix have to mask them off.
    if (!address || !length || *length < 1 || *length > 32) return std::nullopt;
    return Prefix{*address, static_cast<int>(*length)};
}

// Shifting a 32-bit value by 32 is undefined in C++, hence the separate case. For 24 the shift
// leaves 0x000000FF, and its complement is 0xFFFFFF00.
std::uint32_t mask_of(int length) { return length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> length); }

std::string format_ipv4(std::uint32_t value) {
    return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 255, (value >> 8) & 255, value & 255);
}

}  // namespace

std::optional<std::string> target_varnet_address(const std::optional<LumoOutAddresses>& addresses) {
    if (!addresses || !addresses->target_address) return std::nullopt;
    const std::string& target = *addresses->target_address;
    // An exact entry for a single address goes before the prefix entries. A value with a slash is
    // a network and cannot be returned as an address.
    if (auto it = addresses->remap.find(target); it != addresses->remap.end() && it->second.find('/') == std::string::npos) {
        return it->second;
    }
    if (auto ip = parse_ipv4(target)) {
        for (const auto& [key, value] : addresses->remap) {
            auto from = parse_prefix(key);
            auto to = parse_prefix(value);
            // Both sides need the same length, otherwise the host bits could not be carried over
            // one to one. Entries that do not parse are skipped, and the first match is used.
            if (!from || !to || from->length != to->length) continue;
            const std::uint32_t mask = mask_of(from->length);
            if ((*ip & mask) != (from->network & mask)) continue;
            // Network bits come from the mapped side and host bits from the target: under /24 a
            // target ending in .9 gets the first three octets of the new network and keeps .9.
            return format_ipv4((to->network & mask) | (*ip & ~mask));
        }
    }
    // A target that is no IPv4 address, or that no entry covers, is returned unchanged.
    return target;
}

std::string format_expiry(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
    // Division truncates towards zero, so times before 1970 need one second less when a remainder
    // is left. For -1 ms this gives second -1 and a rest of 999, which prints as 23:59:59.999 on
    // the last day of 1969.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
    const int rest = static_cast<int>(((millis % 1000) + 1000) % 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
}

}  // namespace telvoro::vip
