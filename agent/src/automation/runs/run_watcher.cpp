/*
 * Follows one launched run to its end: a loop copies new terminal output to the run's file, checks
 * for an exit code and asks the session to end on cancel or deadline. Afterwards the tail of that
 * file, not the session, is parsed for a result, a status is decided from it, and the run is
 * closed. Closing also launches queued runs, so each finished run hands over to the next. The
 * thread holds the context weakly and locks it again on each pass, so a run whose context is gone
 * is left unclosed.
 */
#include "automation/runs/run_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/context.h"
#include "automation/delivery/result_page.h"
#include "automation/model/store.h"
#include "automation/runs/run_launch.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/thread_set.h"
#include "core/log.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// The output file of a run, written only by its watcher.
class RunOutput {
public:
    // Made in the run's folder as whom the store folder's home belongs to.
    // The folder is the home's user's: a FIFO or device put at the name is
    // opened without waiting and not written, so the run is still watched.
    RunOutput(const fs::path& runs_dir, const fs::path& path) {
        // The acting identity is needed only for the open; later writes go through the descriptor.
        if (const auto acting = act_in_store_folder(runs_dir)) {
            UniqueFd opened(
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
            if (opened) {
                auto regular = regular_file_only(std::move(opened));
                if (regular) fd_ = std::move(*regular);
            }
        }
    }

    // With `capped`, the limit is tested before each chunk, so the file can pass it by up to one
    // chunk. Carriage returns are dropped before writing and are not counted.
    void append(const std::vector<OutputChunk>& chunks, bool capped) {
        for (const auto& chunk : chunks) {
            if (capped && written_ >= kMaxRunOutputBytes) return;
            std::string text = chunk.data;
            std::erase(text, '\r');
            if (fd_ && write_all(fd_.get(), text)) written_ += text.size();
        }
    }

    void close() { fd_.reset(); }

private:
    // Empty when the file could not be opened or is not a regular one; append then writes nothing.
    UniqueFd fd_;
    std::uint64_t written_ = 0;
};

// The last `limit` bytes of a file, as UTF-8 with bad sequences replaced.
std::string read_tail(const fs::path& path, std::size_t limit) {
    const auto tail = read_file_tail(path, limit, {.follow_links = false});
    return tail ? utf8_lossy(tail->bytes) : std::string();
}

std::optional<std::uint64_t> whole_number(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const std::int64_t value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// Takes the first JSON object line whose "type" is "result". The text may be a file's tail that
// begins in the middle of a line, so lines that do not parse are skipped.
std::optional<Json> result_line(std::string_view output) {
    for (std::string_view line : split(output, '\n')) {
        const std::string_view trimmed = trim(line);
        if (!trimmed.starts_with('{')) continue;
        Json value = Json::parse(trimmed, nullptr, false);
        if (value.is_discarded() || !value.is_object()) continue;
        const auto type = value.find("type");
        if (type != value.end() && *type == Json("result")) return value;
    }
    return std::nullopt;
}

// Cached input counts as input: 10 input, 200 cache creation and 3000 cache read tokens give 3210.
// Without "input_tokens" there is no count at all, while the other missing numbers count as 0.
std::optional<RunTokens> tokens_of(const Json& line) {
    const auto usage = line.find("usage");
    if (usage == line.end() || !usage->is_object()) return std::nullopt;
    const auto input = whole_number(*usage, "input_tokens");
    if (!input) return std::nullopt;
    const auto count = [&](std::string_view key) { return whole_number(*usage, key).value_or(0); };
    return RunTokens{*input + count("cache_creation_input_tokens") + count("cache_read_input_tokens"),
                     count("output_tokens")};
}

// Prefers the result text; when that is missing or blank, the subtype stands in for it.
// "error_max_turns" with "num_turns" 12 reads "Stopped after 12 steps (step limit)".
std::optional<std::string> summary_of(const Json& line) {
    if (const auto result = line.find("result"); result != line.end() && result->is_string()) {
        const std::string_view text = trim(result->get_ref<const std::string&>());
        if (!text.empty()) return keep_text_tail(text);
    }
    const auto subtype = line.find("subtype");
    if (subtype == line.end() || !subtype->is_string()) return std::nullopt;
    if (*subtype == Json("error_max_turns")) {
        if (const auto turns = whole_number(line, "num_turns")) {
            return fmt::format("Stopped after {} steps (step limit)", *turns);
        }
        return "Stopped at the step limit";
    }
    return subtype->get<std::string>();
}

void close_run(const std::shared_ptr<AutomationContext>& context, const RunWatchJob& job, const RunVerdict& verdict,
               std::optional<std::int32_t> exit_code, const RunResult& result) {
    const RunQueueEntry& entry = job.entry;
    // The entry leaves the queue first, so this run no longer counts as queued when old runs are
    // pruned and the next ones launched.
    remove_run_entry(context->queue, entry.automation_id, entry.run_id);
    finish_run_record(RunFolders{context->automations_dir, context->runs_dir},
                      RunRef{entry.automation_id, entry.run_id, job.session->session_id}, verdict.status, exit_code,
                      result, verdict.error, automation_now(*context), run_end_hooks(context));
    prune_old_runs(context->runs_dir, entry.automation_id,
                   [&](const std::string& id) { return run_entry_queued(context->queue, entry.automation_id, id); });
    launch_queued_runs(context);
}

}  // namespace

std::int64_t run_timeout_secs(const Json* automation) {
    if (automation == nullptr || !automation->is_object()) return kDefaultRunTimeoutSecs;
    const auto minutes = whole_number(*automation, "timeoutMin");
    if (!minutes) return kDefaultRunTimeoutSecs;
    // The upper bound keeps the multiplication from overflowing. 5 minutes become 15, so 900
    // seconds; 45 give 2700.
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(*minutes, 15, INT64_MAX / 60)) * 60;
}

void spawn_run_watcher(const std::shared_ptr<AutomationContext>& context, const RunQueueEntry& entry,
                       HeldSessionRef session, std::int64_t deadline, CancelFlag cancel, bool claude) {
    // The job keeps only a weak reference to the context; its stop token is filled in on the
    // thread, which receives it from spawn.
    RunWatchJob job{context, entry, std::move(session), deadline, std::move(cancel), claude, {}};
    auto thread = context->threads->spawn("automation-run", [job = std::move(job)](std::stop_token stop) mutable {
        job.stop = std::move(stop);
        watch_run_session(std::move(job));
    });
    if (!thread) log_warn("automation: no watcher thread: {}", thread.error().message);
}

void watch_run_session(RunWatchJob job) {
    const RunQueueEntry& entry = job.entry;
    HeldSession& session = *job.session;
    fs::path file;
    fs::path runs_dir;
    {
        // Locked in a block of its own, so the reference is released before the loop starts.
        const auto context = job.context.lock();
        if (!context) return;
        runs_dir = context->runs_dir;
        file = run_dir(context->runs_dir, entry.automation_id, entry.run_id) /
               (job.claude ? "transcript.jsonl" : "output.log");
    }
    RunOutput output(runs_dir, file);
    std::uint64_t seen = 0;
    std::optional<std::string> reason;
    std::optional<std::chrono::steady_clock::time_point> end_asked;
    bool ended = false;
    for (;;) {
        // A context that is gone or a stop means the process is ending: the
        // run is left "running" for the next start to follow again.
        const auto context = job.context.lock();
        if (!context || job.stop.stop_requested()) return;
        const auto chunks = session_output_since(session, seen);
        // Moves on even past chunks the cap dropped, so they are not fetched again.
        if (!chunks.empty()) seen = chunks.back().seq;
        output.append(chunks, true);
        // An exit is checked before cancel and deadline, so a run that has already ended is judged
        // by its exit code.
        if (snapshot_session_status(session).exit_code) {
            ended = true;
            break;
        }
        // The end is asked for once and the first reason stays; a cancel wins when the deadline
        // has passed as well.
        if (!end_asked) {
            if (job.cancel && job.cancel->load()) {
                reason = "cancelled";
            } else if (automation_now(*context) >= job.deadline) {
                reason = "timeout";
            }
            if (reason) {
                log_info("automation: {} run {} {} - ending its session", entry.automation_id, entry.run_id, *reason);
                end_held_session(session);
                end_asked = std::chrono::steady_clock::now();
            }
        } else if (std::chrono::steady_clock::now() - *end_asked > kRunEndWait) {
            // The session did not end within the wait; the run is closed with its reason anyway.
            break;
        }
        // Wakes at once when the session ends.
        (void)session.exit_watch.wait_for(kRunWatchPoll);
    }
    // Fetches what arrived between the last copy and the exit. It is written without the cap, so a
    // result line at the very end still reaches the file.
    if (ended) output.append(session_output_since(session, seen), false);
    output.close();

    const auto context = job.context.lock();
    if (!context) return;
    std::string tail;
    if (const auto acting = act_in_store_folder(runs_dir)) tail = read_tail(file, kRunResultTailBytes);
    const RunResult result = read_run_result(tail, job.claude);
    // Read again, since a session given up on may have ended meanwhile.
    const auto exit_code = snapshot_session_status(session).exit_code;
    close_run(context, job, decide_run_status(reason, exit_code, result), exit_code, result);
}

// Without a result line, claude output is treated as plain text too, and then carries neither
// tokens nor a tool error.
RunResult read_run_result(std::string_view output, bool claude) {
    RunResult out;
    if (claude) {
        if (const auto line = result_line(output)) {
            out.tokens = tokens_of(*line);
            out.summary = summary_of(*line);
            const auto is_error = line->find("is_error");
            out.tool_error = is_error != line->end() && *is_error == Json(true);
            return out;
        }
    }
    const std::string cleaned = strip_terminal_escapes(output);
    const std::string_view text = trim(cleaned);
    if (!text.empty()) out.summary = keep_text_tail(text);
    return out;
}

// An end reason outranks the exit code: a cancelled run that exits with 0 is still "cancelled". A
// tool error makes exit code 0 "failed".
RunVerdict decide_run_status(std::optional<std::string_view> end_reason, std::optional<std::int32_t> exit_code,
                             const RunResult& result) {
    RunVerdict out;
    if (end_reason) {
        out.status = std::string(*end_reason);
    } else if (exit_code && !result.tool_error) {
        out.status = *exit_code == 0 ? "done" : "failed";
    } else {
        out.status = "failed";
    }
    if (out.status == "failed") {
        // A tool error without a summary leaves the error text empty; a missing exit code is shown
        // as -1.
        out.error = result.tool_error ? result.summary : fmt::format("exit code {}", exit_code.value_or(-1));
    } else if (out.status == "timeout") {
        out.error = "the run took longer than its timeout and was ended";
    }
    return out;
}

}  // namespace telvoro
