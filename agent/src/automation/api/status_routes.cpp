/*
 * Answers the requests under the automation segment: a status page put together from the tool
 * probes, the framework folder and the sync state, the log of a framework job, the v1 project list
 * and import, and the start of install, update and uninstall jobs. Those jobs pass one gate in
 * framework_action, which checks the caller, the running work and the prerequisites before add_job
 * appends a job and a thread takes it over. The answer is 202 with the job id while the thread
 * still works, and a client follows the log by that id. Job records are shared between threads and
 * are read and changed under their own locks.
 */
#include "automation/api/status_routes.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/api/api_routes.h"
#include "automation/context.h"
#include "automation/runs/run_launch.h"
#include "automation/runs/scheduler.h"
#include "automation/sync/sync_state.h"
#include "automation/v1/v1_import.h"
#include "automation/v1/v1_projects.h"
#include "base/crypto.h"
#include "base/thread_set.h"
#include "base/text.h"
#include "core/log.h"
#include "core/options.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The order in which the status page names a default tool.
constexpr std::array<AiCli, 3> kDefaultOrder = {AiCli::Claude, AiCli::Gemini, AiCli::Codex};

// Running jobs and queued runs share this one code, so a client can tell them apart only by the
// message.
JsonAnswer busy(std::string_view message) { return error_answer(ApiError{409, "AUTOMATION-BUSY", std::string(message)}); }

JsonAnswer job_busy() { return busy("another framework job runs on this device"); }

// Only the JSON value true counts: 1, the text "true", null, a missing key or a body that is no
// object read as false, so purge and installNode must be asked for outright.
bool body_flag(const Json& body, std::string_view key) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && *it == Json(true);
}

// Without a toolchain the whole answer is the install offer, the same object that node_missing
// puts into its refusal.
Json node_json(const AutomationContext& context, const ToolSearchDirs& dirs) {
    const auto bin = find_node_toolchain(context.host->home_dir, dirs);
    if (!bin) return node_install_offer(context.host->home_dir);
    const bool own = is_own_node_install(context.host->home_dir, *bin);
    return Json{{"found", true}, {"source", own ? "telvoro" : "user"}, {"path", bin->string()}};
}

Json framework_json(const std::shared_ptr<AutomationContext>& context, const ToolSearchDirs& dirs) {
    const auto version = read_framework_version(*context);
    Json shown_version = nullptr;
    Json parts = Json::array();
    // A version record without a usable version or component list still counts as installed; the
    // page then shows null and an empty array for them.
    if (version) {
        if (const auto it = version->find("version"); it != version->end() && !it->is_null()) shown_version = *it;
        if (const auto it = version->find("components"); it != version->end() && it->is_array()) parts = *it;
    }
    return Json{{"installed", version.has_value()},
                {"version", std::move(shown_version)},
                {"installing", framework_job_running(context)},
                {"components", std::move(parts)},
                {"scheduler", scheduler_enabled(context->state_dir)},
                {"folder", context->framework_dir.string()},
                {"node", node_json(*context, dirs)}};
}

Json backend_json(const AutomationContext& context) {
    const SyncState sync = read_sync_state(context.sync_state_file);
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    // Here connected means that the context has an account transport; no call is made to try it.
    // Pending adds dirty entries and tombstones, so 3 and 1 show as 4, while waiting reports are
    // counted apart.
    return Json{{"connected", context.account_transport != nullptr},
                {"cursor", sync.cursor},
                {"lastSyncAt", text_or_null(sync.last_sync_at)},
                {"lastError", text_or_null(sync.last_error)},
                {"pending", sync.dirty.size() + sync.tombstones.size()},
                {"reportsPending", sync.reports.size()}};
}

JsonAnswer status_route(const ApiCall& call) {
    AutomationContext& context = *call.context;
    const auto refresh_it = call.request.query.find("refresh");
    // Just the exact texts 1 and true ask for fresh probes; TRUE or yes leave refresh off.
    const bool refresh =
        refresh_it != call.request.query.end() && (refresh_it->second == "1" || refresh_it->second == "true");
    const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context.host);
    const auto probed = probe_all_ai_clis(context.held->readiness, context.host->home_dir, dirs, refresh);
    Json ready = Json::object();
    Json default_cli = nullptr;
    // The outer loop follows kDefaultOrder, not the order of the probes, so the first ready tool
    // in that order becomes the default: with Claude not ready and the other two ready it is
    // Gemini. It stays null when none is ready.
    for (AiCli tool : kDefaultOrder) {
        for (const auto& [which, readiness] : probed) {
            if (which != tool) continue;
            ready[std::string(ai_cli_name(tool))] = readiness_json(readiness);
            if (readiness.ready && default_cli.is_null()) default_cli = std::string(ai_cli_name(tool));
        }
    }
    return JsonAnswer{200, Json{{"framework", framework_json(call.context, dirs)},
                                {"ready", std::move(ready)},
                                {"defaultCli", std::move(default_cli)},
                                {"agentVersion", kAgentVersion},
                                {"backend", backend_json(context)}}};
}

JsonAnswer job_log_route(const ApiCall& call) {
    const QueryMap& query = call.request.query;
    const auto job_it = query.find("job");
    // A missing job parameter and an unknown id end in the same not-found answer.
    const FrameworkJobRef job =
        job_it == query.end() ? nullptr : find_framework_job(call.context, job_it->second);
    if (!job) return error_answer(not_found("job"));
    const auto since_it = query.find("since");
    // A since that is missing or cannot be parsed counts as 0 instead of failing the request.
    const std::uint64_t since =
        since_it == query.end() ? 0 : parse_u64_saturating(since_it->second).value_or(0);
    return JsonAnswer{200, read_job_log(*job, since)};
}

// The lock covers only this look, so a run may be queued right after the answer is given.
bool runs_queued(AutomationContext& context) {
    std::lock_guard lock(context.queue.mutex);
    return !context.queue.entries.empty();
}

// One ready entry in the cache settles it without probing; only when the cache names none are the
// tools probed, without forcing a refresh.
bool any_tool_ready(AutomationContext& context, const ToolSearchDirs& dirs) {
    for (AiCli tool : kAiClis) {
        const auto cached = cached_readiness(context.held->readiness, tool);
        if (cached && cached->ready) return true;
    }
    for (const auto& [tool, readiness] : probe_all_ai_clis(context.held->readiness, context.host->home_dir, dirs, false)) {
        if (readiness.ready) return true;
    }
    return false;
}

JsonAnswer node_missing(const AutomationContext& context) {
    Json offer = node_install_offer(context.host->home_dir);
    // The offer must carry both keys even when there is no build to install, as both iterators are
    // dereferenced below. Their types choose the message: a string and an integer mean that a
    // build is on offer.
    const auto will = offer.find("willInstall");
    const auto size = offer.find("sizeMB");
    std::string message;
    if (will->is_string() && size->is_number_integer()) {
        message = fmt::format(
            "Node.js is not installed for the service user. The agent can install Node.js {} LTS (about {} MB from "
            "the Node.js distribution site, no admin rights) into {} - send installNode: true to agree",
            will->get<std::string>(), size->get<std::int64_t>(), offer.value("folder", ""));
    } else {
        message = fmt::format(
            "Node.js is not installed for the service user, and Node.js has no official build for this device ({}) - "
            "install Node.js for this user",
            offer.value("platform", ""));
    }
    Json body = error_body("AUTOMATION-NODE-MISSING", message);
    // The offer moves only now, after the last use of the iterators into it.
    body["node"] = std::move(offer);
    return JsonAnswer{409, std::move(body)};
}

// The job appended to the list, or none when one still runs.
FrameworkJobRef add_job(const std::shared_ptr<AutomationContext>& context) {
    FrameworkJobs& jobs = framework_jobs(context);
    // The search for an unfinished job and the append share one hold of the list lock, so only one
    // of two simultaneous requests gets a job. Job locks are taken inside the list lock; code that
    // needs both must keep this order or risk a deadlock.
    std::lock_guard lock(jobs.lock);
    for (const FrameworkJobRef& job : jobs.jobs) {
        std::lock_guard job_lock(job->lock);
        if (!job->finished) return nullptr;
    }
    auto job = std::make_shared<FrameworkJob>(new_framework_job_id());
    // The older jobs have all finished by now, so trimming from the front drops the oldest records
    // first.
    jobs.jobs.push_back(job);
    while (jobs.jobs.size() > kMaxFrameworkJobs) jobs.jobs.pop_front();
    return job;
}

void start_job_thread(FrameworkJobRequest request) {
    // Taken out before the request moves into the lambda, because the job is still needed if the
    // thread does not start.
    FrameworkJobRef job = request.job;
    ThreadSet& threads = *request.context->threads;
    auto thread = threads.spawn("automation-framework", [request = std::move(request)](std::stop_token stop) mutable {
        request.stop = std::move(stop);
        run_framework_job(request);
    });
    if (thread) return;
    // The job is already in the list: left unfinished, it would make add_job refuse each later
    // one. The caller still answers 202, and the failure shows in the job itself.
    std::lock_guard lock(job->lock);
    job->finished = true;
    job->ok = false;
    job->error = "could not start the job";
}

JsonAnswer framework_action(const ApiCall& call, FrameworkJobKind kind) {
    const std::shared_ptr<AutomationContext>& context = call.context;
    const Json& body = call.request.body;
    if (call.request.access != CallerAccess::Owner) {
        return error_answer(ApiError{403, "AUTOMATION-OWNER-ONLY",
                                     "only the device owner or a company admin may install, update or uninstall "
                                     "the automation framework"});
    }
    // An early refusal that spares the probes; add_job repeats the look under the list lock and
    // has the last word.
    if (framework_job_running(context)) return job_busy();
    const bool installing = kind == FrameworkJobKind::Install || kind == FrameworkJobKind::Update;
    // An install may start while runs are queued; an update or uninstall may not.
    if (kind != FrameworkJobKind::Install && runs_queued(*context)) {
        return busy("automations are running - try again when they are done");
    }
    if (kind == FrameworkJobKind::Uninstall && body_flag(body, "purge")) kind = FrameworkJobKind::UninstallPurge;
    const bool install_node = body_flag(body, "installNode");
    const ToolSearchDirs dirs = snapshot_cli_search_dirs(*context->host);
    // Uninstalling needs neither a ready tool nor Node.js. With installNode set, the search for an
    // existing Node.js is skipped here and the flag goes on to the job.
    if (installing) {
        if (!any_tool_ready(*context, dirs)) {
            return error_answer(ApiError{409, "AUTOMATION-NOT-READY",
                                         "no AI CLI is ready on this device (Claude Code, Gemini CLI or Codex, signed "
                                         "in for the service user)"});
        }
        if (!install_node && !find_node_toolchain(context->host->home_dir, dirs)) return node_missing(*context);
    }
    const FrameworkJobRef job = add_job(context);
    if (!job) return job_busy();
    start_job_thread(FrameworkJobRequest{context, job, kind, install_node, dirs});
    log_info("automation: framework {} requested by {}", framework_job_kind_name(kind), caller_shown(call));
    return JsonAnswer{202, Json{{"job", job->id}}};
}

}  // namespace

// Bytes 0a ff 00 3c, for example, give j-0aff003c.
std::string new_framework_job_id() {
    const auto bytes = random_bytes(4);
    return "j-" + hex_lower(std::span<const std::uint8_t>(bytes));
}

// The sizes count the leading "automation", so install/log has three segments. A known path with
// another method falls through to the same answer as an unknown path.
JsonAnswer route_framework_request(const ApiCall& call) {
    const std::vector<std::string>& s = call.segments;  // after "agent"; s[0] is "automation"
    const std::string& method = call.request.method;
    if (s.size() == 2 && method == "GET" && s[1] == "status") return status_route(call);
    if (s.size() == 3 && method == "GET" && s[1] == "install" && s[2] == "log") return job_log_route(call);
    if (s.size() == 2 && method == "GET" && s[1] == "v1") return list_v1_projects_route(*call.context);
    if (s.size() == 4 && method == "POST" && s[1] == "v1" && s[3] == "import") {
        return import_v1_project_route(*call.context, s[2], call.request.account, call.now);
    }
    if (s.size() == 2 && method == "POST") {
        if (s[1] == "install") return framework_action(call, FrameworkJobKind::Install);
        if (s[1] == "update") return framework_action(call, FrameworkJobKind::Update);
        if (s[1] == "uninstall") return framework_action(call, FrameworkJobKind::Uninstall);
    }
    return no_such_endpoint();
}

}  // namespace telvoro
