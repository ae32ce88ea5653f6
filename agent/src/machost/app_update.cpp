/*
 * Keeps the app current from one loop that waits, reads the channel's manifest, installs a newer
 * bundle and hands over to it. Data moves one way: the manifest gives version, URL and digest, the
 * digest is matched against the zip, and the unpacked bundle must match the version before it is
 * copied into place. A failure comes back as text in UpdateCheck and is saved in the support
 * folder, after which the loop waits and tries again. A successful install ends the loop: the
 * outcome is saved first, then the restart is started, then the shared state is marked as updated.
 */
#include "machost/app_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/files/file_entry.h"
#include "machost/bundle.h"
#include "machost/own_routes.h"

namespace telvoro::machost {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kManifestLimit = 65536;
constexpr std::uint64_t kBundleLimit = 134217728;

// Accepts lower case only, so callers lower the text first. The 64 digits are the 32 bytes of a
// SHA-256.
bool is_hex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool has_white_space(std::string_view text) {
    return std::ranges::any_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Some trimmed line that begins with `prefix`; the rest of the first one.
std::optional<std::string> line_after(std::string_view text, std::string_view prefix) {
    // The first match wins, which matters for codesign's repeated "Authority=" lines. A line
    // holding just the prefix gives an empty text, which differs from nullopt for no such line.
    for (const auto line : split(text, '\n')) {
        const std::string_view trimmed = trim(line);
        if (trimmed.starts_with(prefix)) return std::string(trim(trimmed.substr(prefix.size())));
    }
    return std::nullopt;
}

// Tries a real file creation instead of reading permission bits, so a read-only volume or an
// access list counts too.
bool parent_writable(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    if (parent.empty()) return false;
    const fs::path probe = parent / fmt::format(".telvoro-write-test-{}", ::getpid());
    // O_EXCL lets the open succeed only by creating the file, so the unlink below can't remove
    // something that was there before. A leftover of the same name makes the folder count as not
    // writable.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Unpacks the download and checks the bundle is what the manifest published:
// its signature, team, notarization, identifier and version.
std::optional<std::string> check_new_bundle(const fs::path& zip, const fs::path& unpacked, const std::string& version,
                                            const AppUpdateSettings& settings, fs::path& bundle) {
    if (run_with_merged_output("ditto", {"-x", "-k", zip.string(), unpacked.string()}, kCopyLimit).exit_code != 0) {
        return "the download could not be unpacked";
    }
    // Set before the checks have run, so the caller may use `bundle` only when nullopt comes back.
    bundle = unpacked / kAppBundleName;
    std::error_code ec;
    if (!fs::exists(bundle, ec)) return "the download holds no Telvoro Automation.app";
    const std::string path = bundle.string();
    if (run_with_merged_output("codesign", {"--verify", "--strict", "--deep", path}, kCopyLimit).exit_code != 0) {
        return "the signature is not valid";
    }
    // codesign writes these details to standard error, hence the merged output, and lists the
    // "Authority=" lines only at this verbosity. The exit code isn't tested: a failed run lacks
    // the authority line and is refused below.
    const MergedRun details = run_with_merged_output("codesign", {"-dv", "--verbose=2", path});
    const std::string team = line_after(details.text, "TeamIdentifier=").value_or("");
    if (team != settings.team_id) return fmt::format("signed by team '{}', not {}", team, settings.team_id);
    if (!line_after(details.text, "Authority=Developer ID Application:")) {
        return "not signed with a Developer ID Application certificate";
    }
    const MergedRun assessed = run_with_merged_output("spctl", {"-a", "-t", "exec", "-vv", path}, kCopyLimit);
    // Both tests are needed, because spctl can accept an app for other reasons, such as a local
    // rule. The source line narrows that to notarized ones.
    if (assessed.exit_code != 0 || assessed.text.find("source=Notarized Developer ID") == std::string::npos) {
        return "not notarized";
    }
    const std::string plist = fmt::format("{}/Contents/Info.plist", path);
    const MergedRun id = run_with_merged_output("PlistBuddy", {"-c", "Print :CFBundleIdentifier", plist});
    if (id.exit_code != 0 || trim(id.text) != kLoginItemLabel) return "not Telvoro Automation";
    const MergedRun said = run_with_merged_output("PlistBuddy", {"-c", "Print :CFBundleShortVersionString", plist});
    // Compares text, not numbers: a manifest saying "1.2.60-a" needs a bundle saying exactly that.
    // Without this test an older bundle under a newer number would be installed again at each
    // check.
    if (said.exit_code != 0 || trim(said.text) != version) {
        return fmt::format("the bundle says version {}, the manifest {}", trim(said.text), version);
    }
    return std::nullopt;
}

// Downloads the bundle into the work folder, checks its digest and bundle, and
// puts it in place of the running one.
UpdateCheck fetch_and_install(const std::string& url, const std::string& digest, const std::string& version,
                              const fs::path& running, const fs::path& home, const fs::path& work,
                              const AppUpdateSettings& settings) {
    const fs::path zip = work / "update.zip";
    if (auto got = curl_download(url, zip, kBundleLimit, settings.curl); !got) return {got.error().message, {}};
    auto hash = sha256_file(zip.string());
    if (!hash) return {fmt::format("hash: {}", hash.error().message), {}};
    // Compared before unpacking, so ditto is given only the published bytes. `digest` must already
    // be lower case, as check_app_update makes it.
    if (to_lower_ascii(*hash) != digest) return {"the download's sha256 is not the published one", {}};
    fs::path bundle;
    if (auto refused = check_new_bundle(zip, work / "x", version, settings, bundle)) return {refused, {}};
    // The running bundle is replaced where it stands if its folder can be written to. Otherwise
    // the new one goes to the Applications folder under `home`, and the old one stays.
    const fs::path target = parent_writable(running) ? running : installed_bundle_path(home);
    if (auto replaced = replace_bundle_atomically(bundle, target); !replaced) return {replaced.error().message, {}};
    // In a new place the login item must be rewritten before the restart, or launchd would start
    // the old executable again.
    if (!same_path(target, running)) install_login_item(home, bundle_executable_path(target));
    return {std::nullopt, target};
}

void restart_from(const fs::path& home, const fs::path& target) {
    log_info("agent host: the new version is in {} - restarting", target.string());
    // The script addresses launchd by user id, not by `home`, so with some other home folder it
    // would restart the real user's login item.
    if (!is_process_home(home)) return;
    const std::string script = restart_script(::getuid(), login_item_plist_path(home, kLoginItemLabel), target);
    if (auto started = start_detached("sh", {"-c", script}); !started) {
        log_warn("agent host: could not start the restart ({})", started.error().message);
    }
}

// Sleeps `seconds` unless a stop is asked first; true when asked.
bool sleep_or_stop(std::stop_token& stop, std::int64_t seconds) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies `wake`; the wait ends by time or by the stop token. The predicate stays
    // false, so a spurious wake-up goes back to waiting, and stop_requested() gives the answer.
    return wake.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; }) || stop.stop_requested();
}

}  // namespace

// Turns "1.2.54-rc1" into {1, 2, 54}; "1.2" and "1..3" give nullopt. The suffix is dropped, so
// "1.2.54-rc1" and "1.2.54" compare equal.
std::optional<ThreePartVersion> parse_three_part_version(std::string_view text) {
    std::string_view core = trim(text);
    core = core.substr(0, core.find_first_of("-+"));
    const auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    ThreePartVersion version{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (parts[i].empty() || !std::ranges::all_of(parts[i], [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const auto number = parse_u64_saturating(parts[i]);
        if (!number) return std::nullopt;
        version[i] = *number;
    }
    return version;
}

// A wrong type and a missing field look alike to the caller: a manifest with "version": 5 is
// refused with "manifest: no version".
std::string json_string_field(const Json& object, std::string_view name) {
    if (!object.is_object()) return {};
    const auto it = object.find(std::string(name));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Has three outcomes: an error, an installed path, or neither when nothing newer is published. The
// manifest's fields are checked before the versions are compared, so a faulty manifest is reported
// even on a current host.
UpdateCheck check_app_update(const fs::path& running_bundle, const fs::path& home, const fs::path& support_dir,
                             const AppUpdateSettings& settings) {
    const std::string channel = read_automation_channel(support_dir);
    auto text = curl_get(fmt::format("{}{}.json", settings.download_base, channel), kManifestLimit, settings.curl);
    if (!text) return {text.error().message, {}};
    const auto manifest = parse_json(*text);
    if (!manifest || !manifest->is_object()) return {"manifest: not JSON", {}};
    const std::string version_field = json_string_field(*manifest, "version");
    const std::string version_text = std::string(trim(version_field));
    const auto published = parse_three_part_version(version_text);
    if (!published) return {"manifest: no version", {}};
    const std::string url = json_string_field(*manifest, "url");
    // The prefix ties the download to the same base as the manifest, and ".." is refused because
    // it could climb out of that base again.
    if (!url.starts_with(settings.download_base) || url.find("..") != std::string::npos || has_white_space(url)) {
        return {fmt::format("manifest: the bundle's URL is not on {}", settings.download_base), {}};
    }
    const std::string digest = to_lower_ascii(json_string_field(*manifest, "sha256"));
    if (!is_hex64(digest)) return {"manifest: no sha256", {}};
    const auto running = parse_three_part_version(settings.running_version);
    // Arrays compare number by number, so 1.10.0 is newer than 1.9.9, and an equal version ends
    // here. A running version that can't be parsed doesn't block the update.
    if (running && *published <= *running) return {};
    log_info("agent host: Telvoro Automation {} is published ({}) - updating from {}", version_text, channel,
             settings.running_version);
    const fs::path work = support_dir / "update-download";
    std::error_code ec;
    // Clears what an interrupted run left, so old files don't mix with the new unpacking. `ec` is
    // then set anew by create_directories, whose result is the one tested.
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) return {fmt::format("work dir: {}", io_error_words(ec.value())), {}};
    UpdateCheck check = fetch_and_install(url, digest, version_text, running_bundle, home, work, settings);
    // Reached after success and failure alike; the bundle was copied to its target, so nothing
    // installed lies in here.
    fs::remove_all(work, ec);
    return check;
}

// `failingSince` keeps the time at which the present error began. The same error at 1000 and 5000
// leaves 1000 with lastCheck 5000, a different one at 9000 sets 9000, and a success sets null.
void save_host_update_state(const fs::path& support_dir, std::int64_t now, const std::optional<std::string>& error) {
    const Json current = build_host_update_answer(support_dir);
    Json failing_since = nullptr;
    if (error) {
        // The whole message is compared, so a text with a changed detail starts a new failing
        // period.
        const bool same = current.contains("error") && current["error"].is_string() &&
                          current["error"].get<std::string>() == *error;
        failing_since = same && current.contains("failingSince") && current["failingSince"].is_number()
                            ? current["failingSince"]
                            : Json(now);
    }
    const Json state{{"lastCheck", now}, {"error", error ? Json(*error) : Json(nullptr)}, {"failingSince", failing_since}};
    [[maybe_unused]] const auto saved = write_cli_choices(support_dir / "update.json", state.dump());
}

// The sleep gives the calling host time to end by itself. bootout drops the loaded job so that
// bootstrap can read the plist afresh; with no plist, or when bootstrap fails, the bundle is
// opened directly. User id 501 addresses the domain gui/501.
std::string restart_script(unsigned uid, const fs::path& plist, const fs::path& target) {
    const std::string quoted = shell_quote(plist.string());
    return fmt::format(
        "sleep 2; /bin/launchctl bootout gui/{}/{} 2>/dev/null; if [ -f {} ] && /bin/launchctl bootstrap gui/{} {}; "
        "then exit 0; fi; /usr/bin/open -n {}",
        uid, kLoginItemLabel, quoted, uid, quoted, shell_quote(target.string()));
}

void run_app_update(std::stop_token stop, fs::path bundle, fs::path home, std::shared_ptr<DesktopHostState> state,
                    AppUpdateSettings settings) {
    std::mt19937_64 random{std::random_device{}()};
    auto between = [&random](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    // The first check comes 60 to 300 seconds after the start, later ones 19800 to 23400 seconds
    // apart (5.5 to 6.5 hours), so hosts started together don't all ask at once.
    if (sleep_or_stop(stop, 60 + between(0, 240))) return;
    for (;;) {
        const UpdateCheck check = check_app_update(bundle, home, state->support_dir, settings);
        if (check.error) log_warn("agent host: update failed: {}", *check.error);
        // Saved before any restart, since the script's bootout may end this process.
        save_host_update_state(state->support_dir, real_clock().now_unix(), check.error);
        if (check.installed) {
            restart_from(home, *check.installed);
            state->updated = true;
            return;
        }
        if (sleep_or_stop(stop, 19800 + between(0, 3600))) return;
    }
}

}  // namespace telvoro::machost
