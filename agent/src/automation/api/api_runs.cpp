// Runs, messages and secret names of one automation.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "automation/api/api_routes.h"
#include "automation/context.h"
#include "automation/model/store.h"
#include "base/json_text.h"
#include "base/stop_flag.h"
#include "host/answer_body.h"
#include "sessions/read_log.h"
#include "automation/runs/run_files.h"
#include "automation/runs/run_ops.h"
#include "automation/runs/run_record.h"
#include "automation/model/secrets.h"
#include "base/text.h"
#include "core/log.h"

namespace telvoro {

namespace {

constexpr std::size_t kDefaultRunLimit = 20;
constexpr std::size_t kMaxRunLimit = 50;
// Names of message files held at once by a listing, and what a listing holds
// at most: the window, and one message's text and tree.
constexpr std::size_t kMessageNameWindow = 4096;
constexpr std::size_t kMessageListMemory = kMaxAutomationTreeBytes + kMaxAutomationFileBytes;
// A listing of runs holds one record's text and tree at a time.
constexpr std::size_t kRunListMemory = kMaxAutomationTreeBytes + kMaxAutomationFileBytes;
// A run's list of files: at most 500 entries of a path and a few numbers.
constexpr std::size_t kRunFilesMemory = 500 * 1024;

std::size_t run_limit(const QueryMap& query) {
    const auto it = query.find("limit");
    if (it == query.end()) return kDefaultRunLimit;
    const auto value = parse_u64_saturating(it->second);
    if (!value) return kDefaultRunLimit;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*value, 1, kMaxRunLimit));
}

// The member's text; "" when missing; none for another type.
std::optional<std::string> text_or_missing(const Json& body, std::string_view key) {
    if (!body.is_object()) return std::string();
    const auto it = body.find(key);
    if (it == body.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const std::string& run_segment(const ApiCall& call) { return call.segments.at(3); }

}  // namespace

// Message files are named by the milliseconds of the real clock, never the
// same twice in this process, so messages sent close together keep the order
// they came in.
std::int64_t message_name_ms() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t previous = last.load();
    std::int64_t next = 0;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

namespace {

}  // namespace

JsonAnswer list_runs_route(const ApiCall& call) {
    // Up to fifty records of up to 4 MiB each: written one record at a time,
    // each read when its turn comes.
    JsonAnswer answer;
    answer.memory = kRunListMemory;
    auto folders = std::make_shared<std::optional<std::vector<std::string>>>();
    answer.pieces = [runs = call.context->runs_dir, id = call.id(), limit = run_limit(call.request.query), folders,
                     stop = call.context->host->work_stop.get_token()] {
        // Found once for both makings of the body, so both list the same runs.
        if (!*folders) *folders = newest_run_folders(runs, id, limit);
        auto next = std::make_shared<std::size_t>(0);
        return json_list_pieces(
            R"({"runs":[)",
            [runs, id, folders, next, stop]() -> std::optional<std::string> {
                while (*next < (*folders)->size() && !work_ended(stop)) {
                    if (auto record = read_run_record(runs, id, (**folders)[(*next)++])) return to_wire_json(*record);
                }
                return std::nullopt;
            },
            "]}");
    };
    return answer;
}

JsonAnswer read_run_route(const ApiCall& call) {
    AutomationContext& context = *call.context;
    const std::string& run = run_segment(call);
    log_agentic_read_throttled(context.held->read_log, call.request.account, call.request.access, "automation run", run, call.now);
    // A record of up to 4 MiB and up to 500 files: read and answered in its
    // caller's memory turn.
    JsonAnswer answer;
    answer.memory = kept_json_answer_memory(run_record_path(context.runs_dir, call.id(), run)) + kRunFilesMemory;
    answer.more = [runs = context.runs_dir, id = call.id(), run]() -> std::optional<JsonAnswer> {
        auto record = read_run_record(runs, id, run);
        if (!record) return error_answer(not_found("run"));
        Json files = Json::array();
        for (Json& file : run_files_sorted(run_dir(runs, id, run))) files.push_back(std::move(file));
        (*record)["files"] = std::move(files);
        return JsonAnswer{200, std::move(*record)};
    };
    return answer;
}

JsonAnswer start_run_route(const ApiCall& call) {
    const Json& body = call.request.body;
    const auto kind_text = text_or_missing(body, "kind");
    const RunKind kind = kind_text ? parse_run_kind(*kind_text) : RunKind::Invalid;
    if (kind == RunKind::Invalid) return error_answer(bad_request("kind must be execute or train"));
    RunStartCall request{.automation_id = call.id(),
                            .kind = kind,
                            .input = std::nullopt,
                            .trigger = "manual",
                            .account = call.request.account,
                            .full_rights = call.request.access == CallerAccess::Owner};
    if (body.is_object()) {
        if (const auto input = body.find("input"); input != body.end() && input->is_string()) {
            request.input = input->get<std::string>();
        }
    }
    auto started = start_run(call.context, request);
    if (!started) return JsonAnswer{started.error().error.status, std::move(started.error().body)};
    return JsonAnswer{202, Json{{"runId", started->run_id}, {"sessionId", started->session_id}}};
}

JsonAnswer cancel_run_route(const ApiCall& call) {
    auto answer = cancel_run(call.context, call.id(), run_segment(call));
    if (!answer) return JsonAnswer{answer.error().error.status, std::move(answer.error().body)};
    return JsonAnswer{200, std::move(*answer)};
}

std::function<std::optional<std::string>()> message_items(const std::filesystem::path& automations_dir,
                                                          std::string id, std::stop_token stop,
                                                          std::function<Json(Json)> shown) {
    struct Walk {
        explicit Walk(const std::filesystem::path& dir) : reader(dir) {}
        StoreReader reader;  // the home's owner, looked up once for the walk
        std::vector<std::string> names;
        std::size_t next = 0;
        std::optional<std::string> last;
        bool ended = false;
    };
    auto walk = std::make_shared<Walk>(automations_dir);
    return [walk, dir = automations_dir, id = std::move(id), stop = std::move(stop),
            shown = std::move(shown)]() -> std::optional<std::string> {
        while (!walk->ended && !work_ended(stop)) {
            if (walk->next == walk->names.size()) {
                walk->names = automation_message_names(dir, id, walk->last, kMessageNameWindow);
                walk->next = 0;
                walk->ended = walk->names.empty();
                continue;
            }
            walk->last = walk->names[walk->next++];
            if (auto message = walk->reader.read(automation_message_path(dir, id, *walk->last))) {
                return to_wire_json(shown(std::move(*message)));
            }
        }
        return std::nullopt;
    };
}

std::size_t message_list_memory() { return kMessageListMemory; }

JsonAnswer list_messages_route(const ApiCall& call) {
    // A folder of thousands of messages is written a window of names at a
    // time, each message read when its turn comes, never all of them at once.
    JsonAnswer answer;
    answer.memory = kMessageListMemory;
    answer.pieces = [dir = call.context->automations_dir, id = call.id(),
                     stop = call.context->host->work_stop.get_token()] {
        return json_list_pieces(R"({"messages":[)", message_items(dir, id, stop, [](Json message) { return message; }),
                                "]}");
    };
    return answer;
}

JsonAnswer store_message_route(const ApiCall& call) {
    const Json& body = call.request.body;
    const std::string category = text_member(body, "category");
    if (category != "process" && category != "optimize") {
        return error_answer(bad_request("category must be process or optimize"));
    }
    const auto text = text_or_missing(body, "text");
    if (!text || trim(*text).empty() || text->size() > kMaxMessageTextBytes) {
        return error_answer(bad_request("text must be 1 to 64 KB"));
    }
    AutomationContext& context = *call.context;
    NewMessage message{.category = category,
                       .text = *text,
                       .created_at = format_utc_time(call.now),
                       .created_by = call.request.account,
                       .consumed_at = nullptr};
    auto stored = store_automation_message(context.automations_dir, context.store_lock, call.id(), message,
                                           message_name_ms());
    if (!stored) return error_answer(stored.error());
    return JsonAnswer{201, std::move(*stored)};
}

JsonAnswer secret_names_route(const ApiCall& call) {
    const SecretsMap secrets = read_automation_secrets(call.context->state_dir);
    Json names = Json::array();
    if (const auto it = secrets.find(call.id()); it != secrets.end()) {
        for (const auto& [name, value] : it->second) names.push_back(name);  // the map keeps them ascending
    }
    return JsonAnswer{200, Json{{"names", std::move(names)}}};
}

JsonAnswer put_secrets_route(const ApiCall& call) {
    AutomationContext& context = *call.context;
    auto names = put_automation_secrets(context.state_dir, context.store_lock, call.id(), call.request.body, call.now);
    if (!names) return error_answer(names.error());
    log_info("automation: {} secrets changed by {}", call.id(), caller_shown(call));
    return JsonAnswer{200, Json{{"names", std::move(*names)}}};
}

}  // namespace telvoro
