#pragma once
// Bringing the companion programs (tel-vipd, telvoro-vip, tel-link) to a
// release: each downloaded beside its place, checked against the manifest,
// recognised by a run and renamed into place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"
#include "update/manifest.h"
#include "update/release_source.h"

namespace telvoro {

// How long a downloaded program may run when it is tried out: a program that
// hangs counts as one that does not run here.
inline constexpr std::chrono::seconds kTryRunLimit{30};

// Downloads a URL to a file with a size limit (curl_download in the agent).
using Downloader =
    std::function<Status(std::string_view url, const std::filesystem::path& target, std::uint64_t limit)>;

// One companion's outcome.
struct CompanionOutcome {
    enum class Kind { NotListed, Done, Failed };
    Kind kind = Kind::NotListed;
    bool installed = false;  // Done: replaced (true) or already in place (false)
    std::string sha256;      // Done: the manifest's digest of the file
    std::string error;       // Failed

    static CompanionOutcome not_listed() { return {}; }
    static CompanionOutcome done(bool installed, std::string sha256) {
        return {Kind::Done, installed, std::move(sha256), {}};
    }
    static CompanionOutcome failed(std::string error) { return {Kind::Failed, false, {}, std::move(error)}; }
};

struct CompanionOutcomes {
    CompanionOutcome vipd;
    CompanionOutcome vip_helper;
    CompanionOutcome link;
};

// Whether the program at a path is that companion; a run cut short by `stop`
// is not recognised.
using Recogniser = std::function<bool(const std::filesystem::path&)>;
bool is_vipd_binary(const std::filesystem::path& path, const std::stop_token& stop = {});
bool is_vip_helper_binary(const std::filesystem::path& path, const std::stop_token& stop = {});
bool is_link_binary(const std::filesystem::path& path, const std::stop_token& stop = {});

// A downloaded program is tried out with the agent's rights: as root, only
// from a path no one else could have written ("{path} passed over: ...").
Status may_run_here(const std::filesystem::path& program);

// Runs the program to its end with stdout and stderr captured, retrying the
// start for up to 3 s while the file is still busy being written. The run is
// stopped at `limit` with its process group and then counts as failed
// (timed_out set); at `stop` it is killed with its group and fails with
// ECANCELED.
Result<CaptureResult> output_with_busy_retry(SpawnOptions options, std::chrono::milliseconds limit,
                                             const std::stop_token& stop = {});

// One companion: nothing when the entry is absent, nothing downloaded when the
// file in place already matches.
CompanionOutcome install_companion(const std::optional<ReleaseFile>& entry, const std::filesystem::path& file,
                                   std::string_view name, const Recogniser& recognise,
                                   const Downloader& download);

// tel-vipd at `vipd_path`, then telvoro-vip and tel-link in its folder.
struct CompanionRecognisers {
    Recogniser vipd;
    Recogniser vip_helper;
    Recogniser link;
};
// The three is_*_binary runs, each cut short by `stop`.
CompanionRecognisers system_recognisers(std::stop_token stop = {});
CompanionOutcomes install_companions(const ReleaseTarget& target, const std::filesystem::path& vipd_path,
                                     const Downloader& download,
                                     const CompanionRecognisers& recognisers = system_recognisers());

// manifest.json and manifest.json.sig beside tel-vipd, each through a
// temporary file and a rename; "keep {path}: {kind}" on failure.
Status keep_vipd_manifest(const std::filesystem::path& vipd_path, std::string_view manifest,
                          std::string_view signature);

// The kept manifest is written after a companion step when tel-vipd is done,
// or when it is not listed and another companion is.
bool should_keep_manifest(const CompanionOutcomes& outcomes);

// "{kind in words}" of an error from the system, else its message.
std::string error_words(const Error& error);

}  // namespace telvoro
