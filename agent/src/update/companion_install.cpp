/*
 * Installs the companion programs of a release next to each other and keeps the release's manifest
 * with them. install_companion skips a file that already matches; otherwise it downloads to a
 * .part file, verifies it, makes it executable, tries it out and renames it into place. The
 * recognisers do the trying out: they start the program through output_with_busy_retry and look
 * for a known phrase in its standard error. The companions are handled one after another with
 * separate outcomes, and should_keep_manifest turns those into the decision whether to store the
 * manifest.
 */
#include "update/companion_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/companions.h"
#include "update/file_digest.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kBinaryMode = 0755;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Runs a program for its standard error, with stdin and stdout on nothing.
std::optional<CaptureResult> try_run(SpawnOptions options, const std::stop_token& stop) {
    auto run = output_with_busy_retry(options, kTryRunLimit, stop);
    // A failed start, a stop and a timeout all end up as no result, which the recognisers read as
    // "not this program".
    if (!run || run->timed_out) return std::nullopt;
    return std::move(*run);
}

Status make_executable(const fs::path& path) {
    if (::chmod(path.c_str(), kBinaryMode) != 0) return fail(fmt::format("chmod: {}", io_error_words(errno)));
    return {};
}

}  // namespace

Status may_run_here(const fs::path& program) {
    if (auto allowed = may_run_with_agent_rights(program); !allowed) {
        return std::unexpected(allowed.error().with_context(fmt::format("{} passed over", program.string())));
    }
    return {};
}

// The limit applies to each attempt, not to the sum of them. The 3 s window is looked at only
// after a failed start, so a program that did start is not cut short by it.
Result<CaptureResult> output_with_busy_retry(SpawnOptions options, std::chrono::milliseconds limit,
                                             const std::stop_token& stop) {
    using namespace std::chrono_literals;
    // Its own group, so a run stopped at the limit takes what it started with it.
    if (options.group == ProcessGroup::Same) options.group = ProcessGroup::NewGroup;
    const auto first = std::chrono::steady_clock::now();
    auto pause = 5ms;
    for (;;) {
        auto run = run_piped(options, {}, limit, stop);
        // ETXTBSY means that some process still has the file open for writing, which tends to
        // pass. Other errors would come back the same and are returned at once.
        if (run || run.error().sys_errno != ETXTBSY || std::chrono::steady_clock::now() - first >= 3s) return run;
        std::this_thread::sleep_for(pause);
        // The pauses grow 5, 10, 20, 40, 80, 160 ms and then stay at 200, so a short clash costs
        // little and a long one does not spin.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

bool is_vipd_binary(const fs::path& path, const std::stop_token& stop) {
    SpawnOptions options;
    options.program = path.string();
    options.set_env["TEL_VIP_PEERS"] = std::nullopt;
    const auto run = try_run(std::move(options), stop);
    // The exit code is not looked at here, unlike in the other two recognisers; the usage text
    // alone decides.
    return run && contains(utf8_lossy(run->err), "usage: tel-vipd");
}

bool is_vip_helper_binary(const fs::path& path, const std::stop_token& stop) {
    SpawnOptions options;
    options.program = path.string();
    const auto run = try_run(std::move(options), stop);
    // Started without arguments, the program must both print its usage and exit with 1. Another
    // program that merely exits with 1 does not pass.
    return run && run->status.code == 1 && contains(utf8_lossy(run->err), "usage: telvoro-vip");
}

bool is_link_binary(const fs::path& path, const std::stop_token& stop) {
    SpawnOptions options;
    options.program = path.string();
    options.args = {"--help"};
    options.set_env["TEL_LINK_TICKET"] = std::nullopt;
    const auto run = try_run(std::move(options), stop);
    // The help text is expected on standard error with exit code 0; the same text on standard
    // output would not be recognised.
    return run && run->status.code == 0 && contains(utf8_lossy(run->err), "tel-link - Lumo Link");
}

CompanionRecognisers system_recognisers(std::stop_token stop) {
    // Each function holds its own copy of the token. Copies share one stop state, so a single
    // request reaches all three, even after the caller's token is gone.
    return CompanionRecognisers{
        .vipd = [stop](const fs::path& path) { return is_vipd_binary(path, stop); },
        .vip_helper = [stop](const fs::path& path) { return is_vip_helper_binary(path, stop); },
        .link = [stop](const fs::path& path) { return is_link_binary(path, stop); },
    };
}

CompanionOutcome install_companion(const std::optional<ReleaseFile>& entry, const fs::path& file,
                                   std::string_view name, const Recogniser& recognise,
                                   const Downloader& download) {
    if (!entry) return CompanionOutcome::not_listed();
    // Any failure counts as "not in place", including a file that does not exist yet, and leads to
    // a download.
    if (verify_staged_file(file, entry->sha256, entry->size)) return CompanionOutcome::done(false, entry->sha256);

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return CompanionOutcome::failed(fmt::format("mkdir: {}", io_error_words(ec.value())));
    // Placed in the same folder so that the final rename stays on one file system and replaces the
    // old program in one step.
    fs::path part = file;
    part += ".part";
    if (auto got = download(entry->url, part, kMaxReleaseBinaryBytes); !got) {
        return CompanionOutcome::failed(fmt::format("download: {}", got.error().message));
    }
    // Checked before it is ever run: nothing downloaded runs unverified.
    Status placed = verify_staged_file(part, entry->sha256, entry->size);
    // Each step runs only if those before it passed, so the error reported is the first one. The
    // order matters: the digest, the execute bits and the check of the path must all be settled
    // before recognise starts the program.
    if (placed) placed = make_executable(part);
    if (placed) placed = may_run_here(part);
    if (placed && !recognise(part)) placed = fail(fmt::format("the {} does not run here", name));
    if (placed && ::rename(part.c_str(), file.c_str()) != 0) {
        placed = fail(fmt::format("rename .part: {}", io_error_words(errno)));
    }
    if (!placed) {
        // The program already in place has not been touched and stays in use; only the rejected
        // download goes.
        fs::remove(part, ec);
        return CompanionOutcome::failed(placed.error().message);
    }
    return CompanionOutcome::done(true, entry->sha256);
}

CompanionOutcomes install_companions(const ReleaseTarget& target, const fs::path& vipd_path,
                                     const Downloader& download, const CompanionRecognisers& recognisers) {
    // The other two go into tel-vipd's folder even when tel-vipd itself is not listed.
    const fs::path folder = vipd_path.parent_path();
    // The members are initialised in this order, and a failed one does not keep the next from
    // being tried.
    return CompanionOutcomes{
        .vipd = install_companion(target.vipd, vipd_path, "tel-vipd", recognisers.vipd, download),
        .vip_helper = install_companion(target.vip_helper, folder / "telvoro-vip", "telvoro-vip",
                                        recognisers.vip_helper, download),
        .link = install_companion(target.link, folder / "tel-link", "tel-link", recognisers.link, download),
    };
}

Status keep_vipd_manifest(const fs::path& vipd_path, std::string_view manifest, std::string_view signature) {
    const fs::path folder = vipd_path.parent_path();
    for (const auto& [name, bytes] : {std::pair{"manifest.json", manifest}, std::pair{"manifest.json.sig", signature}}) {
        const fs::path target = folder / name;
        fs::path temp = target;
        temp += ".tmp";
        // Going through a temporary name means a reader sees the old or the new content, not a
        // half-written file. The first error ends the loop.
        const auto written = replace_file_via_temp(target, temp, bytes, ReplaceOptions{.mode = 0644});
        if (!written) return fail(fmt::format("keep {}: {}", target.string(), error_words(written.error())));
    }
    return {};
}

bool should_keep_manifest(const CompanionOutcomes& o) {
    using K = CompanionOutcome::Kind;
    // A failed tel-vipd gives false even when both others are done. With tel-vipd not listed and
    // tel-link done the answer is true; with nothing listed it is false.
    if (o.vipd.kind == K::Done) return true;
    return o.vipd.kind == K::NotListed && (o.vip_helper.kind == K::Done || o.link.kind == K::Done);
}

}  // namespace telvoro
