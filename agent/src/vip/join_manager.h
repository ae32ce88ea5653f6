#pragma once
// Join: the service asks this machine to enter a requester's Varnet network,
// named by a Lumo-in code or a worker URL. The code is resolved to the
// network's worker, the Varnet client helper is started on its channel, and
// the join stands once the helper reports the address it was given. A
// withdrawal by the requester stops a join that is starting or standing.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deployment.h"
#include "service/event_handler.h"
#include "service/protocol.h"
#include "vip/lumo_request_context.h"
#include "vip/varnet_client.h"

namespace telvoro::vip {

struct JoinedNetwork {
    std::string network_key;  // "channel:" and the signal URL
    std::string address;      // this machine's address in that network
    std::string request_id;   // the join that holds it
};

// Whether this build runs on Linux.
bool is_linux_build();

struct JoinSettings {
    std::vector<std::string> worker_suffixes = default_worker_domain_suffixes();
    std::string ticket_version_tag{deployment::kUserTicketVersionTag};  // first part of the service's user tickets
    std::chrono::milliseconds address_wait{75'000};
    bool linux_host = is_linux_build();  // joining needs the Linux tun device
    std::string tun_device = "/dev/net/tun";
};

// None when the tun device can be opened for reading and writing (a character
// device); else why not.
std::optional<std::string> tun_device_problem(const std::string& path);

// Most withdrawn request ids remembered.
inline constexpr std::size_t kMaxWithdrawals = 32;

struct JoinManager {
    JoinManager(std::shared_ptr<VarnetHelper> h, std::shared_ptr<const BridgeCredentialsSlot> holder,
                JoinSettings s = {})
        : helper(std::move(h)), session_holder(std::move(holder)), settings(std::move(s)) {}

    const std::shared_ptr<VarnetHelper> helper;  // label "join"
    const std::shared_ptr<const BridgeCredentialsSlot> session_holder;
    const JoinSettings settings;

    std::mutex joined_mutex;
    std::optional<JoinedNetwork> joined;

    std::mutex join_mutex;  // held for a whole join: joins run one at a time

    std::mutex withdrawals_mutex;
    std::deque<std::string> withdrawn;
    std::optional<std::string> starting;

    // Set once when the agent stops: no join starts or stands after it.
    std::atomic<bool> stopping{false};
};

// The join's result: the address on success, else the failure's message.
using JoinResult = WakeAnswer;

// The handler's operation: the join task; none without a manager.
std::optional<WakeAnswer> start_join_wake(const std::shared_ptr<JoinManager>& manager, const Wake& wake,
                                          const TaskContext& task);

// True when it stopped a starting or standing join of that request.
bool on_join_withdrawn(const std::shared_ptr<JoinManager>& manager, const std::string& request_id);

JoinResult run_join_task(JoinManager& manager, const Wake& wake, const BridgeContext& bridge,
                         const BridgeSession& session);

// At the agent's stop: refuses joins from now on, ends one that is starting
// and leaves the joined network.
void stop_join_manager(JoinManager& manager);

// What a join's code names.
struct JoinCode {
    enum class Kind { LumoInCode, WorkerUrl };
    std::string value;  // the 16-character code, or the worker URL
    Kind kind = Kind::LumoInCode;
};
// None when the code names no network (or an insecure worker URL not allowed).
std::optional<JoinCode> read_join_code(const std::optional<std::string>& code);

// The requester's client id: a UUID as it is, else the version-5 UUID of
// "telvoro-install:{id}" in the URL namespace.
std::string requester_client_id(std::string_view requester_device_id);

// Whether a user ticket has the service's shape.
bool is_user_ticket(std::string_view ticket, std::string_view version_tag);

}  // namespace telvoro::vip
