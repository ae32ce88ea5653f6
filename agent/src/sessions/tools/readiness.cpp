/*
 * Decides whether an AI tool is ready by running it with a short prompt and judging its exit and
 * output. probe_ai_cli_readiness takes the first candidate, answers from the cache if it can, and
 * otherwise waits for the tool's turn, looks in the cache again and lets run_probe do the test
 * run, the version run and the account read. Threads share ReadinessState: cache_lock guards the
 * cache, each turn's lock its busy flag, and sign_in_lock the reading of sign-in files. No tool
 * runs while cache_lock or a turn's lock is held; the busy flag alone keeps out a second probe of
 * the same tool.
 */
#include "sessions/tools/readiness.h"

#include <algorithm>
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_pick.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/captured_run.h"
#include "platform/home_owner.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A ceiling for the --version run: with a probe_limit of 60 s that run gets 15 s, with one of 5 s
// it gets 5 s.
constexpr auto kVersionLimit = std::chrono::seconds(15);
constexpr std::size_t kMaxSignInFileBytes = 16 * 1024 * 1024;

// Both word lists must stay in lower case, because judge_test lowers the output before searching
// it; an entry with a capital letter would never match.
constexpr std::string_view kInvalidKeyWords[] = {"invalid api key",  "invalid x-api-key", "api key not valid",
                                                 "api_key_invalid",  "incorrect api key", "invalid_api_key",
                                                 "authentication_error"};
constexpr std::string_view kNotSignedInWords[] = {
    "not logged in",     "please run /login", "run /login",      "login required",          "not authenticated",
    "please log in",     "codex login",       "auth method",     "oauth token has expired", "token has expired",
    "unauthenticated",   "gemini_api_key",    "no api key",      "sign in"};

Readiness not_found(std::int64_t now) {
    Readiness out;
    out.error = "not_found";
    // Clamped before the cast, since a negative time would wrap to a huge unsigned value.
    out.probed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now));
    return out;
}

std::int64_t now_unix(const ReadinessState& state) {
    return state.clock ? state.clock->now_unix() : real_clock().now_unix();
}

// Only Claude is asked for JSON, and judge_answer depends on that: it reads Claude's answer as a
// JSON object and the other two as plain text.
std::vector<std::string> test_prompt(AiCli tool) {
    switch (tool) {
        case AiCli::Claude: return {"-p", "Reply with OK", "--output-format", "json"};
        case AiCli::Codex: return {"exec", "--skip-git-repo-check", "Reply with OK"};
        case AiCli::Gemini: return {"-p", "Reply with OK"};
    }
    return {};
}

std::optional<Readiness> fresh_entry(ReadinessState& state, AiCli tool, const std::string& program,
                                     std::int64_t now, bool refresh) {
    std::lock_guard lock(state.cache_lock);
    const auto it = state.cache.find(tool);
    // A result belongs to one program path: once another candidate comes first, the old entry no
    // longer answers.
    if (it == state.cache.end() || it->second.executable != program) return std::nullopt;
    // A clock set back would make the age negative; it then counts as 0, so the entry is fresh. A
    // result 90 s old is returned without `refresh` (90 < 3600) but not with it (90 >= 60).
    const std::int64_t age = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(it->second.probed_at));
    if (age >= (refresh ? kReadinessRefreshAge : kReadinessMaxAge)) return std::nullopt;
    return it->second;
}

SpawnOptions tool_command(const ReadinessState& state, const std::string& program, std::vector<std::string> args,
                          const fs::path& home, const ToolSearchDirs& dirs, const std::optional<HomeOwner>& owner) {
    SpawnOptions command;
    command.run_as = owner;
    command.start_limit = state.start_limit;
    command.program = program;
    command.args = std::move(args);
    command.cwd = home.native();
    // Without this, variables that build_child_environment leaves out could still reach the tool
    // by inheritance.
    command.clear_env = true;
    for (auto& [name, value] : build_child_environment(home, build_search_path(dirs))) {
        command.set_env[std::move(name)] = std::move(value);
    }
    return command;
}

std::string no_answer_within(std::chrono::seconds limit) { return fmt::format("no answer within {} s", limit.count()); }

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The first line of standard output that parses as JSON, when it is an object.
std::optional<Json> first_json_line(std::string_view out) {
    for (std::string_view line : split(out, '\n')) {
        const std::string_view trimmed = trim(line);
        if (trimmed.empty()) continue;
        Json value = Json::parse(trimmed, nullptr, false);
        // Parsing is told not to throw, so a banner or warning ahead of the answer is simply
        // passed over. A line holding a bare 42 does parse, and ends the search with none.
        if (value.is_discarded()) continue;
        if (!value.is_object()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Whether the answer counts as ready; may replace `combined` with the tool's own error.
bool judge_answer(AiCli tool, const CapturedRun& run, std::string& combined) {
    const bool clean_exit = run.exited && run.code == 0;
    // For Codex and Gemini, exit code 0 and some non-blank standard output are enough; what the
    // answer says is not compared with the prompt.
    if (tool != AiCli::Claude) return clean_exit && !trim(run.stdout_text).empty();
    const auto answer = first_json_line(run.stdout_text);
    if (!answer) return false;
    const auto is_error = answer->find("is_error");
    // A missing is_error counts as no error, and so does one that is not the JSON value true.
    if (clean_exit && !(is_error != answer->end() && *is_error == Json(true))) return true;
    if (const auto result = answer->find("result"); result != answer->end() && result->is_string()) {
        // Puts the tool's message in place of the raw JSON, so the word search does not hit other
        // fields. {"is_error":true,"result":"Invalid API key"} with blank standard error becomes
        // "invalid_key", with that message as the basis of the detail.
        combined = run.stderr_text + "\n" + result->get<std::string>();
    }
    return false;
}

void judge_test(AiCli tool, const CapturedRun& run, std::chrono::seconds limit, Readiness& out) {
    // A failed start and a timeout are settled before any output is read, so partial output cannot
    // turn them into a sign-in error.
    if (run.error) {
        out.error = "failed";
        out.detail = fmt::format("could not be started: {}", *run.error);
        return;
    }
    if (run.timed_out) {
        out.error = "timeout";
        out.detail = no_answer_within(limit);
        return;
    }
    std::string combined = run.stderr_text + "\n" + run.stdout_text;
    if (judge_answer(tool, run, combined)) {
        out.ready = true;
        return;
    }
    // The detail prefers standard error, while the error kind is searched for in `combined`, so
    // the detail need not contain the words that decided the kind.
    out.detail = mask_secrets_in_text(trim(run.stderr_text).empty() ? combined : run.stderr_text);
    if (!out.detail && run.exited) out.detail = fmt::format("exited with code {}", run.code);
    const std::string lower = to_lower_ascii(combined);
    // The order matters: text that mentions both an invalid API key and "sign in" is reported as
    // "invalid_key".
    out.error = contains_any(lower, kInvalidKeyWords)    ? "invalid_key"
                : contains_any(lower, kNotSignedInWords) ? "not_signed_in"
                                                         : "failed";
}

std::optional<std::string> probe_version(const ReadinessState& state, const std::string& program, const fs::path& home,
                                         const ToolSearchDirs& dirs, const std::optional<HomeOwner>& owner) {
    const auto run = run_group_by_lines(tool_command(state, program, {"--version"}, home, dirs, owner),
                                        std::min<std::chrono::seconds>(state.probe_limit, kVersionLimit), nullptr,
                                        state.stop);
    // The exit code is not consulted; a version on standard output wins over one on standard
    // error.
    if (auto version = parse_cli_version(run.stdout_text)) return version;
    return parse_cli_version(run.stderr_text);
}

std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    // A member of another type, such as null, counts as absent, as does an empty string. The type
    // test has to come first, because get_ref throws on a value that is not a string.
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> email_of_id_token(const Json& auth) {
    const auto tokens = auth.find("tokens");
    if (tokens == auth.end()) return std::nullopt;
    const auto token = nonempty_text(*tokens, "id_token");
    if (!token) return std::nullopt;
    const auto parts = split(*token, '.');
    if (parts.size() < 2) return std::nullopt;
    // In a token of the form header.payload.signature the claims are the middle part, so two parts
    // are the least that will do. Padding is taken off before decoding.
    std::string_view payload = parts[1];
    while (payload.ends_with('=')) payload.remove_suffix(1);
    const auto decoded = base64url_decode(payload);
    if (!decoded) return std::nullopt;
    const auto payload_members = pick_json_members(*decoded, {{"email"}});
    if (!payload_members) return std::nullopt;
    return nonempty_text(*payload_members, "email");
}

// `cut`: the agent's stop ended the probe, so its result says nothing of the tool.
Readiness run_probe(ReadinessState& state, const fs::path& home, const ToolSearchDirs& dirs, AiCli tool,
                    const std::string& program, bool& cut) {
    Readiness out;
    out.executable = program;
    // The tool is anyone's to write who may write the home: it runs as the home's owner or not at all.
    const auto owner = home_owner_of(home.native());
    if (!owner) {
        out.probed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix(state)));
        out.error = "failed";
        out.detail = fmt::format("could not be started: {}", owner.error().message);
        return out;
    }
    const auto run = run_group_by_lines(tool_command(state, program, test_prompt(tool), home, dirs, *owner),
                                        state.probe_limit, nullptr, state.stop);
    // Taken after the test run, so the cache age counts from the answer and not from the start of
    // a probe that may have lasted a minute.
    out.probed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix(state)));
    // Checked before judge_test, which would otherwise judge the output of a run cut short; `cut`
    // also tells the caller not to cache the result.
    cut = run.stopped;
    if (cut) {
        out.error = "failed";
        out.detail = "stopped";
        return out;
    }
    judge_test(tool, run, state.probe_limit, out);
    // Runs even when the test failed or timed out, so the version can be shown beside the error.
    out.version = probe_version(state, program, home, dirs, *owner);
    {
        // Held for the read alone: probes of different tools run side by side and meet here.
        std::lock_guard reading(state.sign_in_lock);
        out.account = read_cli_account(home, tool, state.shown_files ? state.shown_files() : ShownFiles());
    }
    log_info("automation: {} readiness: {}", ai_cli_name(tool), out.ready ? "ok" : out.error.value_or("failed"));
    return out;
}

// Gives the tool's probe turn back, whatever way the probe ends.
class TurnTaken {
public:
    explicit TurnTaken(ProbeTurn& turn) : turn_(turn) {}
    // A copy would give the turn back a second time, perhaps while another caller is already
    // probing.
    TurnTaken(const TurnTaken&) = delete;
    TurnTaken& operator=(const TurnTaken&) = delete;
    ~TurnTaken() {
        {
            // The flag changes under the lock so that a waiter that has just tested it cannot miss
            // the wake-up. All waiters are woken; the first to get the lock takes the turn and the
            // others test the flag again.
            std::lock_guard lock(turn_.lock);
            turn_.busy = false;
        }
        turn_.done.notify_all();
    }

private:
    ProbeTurn& turn_;
};

// A result that says nothing of the tool: the caller could not wait for its probe.
Readiness unjudged(const ReadinessState& state, const std::string& program, std::string error, std::string detail) {
    Readiness out;
    out.executable = program;
    out.error = std::move(error);
    out.detail = std::move(detail);
    out.probed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix(state)));
    return out;
}

}  // namespace

std::optional<Readiness> cached_readiness(ReadinessState& state, AiCli tool) {
    std::lock_guard lock(state.cache_lock);
    const auto it = state.cache.find(tool);
    if (it == state.cache.end()) return std::nullopt;
    // Handed out as a copy, since another thread may replace the entry once the lock is released.
    return it->second;
}

std::chrono::milliseconds probe_wait_bound(const ReadinessState& state) {
    const auto version = std::min<std::chrono::milliseconds>(state.probe_limit, kVersionLimit);
    // Replaces the default start limit contained in kMostBeyondLimit with this state's own. With
    // the defaults the two cancel out, and the bound is 60 s + 15 s + twice kMostBeyondLimit, once
    // for each of the two runs.
    const auto beyond = kMostBeyondLimit - platform::kChildStartLimit + state.start_limit;
    return state.probe_limit + version + 2 * beyond;
}

Readiness probe_ai_cli_readiness(ReadinessState& state, const fs::path& home, const ToolSearchDirs& dirs, AiCli tool,
                                 bool refresh) {
    const std::int64_t now = now_unix(state);
    const auto candidates = list_cli_candidates(dirs, tool);
    if (candidates.empty()) {
        return not_found(now);
    }
    // Refers into `candidates`, which must stay unchanged until the function returns.
    const std::string& program = candidates.front();
    if (auto cached = fresh_entry(state, tool, program, now, refresh)) return *cached;

    // Indexed by the enum's value, Claude 0 to Gemini 2, so a further tool needs a larger
    // probe_turns array.
    ProbeTurn& turn = state.probe_turns[static_cast<std::size_t>(tool)];
    {
        std::unique_lock waiting(turn.lock);
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // stretches the wait.
        const auto deadline = std::chrono::steady_clock::now() + state.probe_wait_limit.value_or(probe_wait_bound(state));
        ++turn.waiting;
        // Gives the predicate's last value: false means the other probe was still busy at the
        // deadline or at the stop. A free turn is taken at once, whatever time is left.
        const bool turned = turn.done.wait_until(waiting, state.stop, deadline, [&] { return !turn.busy; });
        --turn.waiting;
        if (!turned) {
            return state.stop.stop_requested() ? unjudged(state, program, "failed", "stopped")
                                               : unjudged(state, program, "timeout", no_answer_within(state.probe_limit));
        }
        // Set under the same lock that tested it, so two woken callers cannot both take the turn.
        turn.busy = true;
    }
    // Must directly follow the taking of the turn: an exception before this guard exists would
    // leave the tool busy for good.
    const TurnTaken taken(turn);
    // Another caller may have probed while this one waited.
    if (auto cached = fresh_entry(state, tool, program, now_unix(state), refresh)) return *cached;
    bool cut = false;
    Readiness result = run_probe(state, home, dirs, tool, program, cut);
    // Only a stopped probe stays out of the cache. Failures and timeouts are stored like
    // successes, so repeated calls do not each send a new request.
    if (cut) return result;
    // Stored while the turn is still held: `taken` is destroyed after this lock, so the next
    // waiter finds the entry in its second look at the cache.
    std::lock_guard lock(state.cache_lock);
    state.cache[tool] = result;
    return result;
}

std::vector<std::pair<AiCli, Readiness>> probe_all_ai_clis(ReadinessState& state, const fs::path& home,
                                                           const ToolSearchDirs& dirs, bool refresh) {
    constexpr std::array<AiCli, 3> kShown = {AiCli::Claude, AiCli::Gemini, AiCli::Codex};
    std::vector<std::pair<AiCli, Readiness>> out;
    // All rows exist before the first thread starts, because growing the vector later could move
    // elements that the probes write to.
    for (AiCli tool : kShown) out.emplace_back(tool, Readiness{});
    // Each thread writes its own element, which an array of bool allows without a lock; the packed
    // bits of a vector<bool> would not.
    std::array<bool, 3> done{};
    {
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < kShown.size(); ++i) {
            try {
                probes.emplace_back([&, i] {
                    // An exception leaving a thread's function would end the whole process, so it
                    // stops here and `done` stays false.
                    try {
                        out[i].second = probe_ai_cli_readiness(state, home, dirs, kShown[i], refresh);
                        done[i] = true;
                    } catch (const std::exception&) {
                    }
                });
            } catch (const std::system_error&) {
            }
        }
    }  // joins the probes
    for (std::size_t i = 0; i < kShown.size(); ++i) {
        // Covers both a probe that threw and one whose thread never started. Reading `done` needs
        // no lock here, as the threads have been joined.
        if (!done[i]) out[i].second = not_found(now_unix(state));
    }
    return out;
}

Json readiness_json(const Readiness& readiness) {
    Json out = Json::object();
    out["ok"] = readiness.ready;
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        // An absent value leaves its key out altogether instead of writing null.
        if (value) out[key] = *value;
    };
    put("error", readiness.error);
    put("detail", readiness.detail);
    put("version", readiness.version);
    put("executable", readiness.executable);
    put("account", readiness.account);
    // No tool was run for "not_found", so its time is not shown as a check; a time of 0 is left
    // out as well.
    if (readiness.probed_at != 0 && readiness.error != std::optional<std::string>("not_found")) {
        out["checkedAt"] = format_utc_time(static_cast<std::int64_t>(readiness.probed_at));
    }
    return out;
}

std::optional<std::string> read_cli_account(const fs::path& home, AiCli tool, const ShownFiles& shown) {
    switch (tool) {
        case AiCli::Claude: {
            // claude's sign-in file stands beside its folder, in the home.
            const auto file = shown.within(home / ".claude", home / ".claude.json")
                                  .read_json_members(home / ".claude.json", kMaxSignInFileBytes,
                                                     {{"oauthAccount", "emailAddress"}, {"primaryApiKey"}});
            if (!file) return std::nullopt;
            // The account's address goes before the key: with both present, the address is
            // returned.
            if (const auto account = file->find("oauthAccount"); account != file->end()) {
                if (auto email = nonempty_text(*account, "emailAddress")) return email;
            }
            if (nonempty_text(*file, "primaryApiKey")) return "api key";
            return std::nullopt;
        }
        case AiCli::Codex: {
            const auto file = shown.within(home / ".codex")
                                  .read_json_members(home / ".codex" / "auth.json", kMaxSignInFileBytes,
                                                     {{"OPENAI_API_KEY"}, {"tokens", "id_token"}});
            if (!file) return std::nullopt;
            // Here the key goes first, the reverse of Claude's order, so the token is decoded only
            // when no key is set.
            if (nonempty_text(*file, "OPENAI_API_KEY")) return "api key";
            return email_of_id_token(*file);
        }
        case AiCli::Gemini: {
            const auto file = shown.within(home / ".gemini")
                                  .read_json_members(home / ".gemini" / "google_accounts.json", kMaxSignInFileBytes,
                                                     {{"active"}});
            if (!file) return std::nullopt;
            return nonempty_text(*file, "active");
        }
    }
    return std::nullopt;
}

}  // namespace telvoro
