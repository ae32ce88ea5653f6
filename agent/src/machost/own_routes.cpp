/*
 * Answers the Mac host's own requests and keeps the small files behind them. handle_desktop_route
 * matches method and path, applies the checks of the route, and passes on to the update answer,
 * the CLI choice or the headless run. Choices and update state lie in the host's state folder; a
 * choice is changed by reading the stored map, editing one entry and replacing the file. Deletion
 * enters separately through move_to_trash, which renames an item of the home folder into its
 * trash. A process-wide flag is passed to headless runs so that they can notice the host ending.
 */
#include "machost/own_routes.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"
#include "host/host_context.h"
#include "host/wire/answers.h"
#include "machost/cli_run.h"
#include "sessions/tools/cli_choices.h"
#include "sessions/tools/cli_tools.h"

namespace telvoro::machost {

namespace fs = std::filesystem;

namespace {

JsonAnswer plain(int status, std::string_view text) { return {status, Json{{"error", text}}}; }

JsonAnswer cli_choice(const DesktopRouteCall& call, HostContext& context) {
    if (!call.may_change_cli_setup) {
        log_info("agent host: a change to this Mac's CLI setup refused (not the owner or a write member)");
        return {403, agent_error_json("AGENT-READ-ONLY",
                                      "only this Mac's own account (on an unattended Mac also a company member "
                                      "with write access to it) may change its CLI setup")};
    }
    // A body that is not an object is mapped to end() instead of being searched, so a tool found
    // here also proves that the body is an object, which the lookup of "executable" relies on.
    const auto cli = call.body.is_object() ? call.body.find("cli") : call.body.end();
    const auto tool = cli != call.body.end() && cli->is_string() ? parse_ai_cli(cli->get<std::string>()) : std::nullopt;
    if (!tool) return plain(400, "not an executable found here");
    std::string executable;
    if (const auto given = call.body.find("executable"); given != call.body.end() && given->is_string()) {
        executable = given->get<std::string>();
    }
    // An empty, missing or non-string executable skips the search and clears the stored choice. A
    // given path must equal one of the candidates found for that tool, so the route does not store
    // a path of the caller's own making.
    if (!executable.empty()) {
        const auto candidates = list_cli_candidates(snapshot_cli_search_dirs(context), *tool);
        if (std::find(candidates.begin(), candidates.end(), executable) == candidates.end()) {
            return plain(400, "not an executable found here");
        }
    }
    if (auto kept = handle_cli_choice(call.file_host.state_dir, ai_cli_name(*tool), executable); !kept) {
        return plain(500, fmt::format("could not keep the choice: {}", kept.error().message));
    }
    return {200, Json{{"ok", true}}};
}

}  // namespace

std::atomic<bool>& desktop_host_ending() {
    // A function-local static has one instance for the process, so the address given to a headless
    // run stays valid while it works.
    static std::atomic<bool> ending{false};
    return ending;
}

JsonAnswer handle_desktop_route(const DesktopRouteCall& call, HostContext& context, bool desktop) {
    const std::string method = to_lower_ascii(call.method);
    // This route stands before the loopback test, so the update state is also answered to a caller
    // from elsewhere, while the CLI routes below are not.
    if (method == "get" && call.path == "/agent/host/update") {
        if (!desktop) return plain(404, "no such endpoint");
        return {200, build_host_update_answer(call.file_host.state_dir)};
    }
    if (!call.loopback) return plain(403, "loopback only");
    if (method == "post" && call.path == "/agent/cli/choice") return cli_choice(call, context);
    if (method == "post" && call.path == "/agent/cli/run") {
        if (!call.may_call_ai_tool) {
            log_info("agent host: a headless CLI call refused (no access to this device)");
            return {403, agent_error_json("AGENT-READ-ONLY", "only an account with access to this Mac may ask its AI tool")};
        }
        return run_headless_cli(call.body, context, call.file_host.state_dir,
                                {call.caller_gone.get(), &desktop_host_ending()});
    }
    return plain(404, "no such endpoint");
}

std::string read_automation_channel(const fs::path& support_dir) {
    std::string text;
    // A variable that is set wins even when it is empty: the file is then not read and the channel
    // is "stable". Case and outer blanks do not matter, so " Canary" counts as "canary".
    if (const char* env = std::getenv("TELVORO_AUTOMATION_CHANNEL")) {
        text = env;
    } else if (auto file = read_file(support_dir / "channel", {.max_bytes = 4096})) {
        text = std::move(*file);
    }
    const std::string channel = to_lower_ascii(trim(text));
    return channel == "owner" || channel == "canary" ? channel : "stable";
}

Json build_host_update_answer(const fs::path& support_dir) {
    Json answer = Json::object();
    if (auto text = read_file(support_dir / "update.json", {.max_bytes = 64 * 1024})) {
        if (auto parsed = parse_json(*text); parsed && parsed->is_object()) answer = std::move(*parsed);
    }
    // Set after the file's content is taken over, so a version or channel in update.json cannot
    // replace the running host's own. A missing file or one that is not a JSON object leaves just
    // these two fields.
    answer["version"] = kHostVersion;
    answer["channel"] = read_automation_channel(support_dir);
    return answer;
}

Status write_cli_choices(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value(), path.parent_path().string()));
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
    fs::path temp = path;
    // The process id keeps two processes from writing the same temporary file: with id 4242,
    // choices.json would give choices.tmp4242. It lies in the target's folder, so the rename stays
    // within one file system.
    temp.replace_extension(fmt::format("tmp{}", ::getpid()));
    return replace_file_via_temp(path, temp, text, {.mode = 0600, .remove_temp_on_failure = true});
}

Status handle_cli_choice(const fs::path& folder, std::string_view tool, std::string_view executable) {
    CliChoices choices = read_cli_choices(folder);
    if (executable.empty()) choices.erase(std::string(tool));
    else choices[std::string(tool)] = std::string(executable);
    Json json = Json::object();
    for (const auto& [name, path] : choices) json[name] = path;
    return write_cli_choices(cli_choice_path(folder), json.dump(2));
}

FileAnswer move_to_trash(const TrashCall& call) {
    const std::string& home = call.account.home;
    const FileSandbox sandbox = new_file_sandbox({home}, call.description.not_served, true);
    const auto path = call.body.is_object() ? call.body.find("path") : call.body.end();
    const std::string text = path != call.body.end() && path->is_string() ? path->get<std::string>() : "";
    const auto admitted = admit_path(sandbox, text);
    if (!admitted) return file_api_error(400, "bad_path", admitted.error());
    for (const auto& root : sandbox.roots) {
        if (*admitted == root) return file_api_error(400, "bad_path", "a root cannot be deleted");
    }
    const fs::path item(*admitted);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // existing and can be deleted.
    if (!fs::exists(fs::symlink_status(item, ec))) return file_api_error(404, "not_found", "path");
    const fs::path trash = fs::path(home) / ".Trash";
    fs::create_directories(trash, ec);
    if (ec) return file_api_error(500, "io", fmt::format("trash: {}", io_error_words(ec.value())));
    const std::string name = item.filename().empty() ? "item" : item.filename().string();
    fs::path destination = trash / name;
    // A rename would replace a file of the same name in the trash, so a taken name gets the Unix
    // time added: notes.txt becomes notes.txt.1700000000.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        destination = trash / fmt::format("{}.{}", name, real_clock().now_unix());
    }
    // A rename does not copy: an item on another volume fails here, is answered with 500 and stays
    // where it was.
    fs::rename(item, destination, ec);
    if (ec) return file_api_error(500, "io", fmt::format("move to the trash: {}", io_error_words(ec.value())));
    return FileAnswer(200, Json{{"ok", true}, {"trash", destination.string()}});
}

}  // namespace telvoro::machost
