/*
 * Answers bridge requests from per-path scripts and hands out link processes that exist only in
 * memory, so code using either interface runs without a network or real children. A test sets its
 * scripts before the code posts and reads the logged calls afterwards. Each pretend process is
 * shared between the child given to the code and the launcher's list, so the test sets exit codes
 * and path readings on the same object the code polls. The requester guards its scripts and log
 * with a mutex; the launcher has no lock.
 */
#pragma once
// Stand-ins for Lumo Link tests: a bridge requester with scripted answers and
// a launcher of pretend link processes.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "vip/lumolink_worker.h"

namespace telvoro::testing {

class ScriptedRequester final : public LumoLinkRequester {
public:
    using Script = std::function<Result<LumoLinkAnswer>(const Json& body)>;

    Result<LumoLinkAnswer> post_json(std::string_view path, const nlohmann::json& body) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::string(path) + " " + to_wire_json(body));
            const auto found = scripts_.find(std::string(path));
            if (found != scripts_.end()) script = found->second;
        }
        // Runs on a copy taken under the lock, after the lock is released: the mutex is not
        // recursive, so a script that calls on() or calls() would otherwise deadlock.
        if (script) return script(body);
        return LumoLinkAnswer{200, "{}"};
    }
    [[nodiscard]] std::string bridge_url() const override { return bridge_; }
    Result<std::string> signal_domain(std::string_view owner, std::string_view device_id) override {
        return std::string(owner) + "." + std::string(device_id) + ".example";
    }

    void on(const std::string& path, Script script) {
        std::lock_guard lock(mutex_);
        scripts_[path] = std::move(script);
    }
    void answer(const std::string& path, std::uint16_t status, std::string body) {
        on(path, [status, body](const Json&) { return Result<LumoLinkAnswer>(LumoLinkAnswer{status, body}); });
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Calls to one path, bodies only.
    std::vector<std::string> calls_to(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& call : calls()) {
            // The space after the path keeps a request to /ab out of the calls to /a.
            if (call.starts_with(path + " ")) out.push_back(call.substr(path.size() + 1));
        }
        return out;
    }
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // bridge_url() reads this without the mutex, so set it before other threads use the requester.
    std::string bridge_ = "https://bridge.example:8443/base?x=1";

private:
    std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<std::string> calls_;
};

// A ticket answer that passes every check.
inline std::string good_ticket(const std::string& ticket = "l1.abc") {
    return R"({"ticket":")" + ticket + R"(","owner":"Owner1","deviceid":"DEV-9","client_id":"cid"})";
}

// A pretend process the test drives by hand.
struct PretendProcess {
    std::uint32_t pid = 0;
    std::optional<std::int32_t> exit_code;
    PathReading next{0, kPathNothingNew};
    bool stopped = false;
    LinkSpec order;
};

class PretendLauncher final : public LinkLauncher {
public:
    Result<std::unique_ptr<LinkChild>> start_link(const LinkSpec& order) override {
        if (refuse) return fail("cannot start");
        auto process = std::make_shared<PretendProcess>();
        // Counted before the push, so pids run 100, 101, 102 in the order of started; a refused
        // start takes no number.
        process->pid = 100 + static_cast<std::uint32_t>(started.size());
        process->order = order;
        started.push_back(process);
        return std::unique_ptr<LinkChild>(new Child(process));
    }

    std::vector<std::shared_ptr<PretendProcess>> started;
    bool refuse = false;

private:
    struct Child final : LinkChild {
        explicit Child(std::shared_ptr<PretendProcess> p) : process(std::move(p)) {}
        [[nodiscard]] std::uint32_t pid() const override { return process->pid; }
        std::optional<std::int32_t> poll_exit() override { return process->exit_code; }
        PathReading read_path() override {
            const PathReading reading = process->next;
            // Only the code is reset, so a reading counts as new once; the test sets next again
            // for another.
            process->next.code = kPathNothingNew;
            return reading;
        }
        // Sets the flag alone: poll_exit() stays empty until the test fills exit_code.
        void stop() override { process->stopped = true; }
        std::shared_ptr<PretendProcess> process;
    };
};

}  // namespace telvoro::testing
