/*
 * Installs an official Node.js build into a folder of its own below the home, for devices where
 * none was found. The newest LTS version is picked from the distribution site's release list, with
 * a built-in version as fallback; its archive is then fetched, compared with the published
 * SHA-256, unpacked in a temporary folder, started once as a trial and only then renamed to its
 * final place. Where the home has an owner to act for, folders, tar and the trial start run with
 * that owner's rights, while the download itself stays outside the owner's reach. A requested stop
 * is checked after the long steps and takes precedence over their own errors.
 */
#include "automation/framework/node_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/context.h"
#include "automation/model/store.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/config.h"
#include "host/files/run_as.h"
#include "platform/captured_run.h"
#include "platform/platform.h"
#include "update/file_digest.h"

namespace telvoro {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Upper limits handed to the transport for the release list, the checksum list and the archive: 16
// MiB, 1 MiB and 256 MiB. A release that outgrows the last one needs it raised.
constexpr std::uint64_t kReleaseListLimit = 16777216;
constexpr std::uint64_t kChecksumListLimit = 1048576;
constexpr std::uint64_t kArchiveLimit = 268435456;
// Longest piece of a program's output that is quoted in an error message.
constexpr std::size_t kDetailBytes = 300;

// Follows links on purpose: npm and npx are links in the official archives, and they count when
// their target is a regular file.
bool regular_file_at(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Uses lstat, so a link to a folder is not a plain folder, even if its target is one.
bool is_plain_folder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A dangling link counts as existing here, where stat would report nothing at the path.
bool exists_unfollowed(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string platform_words() { return fmt::format("{} {}", platform::system_name(), platform::processor_name()); }

std::string cut(std::string_view text) { return std::string(truncate_utf8(text, kDetailBytes)); }

// The release list gives "lts" as false or as the name of the LTS line, so anything present other
// than null and false counts as marked.
bool lts_marked(const Json& release) {
    const auto it = release.find("lts");
    return it != release.end() && !it->is_null() && *it != Json(false);
}

// The string check has to come before get_ref, which throws on another type; odd entries are
// skipped rather than failing the whole list.
bool lists_file(const Json& release, std::string_view key) {
    const auto it = release.find("files");
    if (it == release.end() || !it->is_array()) return false;
    for (const Json& file : *it) {
        if (file.is_string() && file.get_ref<const std::string&>() == key) return true;
    }
    return false;
}

// The newest LTS release for this device in the list, or none.
std::optional<std::string> newest_lts(const Json& list, std::string_view key) {
    if (!list.is_array()) return std::nullopt;
    std::optional<std::string> chosen;
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> best{};
    for (const Json& release : list) {
        if (!release.is_object() || !lts_marked(release) || !lists_file(release, key)) continue;
        const auto version = release.find("version");
        if (version == release.end() || !version->is_string()) continue;
        // Only "v" and three numbers pass, so the version can later serve as one part of a URL and
        // as a folder name.
        const auto parsed = parse_node_version(version->get_ref<const std::string&>());
        if (!parsed) continue;
        // Tuples compare number by number, so v10.2.0 beats v9.9.9, which a text comparison would
        // get wrong. The list's order does not matter.
        if (!chosen || *parsed >= best) {
            best = *parsed;
            chosen = version->get<std::string>();
        }
    }
    return chosen;
}

// Never fails: with no transport, an unreadable list or no matching LTS it logs the reason and
// returns the platform's fallback version. A stop also yields the fallback, without a log line, so
// the caller must check for the stop before using the result.
std::string choose_release(const NodeInstallSetup& setup, HttpTransport* transport, const NodePlatform& platform) {
    auto text = transport ? transport->get(setup.dist_base + "/index.json", kReleaseListLimit)
                          : Result<std::string>(fail("no web transport"));
    // A fetch the stop cut short says nothing of the list: the caller ends.
    if (!text && setup.stop.stop_requested()) return platform.fallback_version;
    Json list;
    // With exceptions switched off, broken JSON gives a discarded value, which the next check
    // tells apart from a readable list.
    if (text) list = Json::parse(*text, nullptr, false);
    if (!text || list.is_discarded()) {
        const std::string why = text ? std::string("not JSON") : text.error().message;
        setup.add_line(fmt::format("the Node.js release list could not be read ({}) - using {}", why,
                                   platform.fallback_version));
        return platform.fallback_version;
    }
    if (auto chosen = newest_lts(list, platform.index_key)) return *chosen;
    setup.add_line(fmt::format("the Node.js release list names no LTS for {} - using {}", platform.index_key,
                               platform.fallback_version));
    return platform.fallback_version;
}

bool is_hex64(std::string_view word) {
    if (word.size() != 64) return false;
    for (char c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Finds the archive's line in the checksum list, which has the form "<64 hex digits>
// node-v26.14.0-linux-x64.tar.gz". The second word must equal the archive name in full, so the
// entries for other platforms and formats do not match. The digest is lowercased because it is
// compared as text later.
std::optional<std::string> expected_digest(std::string_view list, std::string_view archive) {
    const std::string text = utf8_lossy(list);
    for (std::string_view line : split(text, '\n')) {
        std::vector<std::string_view> words;
        std::size_t i = 0;
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            const std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() == 2 && words[1] == archive && is_hex64(words[0])) return to_lower_ascii(words[0]);
    }
    return std::nullopt;
}

// Prefers a tar at a fixed system path; the bare name is the last resort and leaves the lookup to
// the process start.
fs::path system_tar() {
    for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
        if (regular_file_at(candidate)) return candidate;
    }
    return "tar";
}

std::string random_hex8() {
    const auto bytes = random_bytes(4);
    return hex_lower(std::span<const std::uint8_t>(bytes));
}

// Fails once the agent's stop was asked for: what a cut transfer or program
// left is no reason to go on, nor to name another cause.
Status not_stopped(const NodeInstallSetup& setup) {
    if (setup.stop.stop_requested()) return fail(std::string(kStoppingText));
    return {};
}

// Removes the folder whenever the installation ends, as whom it belongs to.
struct TempFolder {
    fs::path path;
    std::optional<HomeOwner> owner;
    ~TempFolder() {
        // An empty path means there is nothing to remove, which is how download_and_place switches
        // off the second guard when both would hold the same folder.
        if (path.empty()) return;
        if (const auto acting = RunAsOwner::enter(owner)) (void)remove_path_if_exists(path);
    }
};

// Runs `step` with the home owner's file-system rights: what the agent makes
// in the owner's Node folder is the owner's, and no link the owner plants
// leads it anywhere the owner could not go.
template <class Step>
auto as_owner(const std::optional<HomeOwner>& owner, Step&& step) -> decltype(step()) {
    const auto acting = RunAsOwner::enter(owner);
    // If the owner's rights cannot be taken on, the step is not run at all, rather than run with
    // the agent's own rights. The step must return a Result or Status so that this error fits its
    // type.
    if (!acting) return std::unexpected(acting.error());
    return step();
}

// A folder of root's beside the home for the download: the owner may read
// the archive in it (to unpack it as the owner) but can change nothing there.
Result<fs::path> make_download_folder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "telvoro-node-XXXXXX").string();
    // mkdtemp writes the final name into the pattern itself, so the string is the real path
    // afterwards. If the temp path lookup failed, the message uses its code, since errno was not
    // set by that.
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        return fail(fmt::format("no temporary folder for the download: {}", io_error_words(ec ? ec.value() : errno)));
    }
    // mkdtemp creates the folder with mode 0700; 0711 lets the owner reach the archive by its
    // known name without listing or changing the folder.
    if (::chmod(pattern.c_str(), 0711) != 0) {
        // Saved first, because removing the folder may overwrite errno.
        const int err = errno;
        (void)remove_path_if_exists(pattern);
        return fail(fmt::format("no temporary folder for the download: {}", io_error_words(err)));
    }
    return fs::path(pattern);
}

// Clears what an interrupted installation left behind. It removes every ".tmp-" entry, even one in
// use, so it must run before this installation makes its own and while no other one works in the
// same root.
void remove_leftover_temps(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(".tmp-")) (void)remove_path_if_exists(it->path());
    }
}

Status unpack(const NodeInstallSetup& setup, const std::optional<HomeOwner>& owner, const fs::path& archive,
              const fs::path& into) {
    SpawnOptions command;
    command.run_as = owner;
    command.program = setup.tar_program.value_or(system_tar()).string();
    // --no-same-owner gives the files to the user running tar instead of the user ids recorded in
    // the archive.
    command.args = {"--no-same-owner", "-xzf", archive.string(), "-C", into.string()};
    // A fixed PATH, so that the gzip a tar may call for -z is looked up in the system folders
    // only.
    command.set_env["PATH"] = "/usr/bin:/bin";
    const CapturedRun run = run_group_by_lines(std::move(command), setup.tar_limit, nullptr, setup.stop);
    if (run.exited && run.code == 0 && !run.timed_out) return {};
    // The most telling cause wins: a failure to run the program, then its stderr, then the exit
    // code, with -1 when it did not exit by itself.
    std::string detail;
    if (run.error) {
        detail = *run.error;
    } else if (!trim(run.stderr_text).empty()) {
        detail = cut(trim(run.stderr_text));
    } else {
        detail = fmt::format("tar exit {}", run.exited ? run.code : -1);
    }
    return fail(fmt::format("the Node.js archive could not be unpacked ({})", detail));
}

// A trial run shows that the build really works here, for instance with the device's system
// libraries. The output must equal the version including its "v"; the exit code is not consulted,
// and what was printed instead, or else stderr, becomes the detail.
Status test_start(const NodeInstallSetup& setup, const std::optional<HomeOwner>& owner, const NodeToolchain& toolchain,
                  std::string_view version) {
    SpawnOptions command;
    command.run_as = owner;
    command.program = toolchain.node.string();
    command.args = {"--version"};
    const CapturedRun run = run_group_by_lines(std::move(command), setup.version_limit, nullptr, setup.stop);
    const std::string_view printed = trim(run.stdout_text);
    if (printed == version) return {};
    const std::string_view detail = printed.empty() ? trim(run.stderr_text) : printed;
    return fail(fmt::format("the downloaded Node.js {} does not start on this device ({})", version, cut(detail)));
}

Result<NodeToolchain> move_into_place(const fs::path& tree, const fs::path& target) {
    // rename cannot replace a folder that has content. A target still present here is one
    // install_node found incomplete, so it is cleared away first.
    if (exists_unfollowed(target)) {
        if (auto removed = remove_path_if_exists(target); !removed) {
            return fail(fmt::format("{}: {}", target.string(), error_words(removed.error())));
        }
    }
    // The tree lies in a temporary folder below the same root as the target, so the rename
    // normally stays on one file system and the version folder appears in one step, never half
    // filled.
    if (::rename(tree.c_str(), target.c_str()) != 0) {
        return fail(fmt::format("{} cannot be created: {}", target.string(), io_error_words(errno)));
    }
    // Looked up again because the paths found before the move pointed into the temporary folder.
    auto toolchain = node_toolchain_in(target / "bin");
    if (!toolchain) return fail(fmt::format("{} is not complete after the move", target.string()));
    toolchain->source = "telvoro";
    return *toolchain;
}

// Steps from the checksum list to the moved tree, inside the temporary folder.
Result<NodeToolchain> download_and_place(const NodeInstallSetup& setup, const std::optional<HomeOwner>& owner,
                                         HttpTransport& transport, const NodePlatform& platform,
                                         const std::string& version, const fs::path& root, const fs::path& target) {
    // For v26.14.0 on linux-x64 this is "node-v26.14.0-linux-x64". It names the archive, once the
    // extension is added, and also the single top folder expected inside it.
    const std::string base_name = fmt::format("node-{}-{}", version, platform.platform);
    const std::string archive_name = fmt::format("{}.{}", base_name, platform.extension);
    const std::string release_url = fmt::format("{}/{}", setup.dist_base, version);

    auto sums = transport.get(release_url + "/SHASUMS256.txt", kChecksumListLimit);
    // Asked before the result is looked at, so that a transfer cut by the stop is not reported as
    // a device that is offline.
    if (auto going = not_stopped(setup); !going) return std::unexpected(going.error());
    if (!sums) {
        return fail(fmt::format("the Node.js checksums could not be downloaded from {} ({}) - is this device online?",
                                url_host(setup.dist_base), sums.error().message));
    }
    const auto expected = expected_digest(*sums, archive_name);
    if (!expected) return fail(fmt::format("SHASUMS256.txt of Node.js {} names no {}", version, archive_name));

    // Placed below the root rather than in the system's temp folder, so that the finished tree can
    // be renamed into place. The random part keeps the name from meeting an existing folder.
    const fs::path temp = root / (".tmp-" + random_hex8());
    if (auto made = as_owner(owner, [&] { return make_plain_folder(temp); }); !made) {
        return std::unexpected(made.error());
    }
    const TempFolder cleanup{temp, owner};
    // With an owner, the archive goes into a separate folder the owner cannot write to, so the
    // bytes that were checked are the bytes that get unpacked. Without one, the temporary folder
    // serves for both.
    const auto download_folder = owner ? make_download_folder() : Result<fs::path>(temp);
    if (!download_folder) return std::unexpected(download_folder.error());
    // Declared after the other guard, so it is destroyed first. It carries no owner because this
    // folder was made with the agent's own rights.
    const TempFolder download_cleanup{owner ? *download_folder : fs::path(), std::nullopt};

    setup.add_line(fmt::format("downloading {}/{} (about {} MB)", release_url, archive_name, platform.size_mb));
    const fs::path archive = *download_folder / archive_name;
    if (auto got = transport.download(release_url + "/" + archive_name, archive, kArchiveLimit); !got) {
        if (auto going = not_stopped(setup); !going) return std::unexpected(going.error());
        return fail(fmt::format("Node.js {} could not be downloaded ({})", version, got.error().message));
    }
    const auto digest = sha256_file_hex(archive);
    if (!digest) return fail(fmt::format("the Node.js download cannot be read: {}", error_words(digest.error())));
    // Nothing from the archive is unpacked or run before this comparison has passed.
    if (digest->sha256 != *expected) {
        return fail(fmt::format("the Node.js download does not match its published checksum (SHA-256 {}, expected "
                                "{}) - nothing was installed",
                                digest->sha256, *expected));
    }
    // Whole megabytes, rounded down: 62914559 bytes show as 59 MB.
    setup.add_line(fmt::format("checksum ok (SHA-256 {}..., {} MB)", digest->sha256.substr(0, 16),
                               digest->size / 1048576));

    // tar runs as the owner, who needs read access to a file the agent created; writing stays with
    // the agent.
    if (owner) (void)::chmod(archive.c_str(), 0644);
    const fs::path unpacked = temp / "x";
    if (auto made = as_owner(owner, [&] { return make_plain_folder(unpacked); }); !made) {
        return std::unexpected(made.error());
    }
    if (auto done = unpack(setup, owner, archive, unpacked); !done) {
        if (auto going = not_stopped(setup); !going) return std::unexpected(going.error());
        return std::unexpected(done.error());
    }
    const fs::path tree = unpacked / base_name;
    // The top folder must be a real folder, not a link, and hold all three programs before any of
    // them is started.
    auto toolchain = is_plain_folder(tree) ? node_toolchain_in(tree / "bin") : std::nullopt;
    if (!toolchain) return fail(fmt::format("the Node.js archive has no {}/ with node, npm and npx", base_name));
    if (auto started = test_start(setup, owner, *toolchain, version); !started) {
        if (auto going = not_stopped(setup); !going) return std::unexpected(going.error());
        return std::unexpected(started.error());
    }
    // The return value is built before the two guards are destroyed, so the tree has already left
    // the temporary folder when that is removed.
    return as_owner(owner, [&] { return move_into_place(tree, target); });
}

}  // namespace

// All three programs must be there, or there is no toolchain. The source stays empty for the
// caller to fill in.
std::optional<NodeToolchain> node_toolchain_in(const fs::path& bin) {
    NodeToolchain toolchain{bin, bin / "node", bin / "npm", bin / "npx", {}};
    if (!regular_file_at(toolchain.node) || !regular_file_at(toolchain.npm) || !regular_file_at(toolchain.npx)) {
        return std::nullopt;
    }
    return toolchain;
}

// No value means there is no build to offer: install_node then fails with a message, and the offer
// reports canInstall as false.
std::optional<NodePlatform> node_platform_for(std::string_view system, std::string_view processor) {
    if (processor != "x86_64") return std::nullopt;
    if (system == "macos") return NodePlatform{"osx-x64-tar", "darwin-x64", "tar.gz", "v26.14.0", 60};
    if (system == "linux") return NodePlatform{"linux-x64", "linux-x64", "tar.gz", "v26.14.0", 60};
    return std::nullopt;
}

std::optional<NodePlatform> node_platform() {
    return node_platform_for(platform::system_name(), platform::processor_name());
}

// "v26.14.0" gives {26, 14, 0}. A missing "v", a suffix such as "-rc.1" or a number of parts other
// than three gives no value.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_node_version(std::string_view text) {
    if (!text.starts_with('v')) return std::nullopt;
    const std::vector<std::string_view> parts = split(text.substr(1), '.');
    if (parts.size() != 3) return std::nullopt;
    std::uint32_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        // Six digits at most keep each number below 1000000, far within 32 bits, so the sum below
        // cannot overflow.
        if (parts[i].empty() || parts[i].size() > 6) return std::nullopt;
        for (char c : parts[i]) {
            if (c < '0' || c > '9') return std::nullopt;
            numbers[i] = numbers[i] * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    return std::tuple{numbers[0], numbers[1], numbers[2]};
}

// Makes one level only, so the parent must exist. A folder that is already there is fine.
Status make_plain_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(fmt::format("{} cannot be created: {}", path.string(), io_error_words(errno)));
    }
    // EEXIST also comes back for a file or a link at the path, so what is there has to be checked;
    // a link is refused even when it leads to a folder.
    if (!is_plain_folder(path)) return fail(fmt::format("{} is not a plain folder", path.string()));
    return {};
}

fs::path node_root_dir(const fs::path& home) { return home / "telvoro" / "node"; }

// Compares the paths as text, without resolving links. For home /h, /h/telvoro/node/v26.14.0/bin
// leaves "v26.14.0/bin" and is the agent's own; /usr/bin leaves a path starting with ".." and is
// not. An empty result means the two cannot be related, such as one relative and one absolute
// path.
bool is_own_node_install(const fs::path& home, const fs::path& bin) {
    const fs::path rel = bin.lexically_normal().lexically_relative(node_root_dir(home).lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// An unset or blank variable means the default site. Trailing slashes are dropped because callers
// append "/index.json" and "/<version>". The scheme is compared in lower case, but the address is
// returned as written; plain http passes only when the separate setting allows it.
Result<std::string> node_dist_base() {
    const char* set = std::getenv(std::string(kNodeDistUrlEnv).c_str());
    std::string base(set != nullptr && !trim(set).empty() ? trim(set) : kDefaultNodeDistUrl);
    while (base.ends_with('/')) base.pop_back();
    const std::string lowered = to_lower_ascii(base);
    if (lowered.starts_with("https://")) return base;
    const char* insecure = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str());
    if (lowered.starts_with("http://") &&
        insecure_urls_allowed(insecure ? std::optional<std::string_view>(insecure) : std::nullopt)) {
        return base;
    }
    return fail(fmt::format("the Node.js distribution site {} is not an https:// address", base));
}

// Answers without any network access, so "willInstall" names the built-in fallback version; the
// installation itself may pick a newer one from the release list.
Json node_install_offer(const fs::path& home) {
    const auto platform = node_platform();
    const auto base = node_dist_base();
    const char* set = std::getenv(std::string(kNodeDistUrlEnv).c_str());
    // A refused address is still shown, so that the reader sees which site is configured.
    const std::string shown = base ? *base : std::string(set != nullptr ? trim(set) : kDefaultNodeDistUrl);
    return Json{{"adminNeeded", false},
                {"canInstall", platform.has_value()},
                {"folder", node_root_dir(home).string()},
                {"found", false},
                {"from", url_host(shown)},
                {"platform", platform_words()},
                {"sizeMB", platform ? Json(platform->size_mb) : Json(nullptr)},
                {"willInstall", platform ? Json(platform->fallback_version) : Json(nullptr)}};
}

// Returns the toolchain in its final folder, marked with source "telvoro". Every early return
// leaves an already installed version as it was, because the target is not touched before the last
// step of download_and_place.
Result<NodeToolchain> install_node(const NodeInstallSetup& setup) {
    const std::shared_ptr<HttpTransport> transport = setup.transport;
    const auto platform = node_platform();
    if (!platform) {
        return fail(fmt::format("Node.js has no official build for this device ({}) - install Node.js for the "
                                "service user",
                                platform_words()));
    }
    const std::string version = choose_release(setup, transport.get(), *platform);
    // Needed right after the choice, which returns a fallback version when it was stopped.
    if (auto going = not_stopped(setup); !going) return std::unexpected(going.error());
    setup.add_line(fmt::format("Node.js not found - installing Node.js {} for this user", version));

    // Node runs for the home as its owner, and is the owner's.
    const auto owner = home_owner_of(setup.home.string());
    if (!owner) return fail(fmt::format("Node.js cannot be installed: {}", error_words(owner.error())));
    const fs::path root = node_root_dir(setup.home);
    // The result may hold no owner, which means the agent works with its own rights. In that case
    // only the last folder is made, so its parent must already be there.
    if (auto made = *owner ? make_owner_folders(*owner, root) : make_plain_folder(root); !made) {
        return std::unexpected(made.error());
    }
    const fs::path target = root / version;
    // A complete folder of this version is used as it is, without another download. An incomplete
    // one does not count and is replaced at the end.
    if (auto present = node_toolchain_in(target / "bin")) {
        setup.add_line(fmt::format("Node.js {} is already in {}", version, target.string()));
        present->source = "telvoro";
        return *present;
    }
    // Best effort: if the owner's rights cannot be taken on, the leftovers stay and the
    // installation goes on, since its own folder gets a new random name.
    if (const auto acting = RunAsOwner::enter(*owner)) remove_leftover_temps(root);
    // Checked only now, so that a version already in place can be used even without a transport.
    if (!transport) {
        return fail(fmt::format("the Node.js checksums could not be downloaded from {} (no web transport) - is this "
                                "device online?",
                                url_host(setup.dist_base)));
    }
    auto toolchain = download_and_place(setup, *owner, *transport, *platform, version, root, target);
    if (!toolchain) return toolchain;
    setup.add_line(fmt::format("Node.js {} installed in {}", version, target.string()));
    return toolchain;
}

}  // namespace telvoro
