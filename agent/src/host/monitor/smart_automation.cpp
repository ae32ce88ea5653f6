#include "host/monitor/smart_automation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "core/companions.h"
#include "core/log.h"
#include "host/monitor/hourly.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How often the waiting thread looks whether it is asked to stop.
constexpr auto kStopLook = 250ms;

// A v1 project that still runs through the script: active and not imported.
bool has_pending_v1_project(const fs::path& projects_dir, const SmartAutomationOps& ops) {
    if (!ops.list_v1_projects) return false;
    for (const auto& project : ops.list_v1_projects(projects_dir)) {
        const bool active = !ops.is_v1_project_active || ops.is_v1_project_active(project.path);
        const bool imported = ops.read_v1_import_marker && ops.read_v1_import_marker(project.path).has_value();
        if (active && !imported) return true;
    }
    return false;
}

// Logs how the script ended and records it with the hour it started in; a
// signal or a failed wait counts as -1.
void record_script_end(const fs::path& state_dir, std::int64_t hour, const Result<ExitStatus>& outcome) {
    const std::optional<int> code = outcome ? outcome->code : std::nullopt;
    if (code == 0) {
        log_info("Duzez Ezirudaded: {} done", kSmartAutomationScript);
    } else if (code) {
        log_warn("Duzez Ezirudaded: {} failed with exit code {}", kSmartAutomationScript, *code);
    } else {
        log_warn("Duzez Ezirudaded: {} failed with exit code -", kSmartAutomationScript);
    }
    write_smart_automation_state(state_dir, hour, code.value_or(-1), real_clock().now_unix());
}

// A script started earlier whose waiting thread could not start.
void reap_unwatched(SmartAutomationState& state, const SmartAutomationOps& ops) {
    if (!state.unwatched) return;
    auto ended = state.unwatched->try_wait();
    if (ended && !ended->has_value()) return;  // still running
    Result<ExitStatus> outcome = ended ? Result<ExitStatus>(**ended) : std::unexpected(ended.error());
    record_script_end(state.log_dir, state.unwatched_hour, outcome);
    if (ops.script_ended) ops.script_ended(outcome);
    state.unwatched.reset();
    state.running->store(false);
}

// The log for the script's output, appended to and opened without following
// a link planted at its name; -1 when it cannot be opened.
int open_script_log(const fs::path& log_dir) {
    std::error_code ec;
    fs::create_directories(log_dir, ec);
    const fs::path path = log_dir / "smartautomation.log";
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
}

Result<Child> start_script(const SmartAutomationState& state) {
    SpawnOptions options;
    options.program = state.program;
    options.args = {std::string(kSmartAutomationScript)};
    options.cwd = state.script_dir.string();
    options.in = StreamNull{};
    const int log = open_script_log(state.log_dir);
    if (log >= 0) {
        // The child gets the descriptor opened above, not a second open by name.
        const StreamFile file{fmt::format("/dev/fd/{}", log), true};
        options.out = file;
        options.err = file;
    } else {
        options.out = StreamNull{};
        options.err = StreamNull{};
    }
    auto child = spawn_process(options);
    if (log >= 0) ::close(log);
    return child;
}

// Waits for the script's end; none when asked to stop first.
std::optional<Result<ExitStatus>> wait_script(Child& child, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        auto ended = child.wait_for(kStopLook);
        if (!ended) return Result<ExitStatus>(std::unexpected(ended.error()));
        if (*ended) return Result<ExitStatus>(**ended);
    }
    return std::nullopt;
}

void watch_script(SmartAutomationState& state, std::int64_t hour, Child child, const SmartAutomationOps& ops) {
    auto shared = std::make_shared<Child>(std::move(child));
    auto started = state.watchers->spawn(
        "smartautomation", [shared, hour, dir = state.log_dir, running = state.running,
                            ended = ops.script_ended](std::stop_token stop) {
            const auto outcome = wait_script(*shared, stop);
            if (!outcome) return;  // the agent ends; the script is not its to stop
            record_script_end(dir, hour, *outcome);
            if (ended) ended(*outcome);
            running->store(false);
        });
    if (started) return;
    // Without a thread the script is reaped by a later hour's sweep, so the
    // running flag does not stay raised for good and its end is still recorded.
    state.unwatched.emplace(std::move(*shared));
    state.unwatched_hour = hour;
}

}  // namespace

fs::path smart_automation_json_path(const fs::path& state_dir) { return state_dir / "smartautomation.json"; }

std::optional<std::int64_t> read_smart_automation_hour(const fs::path& state_dir) {
    const auto text = read_file(smart_automation_json_path(state_dir));
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto hour = parsed->find("last_hour");
    if (hour == parsed->end() || !hour->is_number_integer()) return std::nullopt;
    if (hour->is_number_unsigned() &&
        hour->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return hour->get<std::int64_t>();
}

void write_smart_automation_state(const fs::path& state_dir, std::int64_t hour, std::optional<int> last_exit,
                                  std::int64_t now) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    const Json record = {
        {"last_exit", last_exit ? Json(*last_exit) : Json(nullptr)}, {"last_hour", hour}, {"updated", now}};
    (void)replace_file_via_tmp(smart_automation_json_path(state_dir), to_wire_json(record));
}

void mark_smart_automation_hour(SmartAutomationState& state, std::int64_t hour, std::int64_t now) {
    state.last_hour = hour;
    write_smart_automation_state(state.log_dir, hour, std::nullopt, now);
}

Status check_root_owned_script(const fs::path& dir, std::string_view name) {
    const fs::path script = dir / name;
    struct stat info {};
    if (::lstat(script.c_str(), &info) != 0) return std::unexpected(Error::from_errno(errno, script.string()));
    if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", script.string()));
    // The whole path, or the folder could be swapped between this check and bash opening the script by name.
    if (auto why = why_not_root_only(script)) return fail(*why);
    return {};
}

void run_smart_automation_hour(SmartAutomationState& state, std::int64_t hour, std::int64_t now,
                               const SmartAutomationOps& ops) {
    reap_unwatched(state, ops);
    if (state.last_hour && *state.last_hour >= hour) return;

    std::error_code ec;
    if (!fs::is_regular_file(state.script_dir / kSmartAutomationScript, ec)) {
        if (!state.script_notice_shown) {
            log_info("Duzez Ezirudaded: no {} in {} - nothing to run hourly", kSmartAutomationScript,
                     state.script_dir.string());
            state.script_notice_shown = true;
        }
        state.last_hour = hour;
        return;
    }
    state.script_notice_shown = false;

    if (state.v1_projects_dir) {
        if (!has_pending_v1_project(*state.v1_projects_dir, ops)) {
            if (!state.project_notice_shown) {
                log_info("Duzez Ezirudaded: no active v1 project left that is not imported into Automation v2 - {} "
                         "is not called any more",
                         kSmartAutomationScript);
                state.project_notice_shown = true;
            }
            state.last_hour = hour;
            return;
        }
        state.project_notice_shown = false;
    }

    if (state.running->load()) {
        log_warn("Duzez Ezirudaded: the previous hour's run is still going - this hour is skipped");
        mark_smart_automation_hour(state, hour, now);
        return;
    }

    if (state.as_root) {
        if (auto safe = check_root_owned_script(state.script_dir, kSmartAutomationScript); !safe) {
            log_warn("Duzez Ezirudaded: {} not run as root this hour: {}", kSmartAutomationScript,
                     safe.error().message);
            state.last_hour = hour;
            return;
        }
    }

    mark_smart_automation_hour(state, hour, now);
    auto child = start_script(state);
    if (!child) {
        log_warn("Duzez Ezirudaded: {} not started: {}", kSmartAutomationScript, child.error().message);
        return;
    }
    log_info("Duzez Ezirudaded: {} started (hourly)", kSmartAutomationScript);
    state.running->store(true);
    watch_script(state, hour, std::move(*child), ops);
}

}  // namespace telvoro
