#pragma once
// One update check of the running agent: deliver the pending reports, ask the
// roll-out gate, fetch and verify the channel's signed manifest, refuse a
// replay, decide, and stage a new binary as E".new" or bring the companion
// programs to the running release.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/companions.h"
#include "core/layout.h"
#include "update/companion_install.h"
#include "update/manifest.h"
#include "update/release_source.h"
#include "update/update_state.h"

namespace telvoro {

struct AgentStatus;

// What the run loop hands to one check: copies only.
struct UpdateJob {
    std::vector<Report> reports;
    std::string own_version;
    std::vector<std::string> refused;
    std::optional<std::filesystem::path> vipd_path;
    std::string target_name;
    std::map<std::string, std::uint64_t> issued;
    bool check = true;
};

struct UpdateDecision {
    enum class Kind { Paused, MarkedBad, WrongChannel, TooOld, UpToDate, NoTarget, Install };
    Kind kind = Kind::UpToDate;
    std::string text;  // the reason, version, channel or minVersion
    ReleaseTarget target;  // Install

    // UpToDate, NoTarget, MarkedBad("1.2.61"), ...
    [[nodiscard]] std::string debug_form() const;
};

struct CheckResult {
    enum class Kind { Nothing, Failed, Paused, Decided, Staged };
    Kind kind = Kind::Nothing;
    std::string text;  // the error, reason, decision or staged version
};

struct UpdateOutcome {
    CompanionOutcomes companions;
    CheckResult result;
    std::vector<Report> undelivered;
    std::optional<std::string> status_channel;
    std::optional<std::string> manifest_channel;
    std::optional<std::uint64_t> issued;
};

// The service as one check sees it, once the device context is loaded.
struct ServiceLink {
    std::function<Status(const Report&)> send_report;
    std::function<Result<std::optional<AgentStatus>>()> fetch_status;
};

// Everything a check reaches outside itself; the system's by default.
struct UpdateCheckServices {
    std::function<Result<ServiceLink>(const InstallLayout&)> connect;
    std::function<Result<std::string>(std::string_view url, std::uint64_t limit)> get;
    Downloader download;
    CompanionRecognisers recognisers = system_recognisers();
    ReleaseSource source;
    std::chrono::milliseconds test_run_limit = kTryRunLimit;
    // Ends the check early: the test run of a downloaded binary is killed.
    std::stop_token stop;
};
// The system's, from `source`: every program they run (curl, the companions'
// and the new binary's test runs) is killed once `stop` is asked for.
UpdateCheckServices system_update_services(ReleaseSource source, std::stop_token stop = {});

// The decision on a verified manifest, the first rule that applies deciding.
UpdateDecision decide_update(const UpdateJob& job, const std::optional<AgentStatus>& status,
                             const Manifest& manifest);

// Runs the check; every failure is inside the outcome.
UpdateOutcome check_for_update(const UpdateJob& job, const InstallLayout& layout, const std::filesystem::path& exe,
                               const UpdateCheckServices& services);

// Downloads, verifies, test-runs and stages the target's binary as E".new"
// with its record; the error text is the outcome's.
Result<std::string> stage_update(const ReleaseTarget& target, const std::string& version,
                                 const std::filesystem::path& exe, const UpdateCheckServices& services);

// The text in quotes with backslash escapes, as decisions and refusals show it.
std::string quoted_text(std::string_view text);

}  // namespace telvoro
