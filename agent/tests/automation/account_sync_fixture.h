/*
 * Gives the account sync tests an automation context whose account and clock they control. Code
 * under test reaches the account through context->account_transport, where FakeAccount records the
 * request and answers it. Tests keep their own pointers to the same account and clock, so they can
 * change answers, move time and read the recorded calls while the context is in use.
 */
#pragma once
// An automation context over a temporary home whose account is a recorder:
// each action is answered by the test's handler for it (else {}).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "app/process_context.h"
#include "automation/context.h"
#include "automation/model/store.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/atomic_write.h"
#include "fakes/temp_dir.h"

namespace telvoro::testing {

class FakeAccount final : public AutomationTransport {
public:
    using Handler = std::function<Result<Json>(const Json& body)>;

    // The call is recorded before it is answered, so a test that waits for it in calls() may see
    // it before the caller has dealt with the answer.
    Result<Json> call_account_action(const Json& body) override {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(body);
            const auto it = handlers_.find(body.value("action", ""));
            if (it != handlers_.end()) handler = it->second;
        }
        // The handler is a copy and runs after the mutex is released, so it may itself call on()
        // or calls() without a deadlock.
        return handler ? handler(body) : Result<Json>(Json::object());
    }
    void on(const std::string& action, Handler handler) {
        std::lock_guard lock(mutex_);
        // Replaces an earlier handler for the action; calls recorded so far stay and keep
        // counting.
        handlers_[action] = std::move(handler);
    }
    void answer(const std::string& action, Json answer) {
        on(action, [answer](const Json&) -> Result<Json> { return answer; });
    }
    std::vector<Json> calls(const std::string& action) const {
        std::lock_guard lock(mutex_);
        std::vector<Json> found;
        for (const Json& call : calls_) {
            if (call.value("action", "") == action) found.push_back(call);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Json> calls_;
    std::map<std::string, Handler> handlers_;
};

struct AccountSyncFixture {
    // Declared first and so destroyed last: the directory outlives the fixture's hold on the
    // context that points into it.
    TempDir root{"account-sync"};
    std::shared_ptr<AutomationContext> context;
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    // Unix seconds; the tests see this start as 2026-06-09T10:13:20Z and in the names of files
    // moved aside.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'781'000'000);

    AccountSyncFixture() {
        context = new_test_automation_context(root / "home");
        context->account_transport = account;
        context->host->clock = clock;
    }

    // Stores a definition as the API would have left it.
    void store(const Json& definition) const {
        const std::string id = definition.at("id").get<std::string>();
        std::filesystem::create_directories(context->automations_dir / id);
        EXPECT_TRUE(write_json_file(automation_file_path(context->automations_dir, id), definition));
    }
    static Json backend(const std::string& id, std::int64_t rev, Json extra = Json::object()) {
        Json definition{{"id", id}, {"name", "Name " + id}, {"prompt", "do it"}, {"storage", "backend"}, {"rev", rev}};
        // Members of extra win over the defaults, so a test can add fields such as encrypted or
        // replace one.
        definition.update(extra);
        return definition;
    }
    std::optional<Json> stored(const std::string& id) const { return load_automation(context->automations_dir, id); }
};

}  // namespace telvoro::testing
