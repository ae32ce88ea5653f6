/*
 * Carries out one update check and returns what it learned in an UpdateOutcome. check_for_update
 * drives it: connect, send the reports, read the roll-out status, fetch and verify the manifest,
 * compare its issue number with the one already seen, then let decide_update pick the outcome. An
 * Install decision goes on to stage_update, which leaves a tested binary and its record beside the
 * executable; an UpToDate decision may refresh the companion programs. A failed fetch or
 * verification ends the check early, while a report that fails to send is only handed back as
 * undelivered. Network access goes through the functions in UpdateCheckServices, which
 * system_update_services binds to curl.
 */
#include "update/update_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/identity.h"
#include "core/log.h"
#include "service/actions.h"
#include "service/curl.h"
#include "update/file_digest.h"
#include "update/release_check.h"
#include "update/release_version.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Limits passed to services.get: both texts are fetched before their signature is verified, so
// their size must be bounded beforehand.
constexpr std::uint64_t kMaxManifestBytes = 65536;
constexpr std::uint64_t kMaxSignatureBytes = 1024;

CheckResult result(CheckResult::Kind kind, std::string text = {}) { return CheckResult{kind, std::move(text)}; }

// Runs the downloaded binary's "version": it must be an agent of exactly V.
Status test_run(const fs::path& part, const std::string& version, std::chrono::milliseconds limit,
                const std::stop_token& stop) {
    SpawnOptions options;
    options.program = part.string();
    options.args = {"version"};
    const auto run = output_with_busy_retry(options, limit, stop);
    const std::string out = run ? utf8_lossy(run->out) : std::string();
    // Splitting at white space turns "telvoro-agent 1.2.3" into two words; further words are
    // ignored. No run, a timeout, an unsuccessful exit and a wrong first word all give the same
    // error.
    const auto words = split_ascii_white_space(out);
    if (!run || run->timed_out || !run->status.success() || words.size() < 2 || words[0] != "telvoro-agent") {
        return fail("the binary does not run here");
    }
    // Compared as text, not with compare_versions: a binary saying 1.2.3 fails a manifest that
    // says 1.2.3+build.7.
    if (words[1] != version) return fail(fmt::format("the binary says {}, the manifest {}", words[1], version));
    return {};
}

// The companion step of an UpToDate decision: only when the agent runs the
// manifest's release (build metadata aside) and the target is listed.
bool companions_due(const UpdateJob& job, const Manifest& manifest) {
    // UpToDate is also decided when the manifest is older than the agent or its version cannot be
    // read, so equality is tested again here. With agent 1.2.3, a manifest of 1.2.2 is UpToDate
    // but brings no companions.
    if (!job.vipd_path) return false;
    const auto theirs = parse_release_version(manifest.version);
    const auto ours = parse_release_version(job.own_version);
    if (!theirs || !ours || compare_versions(*theirs, *ours) != 0) return false;
    return manifest.targets.contains(job.target_name);
}

void run_companion_step(const UpdateJob& job, const Manifest& manifest, std::string_view manifest_bytes,
                        std::string_view signature, const UpdateCheckServices& services, UpdateOutcome& outcome) {
    if (!companions_due(job, manifest)) return;
    // at() cannot throw here, because companions_due has already found the target in the list.
    outcome.companions = install_companions(manifest.targets.at(job.target_name), *job.vipd_path,
                                            services.download, services.recognisers);
    // Failing to keep the manifest is only logged; the companion outcomes recorded above stay as
    // they are.
    if (!should_keep_manifest(outcome.companions)) return;
    if (auto kept = keep_vipd_manifest(*job.vipd_path, manifest_bytes, signature); !kept) {
        log_warn("update: tel-vipd manifest not kept: {}", kept.error().message);
    }
}

}  // namespace

std::string quoted_text(std::string_view text) {
    // The manifest's refusal of a version already writes the quoted form.
    const std::string line = manifest_error_text(ManifestError{.kind = ManifestError::Kind::BadVersion,
                                                               .text = std::string(text)});
    // head and tail must match the wording of manifest_error_text exactly, since the quoted part
    // is cut out by their lengths. For 1.2 the line has 33 characters; taking off 17 and 11 leaves
    // the 5 of "1.2" with its quotes.
    constexpr std::string_view head = "manifest version ";
    constexpr std::string_view tail = " not semver";
    return line.substr(head.size(), line.size() - head.size() - tail.size());
}

std::string UpdateDecision::debug_form() const {
    switch (kind) {
        case Kind::Paused: return fmt::format("Paused({})", quoted_text(text));
        case Kind::MarkedBad: return fmt::format("MarkedBad({})", quoted_text(text));
        case Kind::WrongChannel: return fmt::format("WrongChannel({})", quoted_text(text));
        case Kind::TooOld: return fmt::format("TooOld({})", quoted_text(text));
        case Kind::UpToDate: return "UpToDate";
        case Kind::NoTarget: return "NoTarget";
        case Kind::Install: return fmt::format("Install({})", quoted_text(text));
    }
    // Reached only if kind holds a value outside the enumeration; the switch returns for each
    // named one.
    return "UpToDate";
}

UpdateDecision decide_update(const UpdateJob& job, const std::optional<AgentStatus>& status,
                             const Manifest& manifest) {
    using Kind = UpdateDecision::Kind;
    // status is dereferenced on the next line without a test, so this relies on the gate giving a
    // reason when there is no status.
    if (const auto reason = rollout_gate_reason(status)) return {Kind::Paused, std::string(*reason), {}};
    if (manifest.channel != status->channel) return {Kind::WrongChannel, manifest.channel, {}};
    const auto theirs = parse_release_version(manifest.version);
    if (!theirs) return {Kind::UpToDate, {}, {}};
    const auto ours = parse_release_version(job.own_version);
    // Equal or lower both count as up to date, so a readable own version is not downgraded. For an
    // agent at 1.2.3, a manifest of 1.2.3-rc.1 is lower and 1.2.3+build.7 is equal.
    if (ours && compare_versions(*theirs, *ours) <= 0) return {Kind::UpToDate, {}, {}};
    // Refused versions match by exact text. The order test comes first, so a refused version that
    // is not newer reports UpToDate rather than MarkedBad.
    if (std::ranges::find(job.refused, manifest.version) != job.refused.end()) {
        return {Kind::MarkedBad, manifest.version, {}};
    }
    // An agent at 1.2.0 facing a minimum of 1.3.0 gets TooOld with the text 1.3.0; an agent
    // exactly at the minimum goes on.
    if (manifest.min_version && ours) {
        const auto least = parse_release_version(*manifest.min_version);
        if (least && compare_versions(*ours, *least) < 0) return {Kind::TooOld, *manifest.min_version, {}};
    }
    const auto target = manifest.targets.find(job.target_name);
    if (target == manifest.targets.end()) return {Kind::NoTarget, {}, {}};
    return {Kind::Install, manifest.version, target->second};
}

Result<std::string> stage_update(const ReleaseTarget& target, const std::string& version, const fs::path& exe,
                                 const UpdateCheckServices& services) {
    const fs::path part = part_path(exe);
    if (auto got = services.download(target.url, part, services.source.max_binary_bytes); !got) {
        return fail(fmt::format("download: {}", got.error().message));
    }
    // Signature and digest come before the binary is ever run.
    Status checked = verify_download(part, target);
    // Each step runs only while checked still holds success, so the first failure is the one
    // reported. The execute bit is set after verification and before test_run, which needs it.
    if (checked && ::chmod(part.c_str(), 0755) != 0) checked = fail(fmt::format("chmod: {}", io_error_words(errno)));
    if (checked) checked = may_run_here(part);
    if (checked) checked = test_run(part, version, services.test_run_limit, services.stop);
    if (!checked) {
        // A rejected download is deleted; an error from the removal is dropped so that the reason
        // for the rejection is what the caller sees.
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(fmt::format("verify {}: {}", version, checked.error().message));
    }
    // A digest AB12 and size 500 are recorded as "ab12 500" and a line end; lower case gives the
    // digest one spelling whatever the manifest uses.
    const std::string record = fmt::format("{} {}\n", to_lower_ascii(target.sha256), target.size);
    const fs::path record_path = new_record_path(exe);
    // The record goes first because swap_once looks only for .new: once that name appears, its
    // record has already been written.
    const auto written = replace_file_via_temp(record_path, path_with_suffix(record_path, ".tmp"), record,
                                               ReplaceOptions{.mode = 0644});
    if (!written) {
        return fail(fmt::format("verify {}: write .new.sha256: {}", version, error_words(written.error())));
    }
    if (::rename(part.c_str(), new_path(exe).c_str()) != 0) {
        return fail(fmt::format("verify {}: rename .part: {}", version, io_error_words(errno)));
    }
    return version;
}

UpdateOutcome check_for_update(const UpdateJob& job, const InstallLayout& layout, const fs::path& exe,
                               const UpdateCheckServices& services) {
    using Kind = CheckResult::Kind;
    UpdateOutcome outcome;
    const auto link = services.connect(layout);
    if (!link) {
        // With job.check off the result stays Nothing even though the connection failed; the
        // reports come back whole either way.
        if (job.check) outcome.result = result(Kind::Failed, link.error().message);
        outcome.undelivered = job.reports;
        return outcome;
    }
    for (const Report& report : job.reports) {
        // One failed report does not stop the next from being tried, and the failed ones keep
        // their order.
        if (!link->send_report(report)) outcome.undelivered.push_back(report);
    }
    if (!job.check) return outcome;

    const auto status = link->fetch_status();
    if (!status) {
        outcome.result = result(Kind::Failed, status.error().message);
        return outcome;
    }
    if (*status) outcome.status_channel = (*status)->channel;
    // Asking the gate before any fetch means a held-back device downloads no manifest. The
    // dereference of the status below depends on this return for an empty one.
    if (const auto reason = rollout_gate_reason(*status)) {
        outcome.result = result(Kind::Paused, std::string(*reason));
        return outcome;
    }

    const std::string& channel = (*status)->channel;
    auto manifest_bytes = services.get(manifest_url(services.source, channel), kMaxManifestBytes);
    if (!manifest_bytes) {
        outcome.result = result(Kind::Failed, fmt::format("manifest: {}", manifest_bytes.error().message));
        return outcome;
    }
    auto signature_bytes = services.get(signature_url(services.source, channel), kMaxSignatureBytes);
    if (!signature_bytes) {
        outcome.result = result(Kind::Failed, fmt::format("manifest: {}", signature_bytes.error().message));
        return outcome;
    }
    // Only the signature is converted to text. The manifest stays as the bytes received, since a
    // signature covers exact bytes and the companion step may store both together.
    const std::string signature = utf8_lossy(*signature_bytes);
    auto manifest = verify_and_parse_manifest(*manifest_bytes, signature, services.source.keys);
    if (!manifest) {
        outcome.result = result(Kind::Failed, manifest.error().message);
        return outcome;
    }
    // The lookup uses the channel named inside the verified manifest. If 1700 was seen, 1600 is
    // refused but 1700 passes, so the same manifest can be fetched again on later checks.
    if (const auto seen = job.issued.find(manifest->channel); seen != job.issued.end() && seen->second > manifest->issued) {
        outcome.result = result(Kind::Failed,
                                fmt::format("manifest of {} issued {} is older than one already seen on {} ({}) - "
                                            "refused (replay)",
                                            manifest->version, manifest->issued, manifest->channel, seen->second));
        return outcome;
    }
    // Set only after the signature and replay tests, so a refused manifest leaves both unset; set
    // before the decision, so they remain even when staging fails.
    outcome.manifest_channel = manifest->channel;
    outcome.issued = manifest->issued;

    const UpdateDecision decision = decide_update(job, *status, *manifest);
    switch (decision.kind) {
        case UpdateDecision::Kind::Paused: outcome.result = result(Kind::Paused, decision.text); break;
        case UpdateDecision::Kind::Install: {
            auto staged = stage_update(decision.target, decision.text, exe, services);
            outcome.result = staged ? result(Kind::Staged, *staged) : result(Kind::Failed, staged.error().message);
            break;
        }
        case UpdateDecision::Kind::UpToDate:
            // What happens to the companions is reported in outcome.companions alone; the result
            // is Decided in either case.
            run_companion_step(job, *manifest, *manifest_bytes, signature, services, outcome);
            outcome.result = result(Kind::Decided, decision.debug_form());
            break;
        // MarkedBad, WrongChannel, TooOld and NoTarget end here, shown for example as
        // TooOld("1.3.0").
        default: outcome.result = result(Kind::Decided, decision.debug_form()); break;
    }
    return outcome;
}

UpdateCheckServices system_update_services(ReleaseSource source, std::stop_token stop) {
    UpdateCheckServices services;
    const CurlRunner curl = system_curl_runner(stop);
    services.connect = [curl](const InstallLayout& layout) -> Result<ServiceLink> {
        auto context = load_config_and_identity(layout);
        if (!context) return std::unexpected(context.error());
        // Both functions of the link share this context, which lives as long as either of them
        // does. It is loaded anew on each connect.
        auto shared = std::make_shared<DeviceContext>(std::move(*context));
        return ServiceLink{
            .send_report = [shared, curl](const Report& r) {
                return send_agent_report(*shared, r.kind, r.version, r.channel, r.detail, curl);
            },
            .fetch_status = [shared, curl] { return fetch_rollout_state(*shared, curl); },
        };
    };
    services.get = [curl](std::string_view url, std::uint64_t limit) { return curl_get(url, limit, curl); };
    services.download = [curl](std::string_view url, const fs::path& target, std::uint64_t limit) {
        return curl_download(url, target, limit, curl);
    };
    services.recognisers = system_recognisers(stop);
    services.source = std::move(source);
    // Moved last, because the curl runner and the recognisers above take copies of the same token.
    services.stop = std::move(stop);
    return services;
}

}  // namespace telvoro
