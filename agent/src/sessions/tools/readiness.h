#pragma once
// Whether each AI tool can run an automation: installed for the service user,
// able to start and signed in, found out by sending it a tiny prompt. A probe
// costs a real request to the provider, so results are cached per tool.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sessions/tools/cli_tools.h"
#include "base/clock.h"
#include "platform/child_wait.h"

namespace telvoro {

struct Readiness {
    std::optional<std::string> error;  // "not_found", "timeout", "failed", "invalid_key", "not_signed_in"
    std::optional<std::string> detail;
    std::optional<std::string> version;
    std::optional<std::string> executable;
    std::optional<std::string> account;  // an e-mail address, or "api key"
    std::uint64_t probed_at = 0;
    bool ready = false;
    bool operator==(const Readiness&) const = default;
};

// One probe of a tool at a time: whoever comes while one runs waits for it,
// within a bound and never past the agent's stop.
struct ProbeTurn {
    std::mutex lock;
    std::condition_variable_any done;
    bool busy = false;
    std::size_t waiting = 0;  // callers waiting for the probe under way
};

// The per-process probe state: the cache, one probe at a time per tool.
struct ReadinessState {
    std::mutex cache_lock;
    std::map<AiCli, Readiness> cache;
    std::array<ProbeTurn, 3> probe_turns;
    // The tools' sign-in files are read one at a time: each may be many MB.
    std::mutex sign_in_lock;
    std::chrono::seconds probe_limit{60};
    // How long a tool has to get to its exec (see SpawnOptions::start_limit).
    std::chrono::milliseconds start_limit = platform::kChildStartLimit;
    // How long a caller waits for another's probe of the same tool; none: as
    // long as a probe may take (probe_wait_bound).
    std::optional<std::chrono::milliseconds> probe_wait_limit;
    std::shared_ptr<const Clock> clock;  // empty: the real clock
    // The judge of the tools' sign-in files, which the tools (and so anyone
    // running one) write; empty: nothing is judged.
    std::function<ShownFiles()> shown_files;
    // The agent's stop: a probe under way ends with its tool, is not cached,
    // and says "stopped" as its detail.
    std::stop_token stop;
};

inline constexpr std::int64_t kReadinessMaxAge = 3600;
inline constexpr std::int64_t kReadinessRefreshAge = 60;

// The most one probe takes: its test and version runs to their limits, with
// the start and the collection of each.
std::chrono::milliseconds probe_wait_bound(const ReadinessState& state);

// The tool's cached result (fresh or not), or none.
std::optional<Readiness> cached_readiness(ReadinessState& state, AiCli tool);

// The cached result when it is young enough (an hour; a minute with
// `refresh`) and for the same program, else a new probe. A caller that finds
// the tool's probe under way waits for it; past the wait limit it gets a
// "timeout" and at the agent's stop a "stopped" failure, neither cached.
Readiness probe_ai_cli_readiness(ReadinessState& state, const std::filesystem::path& home, const ToolSearchDirs& dirs,
                                 AiCli tool, bool refresh);

// The three tools probed at once, in the order claude, gemini, codex.
std::vector<std::pair<AiCli, Readiness>> probe_all_ai_clis(ReadinessState& state, const std::filesystem::path& home,
                                                           const ToolSearchDirs& dirs, bool refresh);

nlohmann::json readiness_json(const Readiness& readiness);

// The signed-in account in the tool's sign-in file under `home`, or none (a
// file `shown` refuses is none too).
std::optional<std::string> read_cli_account(const std::filesystem::path& home, AiCli tool, const ShownFiles& shown);

}  // namespace telvoro
