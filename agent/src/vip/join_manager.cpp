// The join task, its withdrawal, and the reading of what a join names.

#include "vip/join_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/platform.h"
#include "service/http_client.h"

namespace telvoro::vip {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWithdrawn = "cancelled: the requester withdrew this request";
constexpr std::string_view kNoNetwork = "That request did not say which network to join.";
constexpr auto kCouldNotJoin = "This machine could not join that network: {}";
constexpr std::string_view kStopping = "the agent is stopping";
// This limit covers the code lookup alone; that lookup ends before start_and_wait sets its own
// deadline, so it takes nothing from address_wait.
constexpr auto kClientDataLimit = 20s;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return.
// Callers trim first, so a hit here means whitespace inside the text.
bool has_whitespace(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Accepts versions 1 to 5 with the RFC 4122 variant, in either letter case. Index 14 holds the
// version digit and index 19 the variant digit in the 8-4-4-4-12 layout.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    const char version = text[14];
    // Setting bit 0x20 lower-cases a letter and leaves a digit alone: 'A' (0x41) becomes 'a'
    // (0x61), while '8' (0x38) already has the bit.
    const char variant = static_cast<char>(text[19] | 0x20);
    return version >= '1' && version <= '5' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Takes withdrawals_mutex itself, so a caller must not already hold it; start_and_wait repeats the
// search inline where it does.
bool is_withdrawn(JoinManager& manager, const std::string& request_id) {
    std::lock_guard lock(manager.withdrawals_mutex);
    return std::ranges::find(manager.withdrawn, request_id) != manager.withdrawn.end();
}

struct Failure {
    std::string code;
    std::string message;
};

// The worker URL that a Lumo-in code leads to, or the failure's message.
std::expected<std::string, std::string> resolve_code(const LumoRequestContext& context, const std::string& code) {
    const std::string url =
        fmt::format("{}/getPelworthClientData?mappingid={}", context.bridge_base_url, percent_encode(code));
    auto answer = http_get_blocking(kClientDataLimit, url, {});
    if (!answer) return std::unexpected(fmt::format("The bridge did not answer ({}).", answer.error().message));
    auto body = parse_json(answer->body);
    // Stays null for a status other than 200, a body that is not a JSON object, or a missing or
    // non-string workerUrl, so these share one message. Otherwise it points into body, which must
    // outlive it.
    const Json* worker = nullptr;
    if (answer->status == 200 && body && body->is_object()) {
        if (auto it = body->find("workerUrl"); it != body->end() && it->is_string()) worker = &*it;
    }
    if (worker == nullptr) return std::unexpected(std::string("That Lumo-in code does not lead anywhere."));
    const std::string& worker_url = worker->get_ref<const std::string&>();
    // A resolved URL has to pass the same scheme rule that read_join_code applies to one given
    // directly.
    if (!worker_url_scheme_accepted(worker_url)) {
        return std::unexpected(std::string("That Lumo-in code carries no connection address."));
    }
    return worker_url;
}

// The requester's user ticket, when the service gives one of the right shape.
std::optional<std::string> fetch_user_ticket(JoinManager& manager, const LumoRequestContext& context,
                                             const Wake& wake) {
    // A ticket is optional: each failure here gives none, and run_join_task then starts the helper
    // on the URL without a userticket parameter.
    if (!wake.requester_device_id) return std::nullopt;
    const std::string_view requester = trim(*wake.requester_device_id);
    if (requester.empty()) return std::nullopt;
    // The "deviceid" given here replaces this machine's own, because post_bridge_call merges the
    // caller's fields last. The ticket is thus asked for the requester.
    auto answer =
        post_bridge_call(context, "/pelworthUserTicket", Json{{"deviceid", requester_client_id(requester)}});
    if (!answer || answer->status != 200 || !answer->json.is_object()) return std::nullopt;
    auto it = answer->json.find("ticket");
    if (it == answer->json.end() || !it->is_string()) return std::nullopt;
    const std::string& ticket = it->get_ref<const std::string&>();
    if (!is_user_ticket(ticket, manager.settings.ticket_version_tag)) return std::nullopt;
    return ticket;
}

// Waits until the helper reports its address, a failure, its end or the deadline.
std::expected<std::string, Failure> wait_for_address(VarnetHelper& helper,
                                                     std::chrono::steady_clock::time_point deadline) {
    auto report = clone_varnet_helper_state(helper);
    if (!report) return std::unexpected(Failure{"start_failed", "The Varnet helper is not running."});
    std::unique_lock lock(report->mutex);
    for (;;) {
        // The order of these tests matters: an address wins over a failure or stop seen in the
        // same pass, and the deadline comes last, so an address that arrives just in time still
        // counts.
        if (report->assignment) return report->assignment->address;
        if (report->failure) {
            // The helper's failure is free text, so a missing network permission is recognised by
            // these two phrases; other failures count as the target being offline.
            const bool refused = report->failure->find("CAP_NET_ADMIN") != std::string::npos ||
                                 report->failure->find("Operation not permitted") != std::string::npos;
            return std::unexpected(Failure{refused ? "varnet_not_permitted" : "target_offline", *report->failure});
        }
        if (report->stopped) return std::unexpected(Failure{"target_offline", "The device did not answer."});
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                Failure{"target_offline", "The device did not answer in time (switched off, asleep or offline)."});
        }
        // Releases the lock while waiting. A spurious wake-up just runs the tests again, and a
        // timeout leads to one last look at the state before the deadline branch returns.
        report->changed.wait_until(lock, deadline);
    }
}

// The id is compared so that a record now held by another request survives.
void clear_joined_if_held(JoinManager& manager, const std::string& request_id) {
    std::lock_guard lock(manager.joined_mutex);
    if (manager.joined && manager.joined->request_id == request_id) manager.joined.reset();
}

JoinResult failed(std::string_view message) { return std::unexpected(std::string(message)); }

// Steps from the helper's start to the joined record.
JoinResult start_and_wait(JoinManager& manager, const Wake& wake, const std::string& network_key,
                          const std::string& channel_url) {
    const std::string& id = wake.request_id;
    // The manager has one helper, so a new join gives up the network held before. The old record
    // goes too, or it would name a network whose helper has been stopped.
    stop_varnet_helper(*manager.helper);
    {
        std::lock_guard lock(manager.joined_mutex);
        manager.joined.reset();
    }
    // Taken before the helper starts, so a slow start uses up part of address_wait.
    const auto deadline = std::chrono::steady_clock::now() + manager.settings.address_wait;
    {
        std::lock_guard lock(manager.withdrawals_mutex);
        // From here a withdrawal of this id stops the helper even though no joined record exists
        // yet.
        manager.starting = id;
    }
    std::expected<std::string, Failure> outcome;
    // Withdrawal and stop are checked again once the helper has started: either may have arrived
    // after the checks in run_join_task, when its own stop call had no new helper to end. Without
    // this, the join would wait for an address nobody wants.
    if (auto started = start_varnet_helper(manager.helper, channel_url); !started) {
        outcome = std::unexpected(Failure{started.error().code, started.error().message});
    } else if (is_withdrawn(manager, id)) {
        outcome = std::unexpected(Failure{"start_failed", std::string(kWithdrawn)});
    } else if (manager.stopping.load()) {
        outcome = std::unexpected(Failure{"start_failed", std::string(kStopping)});
    } else {
        outcome = wait_for_address(*manager.helper, deadline);
    }
    // A join the agent's stop ended says so, not that the device fell silent.
    if (!outcome && manager.stopping.load()) outcome = std::unexpected(Failure{"start_failed", std::string(kStopping)});
    bool withdrawn = false;
    {
        // Under the withdrawals' lock, so that a withdrawal sees either this
        // join starting or the record it holds.
        std::lock_guard lock(manager.withdrawals_mutex);
        manager.starting.reset();
        // Catches a withdrawal that came during the wait. It wins even when an address has been
        // reported, and then no record is written.
        withdrawn = std::ranges::find(manager.withdrawn, id) != manager.withdrawn.end();
        if (!withdrawn && outcome) {
            // Lock order is withdrawals_mutex, then joined_mutex, as in on_join_withdrawn; taking
            // them the other way round anywhere could deadlock.
            std::lock_guard joined_lock(manager.joined_mutex);
            manager.joined = JoinedNetwork{network_key, *outcome, id};
        }
    }
    if (withdrawn) {
        // Stopping happens after both locks are released. It is needed even after
        // on_join_withdrawn made its own stop call, since that may have run before this helper
        // started.
        stop_varnet_helper(*manager.helper);
        clear_joined_if_held(manager, id);
        log_info("join {}: withdrawn by the requester - nothing left running", replace_control_chars(id));
        return failed(kWithdrawn);
    }
    if (!outcome) {
        // After a timeout the helper may still be running, so it is stopped before the failure is
        // returned.
        stop_varnet_helper(*manager.helper);
        return failed(fmt::format(kCouldNotJoin, outcome.error().message));
    }
    log_info("join {}: joined the requester's network as {}", replace_control_chars(id),
             replace_control_chars(*outcome));
    return std::optional<std::string>(*outcome);
}

// Why this machine cannot join now (no helper, no usable tun device), or none.
std::optional<std::string> cannot_join_here(JoinManager& manager, const std::string& id) {
    // An unset variable is passed as none, while one set to an empty string is passed on as an
    // empty path.
    const char* override_env = std::getenv("TEL_VIP_HELPER_BIN");
    auto helper = locate_varnet_helper(override_env ? std::optional<std::string>(override_env) : std::nullopt,
                                       manager.helper->options.state_dir, manager.helper->options.verify);
    // The detailed reason goes to the log; the requester gets a fixed sentence. A tun problem
    // below is reported to both.
    if (!helper) {
        log_error("{}: no Varnet helper is started: {}", manager.helper->options.label, helper.error());
        return fmt::format(kCouldNotJoin, "The Varnet helper is not installed.");
    }
    if (auto problem = tun_device_problem(manager.settings.tun_device)) {
        std::string message = fmt::format(kCouldNotJoin, *problem);
        log_warn("join {}: {}", replace_control_chars(id), message);
        return message;
    }
    return std::nullopt;
}

}  // namespace

bool is_linux_build() { return platform::system_name() == "linux"; }

std::optional<std::string> tun_device_problem(const std::string& path) {
    // Opening is the test itself, and the descriptor is closed on return. O_NONBLOCK and O_NOCTTY
    // matter when the path leads to something other than a tun device: the open should not wait on
    // it or adopt it as the controlling terminal.
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    std::string why;
    struct stat info {};
    if (!fd) {
        // errno has to be read before another call can overwrite it.
        why = Error::from_errno(errno).message;
    } else if (::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        why = "not a character device";
    } else {
        return std::nullopt;
    }
    return fmt::format("the tun device {} is not usable ({})", path, why);
}

std::optional<JoinCode> read_join_code(const std::optional<std::string>& code) {
    if (!code) return std::nullopt;
    const std::string_view text = trim(*code);
    if (text.empty()) return std::nullopt;
    if ((text.starts_with("wss://") || text.starts_with("ws://")) && !has_whitespace(text)) {
        // An insecure worker URL would carry the requester's ticket in the clear.
        if (!worker_url_scheme_accepted(text)) return std::nullopt;
        return JoinCode{std::string(text), JoinCode::Kind::WorkerUrl};
    }
    // Codes are normalised to 16 upper-case letters and digits with dashes dropped wherever they
    // stand: "abcd-efgh-ijkl-mn12" becomes "ABCDEFGHIJKLMN12".
    std::array<char, 16> letters{};
    std::size_t count = 0;
    for (char c : text) {
        if (c == '-') continue;
        // The count test comes before the write, so a 17th character is refused instead of running
        // past the array.
        if (!is_ascii_alnum(c) || count == letters.size()) return std::nullopt;
        letters[count++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (count != letters.size()) return std::nullopt;
    return JoinCode{std::string(letters.data(), letters.size()), JoinCode::Kind::LumoInCode};
}

std::string requester_client_id(std::string_view requester_device_id) {
    const std::string_view id = trim(requester_device_id);
    // A UUID keeps its letter case; only surrounding whitespace is removed.
    if (is_uuid(id)) return std::string(id);
    // The URL namespace of RFC 4122.
    static constexpr std::array<std::uint8_t, 16> kUrlNamespace{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    // The hash input is the 16 raw namespace bytes followed directly by the name. Changing either
    // gives existing requesters a different client id.
    std::string input(reinterpret_cast<const char*>(kUrlNamespace.data()), kUrlNamespace.size());
    input += fmt::format("telvoro-install:{}", id);
    const Sha1Digest digest = sha1(input);
    std::array<std::uint8_t, 16> bytes{};
    // SHA-1 yields 20 bytes; a UUID uses the first 16.
    std::copy_n(digest.begin(), 16, bytes.begin());
    // These two lines stamp version 5 and the RFC variant: 0xA7 becomes 0x57 in byte 6, and 0xFF
    // becomes 0xBF in byte 8. The result therefore passes is_uuid, and feeding it in again returns
    // it unchanged.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = hex_lower(std::span<const std::uint8_t>(bytes));
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

// The shape is four parts joined by dots: the version tag, a decimal number, a 36-character id of
// hex digits and dashes, and a secret of at least 20 letters, digits, '_' or '-'. Nothing here
// asks the service whether the ticket is valid.
bool is_user_ticket(std::string_view ticket, std::string_view version_tag) {
    const auto parts = split(ticket, '.');
    if (parts.size() != 4) return false;
    // The configured tag must itself be a lower-case letter and a digit; an empty or longer
    // setting makes every ticket fail.
    const bool tag_ok = version_tag.size() == 2 && version_tag[0] >= 'a' && version_tag[0] <= 'z' &&
                        version_tag[1] >= '0' && version_tag[1] <= '9' && parts[0] == version_tag;
    const bool number_ok =
        !parts[1].empty() && std::ranges::all_of(parts[1], [](char c) { return c >= '0' && c <= '9'; });
    const bool id_ok =
        parts[2].size() == 36 && std::ranges::all_of(parts[2], [](char c) { return is_hex(c) || c == '-'; });
    const bool secret_ok = parts[3].size() >= 20 && std::ranges::all_of(parts[3], [](char c) {
                               return is_ascii_alnum(c) || c == '_' || c == '-';
                           });
    return tag_ok && number_ok && id_ok && secret_ok;
}

JoinResult run_join_task(JoinManager& manager, const Wake& wake, const BridgeContext& bridge,
                         const BridgeSession& session) {
    // Held until the join ends. Withdrawal and stop do not take this lock, which is what lets them
    // interrupt a join in progress.
    std::lock_guard join_lock(manager.join_mutex);
    const std::string& id = wake.request_id;
    // Checked after the lock is gained, because the request may have been withdrawn while it
    // queued behind another join.
    if (is_withdrawn(manager, id)) {
        log_info("join {}: withdrawn by the requester before it started", replace_control_chars(id));
        return failed(kWithdrawn);
    }
    if (manager.stopping.load()) return failed(fmt::format(kCouldNotJoin, kStopping));
    // wake.code wins whenever it is set, even if it is blank; access_code is read only when code
    // is absent.
    const auto code = read_join_code(wake.code ? wake.code : wake.access_code);
    if (!code) return failed(kNoNetwork);

    if (!manager.settings.linux_host) {
        constexpr std::string_view message =
            "This device cannot join a network: the Telvoro agent lumos a device in on Linux only.";
        log_warn("join {}: {}", replace_control_chars(id), message);
        return failed(message);
    }
    // Without the helper or a usable tun device no join can stand: refused
    // before the service is asked anything.
    if (auto refused = cannot_join_here(manager, id)) return failed(*refused);

    auto context = new_request_context(bridge, session, manager.session_holder);
    // The helper gets the same context this join uses for its own bridge calls, and gets it before
    // it can be started below.
    set_request_context(*manager.helper, context);

    std::string worker_url = code->value;
    if (code->kind == JoinCode::Kind::LumoInCode) {
        auto resolved = resolve_code(*context, code->value);
        if (!resolved) return failed(fmt::format("The code for that network could not be resolved ({}).", resolved.error()));
        worker_url = std::move(*resolved);
    }
    const std::string signal_url = build_signal_url(context->bridge_base_url, worker_url, manager.settings.worker_suffixes);
    // The key is built before an access code or ticket is added, so two requests for the same
    // signal URL compare equal whatever credentials they bring.
    const std::string network_key = "channel:" + signal_url;

    {
        std::lock_guard lock(manager.joined_mutex);
        // A record alone is not enough: if its helper has died, the join goes on and starts a new
        // one.
        if (manager.joined && manager.joined->network_key == network_key && is_varnet_helper_running(*manager.helper)) {
            log_info("join {}: already joined that network as {}", replace_control_chars(id),
                     replace_control_chars(manager.joined->address));
            // The standing network now belongs to the newer request. Withdrawing that one ends it,
            // while withdrawing the older id no longer does.
            manager.joined->request_id = id;
            return std::optional<std::string>(manager.joined->address);
        }
    }

    std::string channel_url = signal_url;
    // A code join identifies itself by the code, and by the client id if one is set; a worker-URL
    // join uses the requester's ticket instead.
    if (code->kind == JoinCode::Kind::LumoInCode) {
        channel_url = set_url_query_param(channel_url, "accessCode", code->value);
        channel_url = set_url_query_param(channel_url, "clientPlatform", "linux");
        const std::string client_id(trim(manager.helper->options.client_id));
        if (!client_id.empty()) channel_url = set_url_query_param(channel_url, "clientId", client_id);
    } else if (auto ticket = fetch_user_ticket(manager, *context, wake)) {
        channel_url = set_url_query_param(channel_url, "userticket", *ticket);
    }
    return start_and_wait(manager, wake, network_key, channel_url);
}

bool on_join_withdrawn(const std::shared_ptr<JoinManager>& manager, const std::string& request_id) {
    if (!manager) return false;
    {
        // The id is remembered even when no join of it is known, so a withdrawal that overtakes
        // its join still refuses it in run_join_task. A repeated id is stored once, and a 33rd
        // distinct id pushes out the oldest.
        std::lock_guard lock(manager->withdrawals_mutex);
        if (std::ranges::find(manager->withdrawn, request_id) == manager->withdrawn.end()) {
            if (manager->withdrawn.size() >= kMaxWithdrawals) manager->withdrawn.pop_front();
            manager->withdrawn.push_back(request_id);
        }
        // No record exists in this phase. Stopping the helper below ends the wait in
        // start_and_wait, which then finds the id among the withdrawn ones.
        if (manager->starting == request_id) {
            log_info("join {}: withdrawn by the requester while joining - stopping", replace_control_chars(request_id));
        } else {
            std::lock_guard joined_lock(manager->joined_mutex);
            // With no network held, or one held by another request, nothing is stopped.
            if (!manager->joined || manager->joined->request_id != request_id) return false;
            manager->joined.reset();
            log_info("join {}: withdrawn by the requester - leaving that network", replace_control_chars(request_id));
        }
    }
    // Both locks are released by now, so the join being ended can take withdrawals_mutex and
    // finish.
    stop_varnet_helper(*manager->helper);
    return true;
}

void stop_join_manager(JoinManager& manager) {
    // Set before the helper is stopped: a join that starts its helper after the stop call below
    // still sees the flag and ends.
    manager.stopping.store(true);
    {
        std::lock_guard lock(manager.joined_mutex);
        manager.joined.reset();
    }
    // A join waiting for its address sees the helper stop and ends at once.
    stop_varnet_helper(*manager.helper);
}

std::optional<WakeAnswer> start_join_wake(const std::shared_ptr<JoinManager>& manager, const Wake& wake,
                                          const TaskContext& task) {
    if (!manager) return std::nullopt;
    return run_join_task(*manager, wake, task.context, task.session);
}

}  // namespace telvoro::vip
