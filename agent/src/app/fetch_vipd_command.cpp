// `fetch-vipd --channel <c>`: puts tel-vipd, telvoro-vip and tel-link of the
// channel's signed release where the agent's supervisor takes them.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"
#include "base/text.h"
#include "core/companions.h"
#include "core/layout.h"
#include "core/state_folder.h"
#include "platform/platform.h"
#include "service/curl.h"
#include "update/companion_install.h"
#include "update/release_check.h"
#include "update/release_source.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Downloads a channel's manifest and its signature, checks them, then installs the companions
// listed for this machine's release target into the folder of the staged tel-vipd. The exact
// manifest bytes travel with the parsed form, because they are stored beside tel-vipd as the last
// step before the report. Only tel-vipd and that stored manifest decide the outcome of an install:
// the exit code is 64 for bad usage, 1 when a step they need fails, and 0 otherwise.
constexpr std::uint64_t kMaxManifestBytes = 65536;
constexpr std::uint64_t kMaxSignatureBytes = 1024;

// One verified release. `bytes` stays as downloaded next to the parsed `manifest`, since a
// signature covers exact bytes and writing the parsed form out again need not reproduce them.
struct Fetched {
    Manifest manifest;
    std::string bytes;
    std::string signature;
};

// The first step that fails ends the fetch with its error; the two downloads add a prefix so the
// message tells which of them it was.
Result<Fetched> fetch_release(const ReleaseSource& source, const std::string& channel) {
    auto bytes = curl_get(manifest_url(source, channel), kMaxManifestBytes);
    if (!bytes) return fail(fmt::format("manifest: {}", bytes.error().message));
    auto signature = curl_get(signature_url(source, channel), kMaxSignatureBytes);
    if (!signature) return fail(fmt::format("signature: {}", signature.error().message));
    std::string text = utf8_lossy(*signature);
    auto manifest = verify_and_parse_manifest(*bytes, text, source.keys);
    if (!manifest) return std::unexpected(manifest.error());
    // A good signature does not prove the right channel: a manifest signed for canary but served
    // at the stable URL passes the check above and is turned down here.
    if (manifest->channel != channel) {
        return fail(fmt::format("the manifest is signed for {}, not {}", manifest->channel, channel));
    }
    return Fetched{std::move(*manifest), std::move(*bytes), std::move(text)};
}

// The line of telvoro-vip or tel-link; their failure does not fail the command.
std::string secondary_line(std::string_view name, const CompanionOutcome& outcome, const std::string& version,
                           std::string_view target, const fs::path& path) {
    switch (outcome.kind) {
        case CompanionOutcome::Kind::NotListed:
            return fmt::format("release {} ships no {} for {}", version, name, target);
        case CompanionOutcome::Kind::Failed: return fmt::format("{} NOT installed: {}", name, outcome.error);
        // Done covers both a fresh install and a file that was already in place; `installed` tells
        // them apart in the line below.
        case CompanionOutcome::Kind::Done: break;
    }
    return fmt::format("{} of {} (sha256 {}) {}: {}", name, version, outcome.sha256,
                       outcome.installed ? "installed" : "already in place", path.string());
}

}  // namespace

int fetch_vipd_command(const CommonOptions& options, const ArgList& args) {
    // The first `--channel` counts. The end test has to come before `flag + 1`, and a trailing
    // `--channel` without a value gets the usage text.
    const auto flag = std::ranges::find(args, "--channel");
    if (flag == args.end() || flag + 1 == args.end()) {
        fmt::print(stderr, "fetch-vipd --channel <canary|owner|stable|test>\n");
        return 64;
    }
    const std::string channel = *(flag + 1);
    const InstallLayout layout = resolve_layout(options);
    const std::string target_name(platform::release_target());
    const ReleaseSource source = release_source();

    auto fetched = fetch_release(source, channel);
    if (!fetched) {
        fmt::print(stderr, "fetch-vipd: {}\n", fetched.error().message);
        return 1;
    }
    // A reference into `fetched`, which must stay alive and unmoved until the last print.
    const Manifest& manifest = fetched->manifest;
    const auto target = manifest.targets.find(target_name);
    // A release can list the target and still carry no tel-vipd, so both are tested, the lookup
    // first because `second` cannot be read at the end iterator.
    if (target == manifest.targets.end() || !target->second.vipd) {
        fmt::print(stderr, "fetch-vipd: release {} has no tel-vipd for {}\n", manifest.version, target_name);
        return 1;
    }
    // A value here is the reason for refusal; empty means pass. It runs before the install, so a
    // refused folder receives no companion.
    if (const auto refused = state_folder_not_roots_alone(layout.state_dir)) {
        fmt::print(stderr, "fetch-vipd: state directory {} is not root's alone ({})\n", layout.state_dir.string(),
                   *refused);
        return 1;
    }
    const fs::path vipd_path = staged_vipd_path(layout.state_dir);
    const fs::path folder = vipd_path.parent_path();
    const auto outcomes = install_companions(
        target->second, vipd_path, [](std::string_view url, const fs::path& to, std::uint64_t limit) {
            return curl_download(url, to, limit);
        });
    // Leaving here keeps the new manifest from being stored for a tel-vipd that did not arrive.
    // NotListed has no error text of its own, hence the fixed words.
    if (outcomes.vipd.kind != CompanionOutcome::Kind::Done) {
        const std::string error = outcomes.vipd.kind == CompanionOutcome::Kind::Failed ? outcomes.vipd.error
                                                                                        : std::string("no tel-vipd");
        fmt::print(stderr, "fetch-vipd: {}\n", error);
        return 1;
    }
    // The supervisor checks tel-vipd against the signed manifest kept beside it.
    if (auto kept = keep_vipd_manifest(vipd_path, fetched->bytes, fetched->signature); !kept) {
        fmt::print(stderr, "fetch-vipd: {}\n", kept.error().message);
        return 1;
    }
    // A failed telvoro-vip or tel-link shows up only in these lines on stdout, with exit code 0.
    fmt::print("{}\n{}\ntel-vipd of {} ({}, {}, sha256 {}) {}: {}\n",
               secondary_line("telvoro-vip", outcomes.vip_helper, manifest.version, target_name,
                              folder / "telvoro-vip"),
               secondary_line("tel-link", outcomes.link, manifest.version, target_name, folder / "tel-link"),
               manifest.version, channel, target_name, outcomes.vipd.sha256,
               outcomes.vipd.installed ? "installed" : "already in place", vipd_path.string());
    return 0;
}

}  // namespace telvoro
