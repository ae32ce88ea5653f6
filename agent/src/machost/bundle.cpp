/*
 * Does the disk, process and launchd work of installing the app bundle: telling bundle paths
 * apart, writing the login item, swapping a bundle into place and finding the processes that run
 * from one. Paths are resolved before they are compared, so links and trailing separators don't
 * matter. Outside tools run through the platform helpers with a time limit, except for the
 * detached start. The functions share no state in memory; what one call leaves for the next lies
 * on disk.
 */
#include "machost/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "platform/programs.h"
#include "platform/spawn.h"

namespace telvoro::machost {

namespace fs = std::filesystem;

namespace {

// Goes character by character, so an added "&amp;" isn't escaped again: "A&B<C" becomes
// "A&amp;B&lt;C". Quotes stay as they are, which suffices for element text but not for attributes.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The path without a trailing separator, so "/a/b/" and "/a/b" compare equal.
fs::path comparable(const fs::path& path) {
    fs::path normal = canonical_or_same(path).lexically_normal();
    // "/a/b/" has an empty file name, and its parent path is "/a/b". The root also has no file
    // name and must stay as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// The program named by the login item of the app's own label.
std::optional<std::string> plist_program(std::string_view plist) {
    // A plain text search, not a plist parser: it takes the first string after the key and leaves
    // XML entities escaped. The 8 below is the length of "<string>".
    const auto key = plist.find("<key>ProgramArguments</key>");
    if (key == std::string_view::npos) return std::nullopt;
    const auto open = plist.find("<string>", key);
    if (open == std::string_view::npos) return std::nullopt;
    const auto start = open + 8;
    const auto close = plist.find("</string>", start);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(plist.substr(start, close - start));
}

void remove_app_label_item(const fs::path& home) {
    const fs::path plist = login_item_plist_path(home, kAppOwnLabel);
    const auto text = read_file(plist, {.max_bytes = 64 * 1024});
    if (!text) return;
    const auto program = plist_program(*text);
    // Only an item that starts a program inside one of the known bundles is removed; one that
    // names some other program stays.
    if (!program || !find_enclosing_app_bundle(*program)) return;
    std::error_code ec;
    if (fs::remove(plist, ec)) log_info("agent host: removed its login item under the app's label (TQ-1278)");
}

platform::ProgramOptions limited(std::chrono::milliseconds limit) {
    platform::ProgramOptions options;
    options.limit = limit;
    return options;
}

// Uses its own error code, so a caller's `ec` still holds the first failure when the message is
// built after the clean-up.
void remove_all_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

// Works on the text alone and doesn't ask whether the bundle exists.
// "/Applications/N/Contents/MacOS/x", with N a known bundle name, gives "/Applications/N"; the
// current name is tried before the earlier one.
std::optional<fs::path> find_enclosing_app_bundle(std::string_view executable) {
    for (const std::string_view name : {kAppBundleName, kEarlierBundleName}) {
        const std::string marker = fmt::format("{}/Contents/MacOS/", name);
        const auto at = executable.find(marker);
        if (at != std::string_view::npos) return fs::path(std::string(executable.substr(0, at + name.size())));
    }
    return std::nullopt;
}

// fs::canonical fails for a path that doesn't exist, so an install target that isn't there yet
// comes back unchanged.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

bool same_path(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b); }

// An unset HOME counts as a different home, which makes restart_from skip the restart.
bool is_process_home(const fs::path& home) {
    const char* env = std::getenv("HOME");
    if (env == nullptr) return false;
    return same_path(env, home);
}

bool is_in_applications_folder(const fs::path& bundle, const fs::path& home) {
    // The parent is taken after normalising, because the parent path of "/a/b/" is "/a/b" itself.
    // Only a direct child of either folder counts, not a bundle in a subfolder.
    const fs::path parent = comparable(bundle).parent_path();
    return same_path(parent, home / "Applications") || same_path(parent, "/Applications");
}

fs::path installed_bundle_path(const fs::path& home) { return home / "Applications" / kAppBundleName; }
fs::path bundle_executable_path(const fs::path& bundle) { return bundle / kBundleExecutable; }
fs::path login_item_plist_path(const fs::path& home, std::string_view label) {
    return home / "Library/LaunchAgents" / fmt::format("{}.plist", label);
}
fs::path host_support_dir(const fs::path& home) { return home / kSupportFolder; }
fs::path user_bin_dir(const fs::path& home) { return home / ".telvoro" / "bin"; }

// Returns -1 when the program couldn't be run, ran out of time or ended without an exit code, so a
// test for non-zero covers these too. Standard error follows standard output as a block; the two
// aren't interleaved in time.
MergedRun run_with_merged_output(std::string_view program, std::vector<std::string> args, std::chrono::milliseconds limit) {
    auto run = platform::run_named_program(program, std::move(args), limited(limit));
    if (!run) {
        auto path = platform::program_path(program);
        return {-1, fmt::format("{}: {}", path ? *path : std::string(program), run.error().message)};
    }
    MergedRun captured;
    captured.exit_code = run->timed_out || !run->status.code ? -1 : *run->status.code;
    captured.text = utf8_lossy(run->out + run->err);
    return captured;
}

bool run_quietly(std::string_view program, std::vector<std::string> args, std::chrono::milliseconds limit) {
    auto run = platform::run_named_program(program, std::move(args), limited(limit));
    return run && !run->timed_out && run->status.success();
}

Status start_detached(std::string_view program, std::vector<std::string> args) {
    auto options = platform::program_spawn_options(program, std::move(args));
    if (!options) return std::unexpected(options.error());
    // Tested up front so the caller gets an error that names the program's path.
    if (::access(options->program.c_str(), X_OK) != 0) return std::unexpected(Error::from_errno(errno, options->program));
    std::vector<std::string> words{options->program};
    words.insert(words.end(), options->args.begin(), options->args.end());
    return platform::start_detached_program(words);
}

// launchd starts the host when the item is loaded, and again after an exit with a non-zero status.
// A host that ends with status 0 stays down, so a clean end after an update relies on
// restart_script for the new start.
std::string login_item_plist(std::string_view executable) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>{}</string>\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>{}</string>\n"
        "        <string>{}</string>\n"
        "    </array>\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "    <key>KeepAlive</key>\n"
        "    <dict>\n"
        "        <key>SuccessfulExit</key>\n"
        "        <false/>\n"
        "    </dict>\n"
        "</dict>\n"
        "</plist>\n",
        kLoginItemLabel, xml_escape(executable), "desktop-host");
}

// True only when a new plist was written; false means either that it was already right or that
// writing failed. launchd isn't told here, so the change takes effect when the item is next
// loaded.
bool install_login_item(const fs::path& home, const fs::path& executable) {
    // The resolved path gives the same text however the bundle was reached, so the comparison
    // below doesn't rewrite the file for a mere link.
    const std::string text = login_item_plist(canonical_or_same(executable).string());
    const fs::path plist = login_item_plist_path(home, kLoginItemLabel);
    bool written = false;
    const auto current = read_file(plist, {.max_bytes = 64 * 1024});
    if (!current || *current != text) {
        std::error_code ec;
        fs::create_directories(plist.parent_path(), ec);
        const auto saved = replace_file_via_temp(plist, plist.parent_path() / ("." + plist.filename().string() + ".tmp"),
                                                 text, {.mode = 0644, .remove_temp_on_failure = true});
        if (!saved) {
            log_warn("agent host: could not write the login item ({})", saved.error().message);
        } else {
            log_info("agent host: login item points at this Telvoro Automation");
            written = true;
        }
    }
    remove_app_label_item(home);
    return written;
}

// Copies `source` to a hidden sibling first, so the slow step that is likeliest to fail leaves the
// target untouched. After that only renames within one folder are needed, which copy no data.
Status replace_bundle_atomically(const fs::path& source, const fs::path& target) {
    const fs::path parent = target.parent_path();
    // A target written with a trailing separator has no file name and is refused, as the sibling
    // names are built from it.
    if (parent.empty() || !target.has_filename()) return fail("no folder");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("{}: {}", parent.string(), io_error_words(ec.value())));
    const std::string name = target.filename().string();
    const fs::path fresh = parent / fmt::format(".{}.new-{}", name, ::getpid());
    const fs::path old = parent / fmt::format(".{}.old-{}", name, ::getpid());
    // ditto merges into an existing folder, so leftovers under the same process id would end up in
    // the new bundle.
    remove_all_quietly(fresh);
    if (!run_quietly("ditto", {source.string(), fresh.string()}, kCopyLimit)) {
        remove_all_quietly(fresh);
        return fail("copy failed");
    }
    // symlink_status doesn't follow links, so a link counts as present even when it points
    // nowhere, and the link itself is moved aside.
    if (fs::exists(fs::symlink_status(target, ec))) {
        // A rename can't replace a folder that has content, so the old bundle must give up its
        // name first.
        fs::rename(target, old, ec);
        if (ec) {
            remove_all_quietly(fresh);
            return fail(fmt::format("move aside: {}", io_error_words(ec.value())));
        }
        fs::rename(fresh, target, ec);
        if (ec) {
            // Kept because putting the old bundle back overwrites `ec`, and the message should
            // tell why the new one couldn't move in.
            const int error = ec.value();
            fs::rename(old, target, ec);
            remove_all_quietly(fresh);
            return fail(fmt::format("move into place: {}", io_error_words(error)));
        }
        // The old bundle is deleted only once the new one has its name; until then it is what the
        // step above puts back.
        remove_all_quietly(old);
        return {};
    }
    fs::rename(fresh, target, ec);
    if (ec) {
        remove_all_quietly(fresh);
        return fail(fmt::format("move into place: {}", io_error_words(ec.value())));
    }
    return {};
}

// Reads lines such as "  412 /Applications/N/Contents/MacOS/x desktop-host", where the first word
// gives 412. The caller's own process is left out, so the result doesn't include the running host.
std::vector<pid_t> bundle_pids_in_ps_output(std::string_view output, const fs::path& bundle, pid_t own_pid) {
    const std::string marker = fmt::format("{}/Contents/MacOS/", bundle.string());
    std::vector<pid_t> pids;
    for (const auto line : split(output, '\n')) {
        if (line.find(marker) == std::string_view::npos) continue;
        const std::string_view rest = trim(line);
        const std::string token(rest.substr(0, rest.find_first_of(" \t")));
        if (token.empty()) continue;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(token.c_str(), &end, 10);
        // The whole word must be a number, so "12ab" is dropped. Ids 0 and 1 are system processes,
        // and the upper bound keeps the cast to pid_t from changing the value.
        if (errno != 0 || end != token.c_str() + token.size() || value < 2 || value > 2147483647L) continue;
        if (static_cast<pid_t>(value) == own_pid) continue;
        pids.push_back(static_cast<pid_t>(value));
    }
    return pids;
}

std::vector<pid_t> find_bundle_processes(const fs::path& bundle) {
    // The "=" after each column name suppresses the header line.
    auto run = platform::run_named_program("ps", {"-axo", "pid=,command="}, limited(kToolLimit));
    // A failed or timed-out ps gives an empty list, which the caller can't tell from no process
    // running.
    if (!run || run->timed_out || !run->status.success()) return {};
    return bundle_pids_in_ps_output(run->out, bundle, ::getpid());
}

// Within single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the text, adds an escaped quote and opens again. "it's" becomes 'it'\''s', and an empty text
// becomes '', which is still one word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

}  // namespace telvoro::machost
