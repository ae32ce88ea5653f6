#pragma once
// An automation context over a temporary home and calls into its API as the
// router makes them.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/process_context.h"
#include "automation/api/api.h"
#include "automation/context.h"
#include "base/json.h"
#include "fakes/temp_dir.h"
#include "host/admission/device_gate.h"
#include "host/answer_body.h"

namespace telvoro::testing {

// An automation context over `home` that finds no tools and whose gate
// admits no one.
inline std::shared_ptr<AutomationContext> new_test_automation_context(const std::filesystem::path& home) {
    GateSetup gate;
    gate.checker = [](std::string_view) -> Result<GateAnswer> { return fail("no gate here"); };
    ProcessContextOptions options;
    options.home = home;
    options.search_dirs = ToolSearchDirs{};
    return new_process_context(options, std::make_shared<DeviceGate>(std::move(gate))).automation;
}

// The whole text of a body made in pieces.
inline std::string answer_text(const BodyMaker& maker) {
    std::string text;
    auto pieces = maker();
    while (pieces(text, 65536)) {
    }
    return text;
}

struct ApiFixture {
    TempDir root{"automation-api"};
    std::shared_ptr<AutomationContext> context = new_test_automation_context(root / "home");
    std::int64_t now = 1'781'000'000;  // 2026-06-09

    AutomationAnswer raw(std::string method, std::string path, std::string body, CallerAccess access,
                         QueryMap query = {}, std::string account = "user-1") {
        AutomationCall call;
        call.method = std::move(method);
        call.path = std::move(path);
        call.query = std::move(query);
        call.raw_body = std::move(body);
        call.account_id = std::move(account);
        call.access = access;
        return serve_automation_request(context, call, now);
    }

    JsonAnswer json(std::string method, std::string path, const Json& body = nullptr,
                    CallerAccess access = CallerAccess::Owner, QueryMap query = {}) {
        auto answer = raw(std::move(method), std::move(path), body.is_null() ? "" : to_wire_json(body), access,
                          std::move(query));
        EXPECT_TRUE(std::holds_alternative<JsonAnswer>(answer));
        if (!std::holds_alternative<JsonAnswer>(answer)) return JsonAnswer{0, nullptr};
        return whole(std::get<JsonAnswer>(std::move(answer)));
    }

    // The answer as its caller gets it: its steps taken, as the host takes
    // them in the caller's turn, and a body made in pieces made whole.
    static JsonAnswer whole(JsonAnswer json) {
        while (json.more) {
            auto more = std::move(json.more);
            std::optional<JsonAnswer> next;
            while (!(next = more())) {
            }
            json = std::move(*next);
        }
        if (json.pieces) json.body = Json::parse(answer_text(json.pieces));
        return json;
    }

    // Creates an automation as the owner; its id.
    std::string create(Json definition) {
        const JsonAnswer answer = json("POST", "/agent/automations", definition);
        EXPECT_EQ(answer.status, 201) << answer.body.dump();
        return answer.body.value("id", "");
    }
};

}  // namespace telvoro::testing
