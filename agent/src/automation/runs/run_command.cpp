/*
 * Builds the program, arguments and environment for one AI tool run. build_tool_command takes
 * either the plain path, where the permission mode decides the flags, or the confined path, where
 * the access mode does; under Seatbelt the whole command is then wrapped in sandbox-exec. Folders
 * come in two forms: as written for Claude's --add-dir, and resolved for sandbox rules and for the
 * folders given to Codex and Gemini, so resolved_run_folders has to run before the command is
 * built. build_run_environment separately layers secrets and run variables over a given
 * environment.
 */
#include "automation/runs/run_command.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/model/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// canonical follows symlinks and needs an existing path; on failure the path is kept as written.
// Seatbelt compares real paths, so on macOS a rule for /tmp would not match files that really lie
// in /private/tmp.
fs::path real_or_written(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return ec ? path : real;
}

std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        // The separator carries the two-space indent of the profile template, which itself indents
        // only the first entry.
        if (!out.empty()) out += "\n  ";
        out += entry;
    }
    return out;
}

std::string subpath(const fs::path& path) { return "(subpath " + sandbox_quote(path.native()) + ")"; }
std::string literal(std::string_view path) { return "(literal " + sandbox_quote(path) + ")"; }

// Every path that begins with the file: its characters taken literally.
std::string prefix_regex(const std::string& path) {
    // Anchored at the start only, so "/h/.claude.json" also covers "/h/.claude.json.tmp". The dots
    // are escaped, as a bare one would match any character.
    std::string out = "(regex #\"^";
    for (char c : path) {
        if (std::string_view("\\.^$|?*+()[]{}\"").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "\")";
}

// Codex parses a -c value as TOML, where a JSON array of strings such as ["/a","/b"] is also
// valid.
std::string folders_json_array(const std::vector<fs::path>& folders) {
    Json out = Json::array();
    for (const auto& folder : folders) out.push_back(folder.string());
    return to_wire_json(out);
}

void append_model(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& model) {
    if (!model) return;
    args.emplace_back(flag);
    args.push_back(*model);
}

// Full access skips every prompt. The other modes start from acceptEdits, and EditsOnly adds
// nothing beyond the output folder, so Bash is not approved in advance.
std::vector<std::string> confined_claude_args(const ToolInvocation& invocation, AccessMode mode, const RunFolderSet& folders,
                                              const RunFolderSet& resolved) {
    if (mode == AccessMode::Full) {
        return cli_run_args(AiCli::Claude, invocation.prompt_arg, "bypassPermissions", invocation.max_turns, invocation.model);
    }
    auto args = cli_run_args(AiCli::Claude, invocation.prompt_arg, "acceptEdits", invocation.max_turns, invocation.model);
    args.insert(args.end(), {"--add-dir", folders.output.string()});
    if (mode == AccessMode::Seatbelt) {
        // The outer profile already confines the process, and macOS does not let a sandboxed
        // process apply a second profile, so Claude's own sandbox is turned off. Bash is approved
        // up front because the outer profile sets the limits.
        args.insert(args.end(), {"--allowedTools", "Bash", "--settings", R"({"sandbox":{"enabled":false}})"});
    } else if (mode == AccessMode::ClaudeSandbox) {
        args.insert(args.end(), {"--settings", claude_sandbox_settings(resolved)});
    }
    return args;
}

std::vector<std::string> confined_codex_args(const ToolInvocation& invocation, AccessMode mode, const RunFolderSet& resolved) {
    std::vector<std::string> args = {"exec", "--skip-git-repo-check"};
    if (mode == AccessMode::Full) {
        args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
    } else {
        // workspace-write covers the working directory; the output and run folders have to be
        // named as extra writable roots.
        args.insert(args.end(), {"--sandbox", "workspace-write", "-c",
                                 "sandbox_workspace_write.writable_roots=" +
                                     folders_json_array({resolved.output, resolved.run})});
    }
    append_model(args, "-m", invocation.model);
    // The prompt is a positional argument, so it follows all the options.
    args.push_back(invocation.prompt_arg);
    return args;
}

std::vector<std::string> confined_gemini_args(const ToolInvocation& invocation, AccessMode mode, const RunFolderSet& resolved) {
    std::vector<std::string> args = {"-p", invocation.prompt_arg};
    if (mode == AccessMode::Full) {
        args.emplace_back("--yolo");
    } else {
        args.insert(args.end(), {"--approval-mode", "auto_edit", "--include-directories", resolved.output.string(),
                                 "--include-directories", resolved.run.string()});
    }
    append_model(args, "-m", invocation.model);
    return args;
}

}  // namespace

// The values are positional and must keep the field order of RunFolderSet. Each folder is resolved
// independently, so one that does not exist leaves the others resolved.
RunFolderSet resolved_run_folders(const RunFolderSet& folders) {
    return RunFolderSet{real_or_written(folders.work),      real_or_written(folders.output),
                        real_or_written(folders.run),       real_or_written(folders.tmp),
                        real_or_written(folders.framework), real_or_written(folders.home)};
}

std::string prompt_argument(std::string_view prompt) {
    std::string out(truncate_utf8(prompt, kMaxPromptArgumentBytes));
    // A prompt such as "- list the files" would otherwise be read as an option. The space goes in
    // after the cut, so the result can be one byte over kMaxPromptArgumentBytes.
    if (out.starts_with('-')) out.insert(out.begin(), ' ');
    return out;
}

// Only Claude receives the permission mode itself, with blank becoming "default", and the turn
// limit. For Codex and Gemini just "bypassPermissions" has an effect, and max_turns is ignored.
std::vector<std::string> cli_run_args(AiCli tool, std::string_view prompt_arg, std::string_view permission_mode,
                                      std::optional<std::int64_t> max_turns, const std::optional<std::string>& model) {
    const std::string_view mode = trim(permission_mode);
    std::vector<std::string> args;
    switch (tool) {
        case AiCli::Claude:
            args = {"-p", std::string(prompt_arg), "--output-format", "stream-json", "--verbose", "--permission-mode",
                    mode.empty() ? std::string("default") : std::string(mode)};
            if (max_turns) args.insert(args.end(), {"--max-turns", std::to_string(*max_turns)});
            append_model(args, "--model", model);
            break;
        case AiCli::Codex:
            args = {"exec", "--skip-git-repo-check"};
            if (mode == "bypassPermissions") args.emplace_back("--full-auto");
            append_model(args, "-m", model);
            args.emplace_back(prompt_arg);
            break;
        case AiCli::Gemini:
            args = {"-p", std::string(prompt_arg)};
            if (mode == "bypassPermissions") args.emplace_back("--yolo");
            append_model(args, "-m", model);
            break;
    }
    return args;
}

std::string sandbox_quote(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        // Without the escapes, a quote in a folder name would end the string early and break the
        // profile: a"b becomes "a\"b".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// In Seatbelt the last matching rule wins, so the order is the logic: all writes are denied, the
// writable list is reopened, then the kept list is closed again. That leaves ~/.claude writable
// but ~/.claude/settings.json not. Reads and network stay open through "allow default". Pass
// resolved folders, since the rules match real paths.
std::string build_seatbelt_profile(const RunFolderSet& r) {
    const fs::path claude = r.home / ".claude";
    const std::vector<std::string> writable = {subpath(r.work),
                                               subpath(r.output),
                                               subpath(r.run),
                                               subpath(r.tmp),
                                               subpath(claude),
                                               subpath(r.home / "Library" / "Caches" / "claude-cli-nodejs"),
                                               subpath(r.home / ".cache" / "claude"),
                                               prefix_regex((r.home / ".claude.json").string())};
    const std::vector<std::string> kept = {literal((claude / "settings.json").string()),
                                           literal((claude / "settings.local.json").string()),
                                           literal((claude / "CLAUDE.md").string()),
                                           subpath(claude / "hooks"),
                                           subpath(claude / "commands"),
                                           subpath(claude / "agents"),
                                           subpath(claude / "skills"),
                                           subpath(claude / "plugins"),
                                           subpath(r.framework)};
    // Programs such as launchctl, open and at hand work to another process, which would not
    // inherit this profile. The literals match these exact paths.
    std::vector<std::string> not_run;
    for (std::string_view program : {"/usr/bin/sudo", "/usr/bin/su", "/bin/launchctl", "/usr/bin/osascript",
                                     "/usr/bin/open", "/usr/bin/crontab", "/usr/bin/at", "/usr/bin/batch"}) {
        not_run.push_back(literal(program));
    }
    return fmt::format(
        "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n  (subpath \"/dev\")\n  {}\n)\n(deny "
        "file-write*\n  {}\n)\n(deny process-exec\n  {}\n)\n(deny appleevent-send)\n(deny lsopen)\n",
        joined(writable), joined(kept), joined(not_run));
}

std::string claude_sandbox_settings(const RunFolderSet& r) {
    const Json settings = {
        {"sandbox",
         {{"enabled", true},
          {"failIfUnavailable", true},
          {"autoAllowBashIfSandboxed", true},
          {"allowUnsandboxedCommands", false},
          {"filesystem",
           {{"allowWrite", {r.output.string(), r.run.string(), r.tmp.string()}},
            {"denyWrite", {r.framework.string()}}}},
          {"network", {{"allowedDomains", {"*"}}, {"allowLocalBinding", true}}}}},
        {"permissions", {{"deny", {fmt::format("Edit(/{}/**)", r.framework.string())}}}}};
    return to_wire_json(settings);
}

RunProgram build_tool_command(const ToolInvocation& invocation, const RunFolderSet& folders, const RunFolderSet& resolved) {
    RunProgram out{invocation.path, {}};
    // An unset access is not the same as Full: here permission_mode picks the flags, while with
    // any access mode set it is not used at all.
    if (!invocation.access) {
        out.args = cli_run_args(invocation.tool, invocation.prompt_arg, invocation.permission_mode, invocation.max_turns, invocation.model);
        if (invocation.tool == AiCli::Claude) {
            out.args.insert(out.args.end(), {"--session-id", invocation.session_id, "--add-dir", folders.run.string()});
        }
        return out;
    }
    const AccessMode mode = *invocation.access;
    switch (invocation.tool) {
        case AiCli::Claude:
            out.args = confined_claude_args(invocation, mode, folders, resolved);
            out.args.insert(out.args.end(), {"--session-id", invocation.session_id, "--add-dir", folders.run.string()});
            break;
        case AiCli::Codex: out.args = confined_codex_args(invocation, mode, resolved); break;
        case AiCli::Gemini: out.args = confined_gemini_args(invocation, mode, resolved); break;
    }
    if (mode == AccessMode::Seatbelt) {
        // The tool's path moves into the arguments and sandbox-exec becomes the program. This
        // first -p introduces the profile; Claude's own -p for the prompt follows after the path.
        std::vector<std::string> args = {"-p", build_seatbelt_profile(resolved), invocation.path};
        args.insert(args.end(), out.args.begin(), out.args.end());
        return RunProgram{invocation.sandbox_exec, std::move(args)};
    }
    return out;
}

// Leaves exactly one pair of the name, at the position of the first: A=1, B=2, A=3 with A set to 9
// becomes A=9, B=2. A new name goes to the end.
void set_env_var(EnvList& env, std::string_view name, std::string value) {
    const auto it = std::ranges::find_if(env, [&](const auto& pair) { return pair.first == name; });
    if (it != env.end()) {
        it->second = std::move(value);
        // Any further pair of the name would shadow this one.
        env.erase(std::remove_if(std::next(it), env.end(), [&](const auto& pair) { return pair.first == name; }),
                  env.end());
        return;
    }
    env.emplace_back(std::string(name), std::move(value));
}

EnvList build_run_environment(EnvList env, const RunEnvironment& run) {
    // Secrets go in first, so a secret named like one of the run variables below is overwritten by
    // it. Secrets with an invalid name are skipped without an error.
    for (const auto& [name, value] : run.secrets) {
        if (is_valid_secret_name(name)) set_env_var(env, name, value);
    }
    set_env_var(env, "TELVORO_AUTOMATION_ID", run.automation_id);
    set_env_var(env, "TELVORO_RUN_ID", run.run_id);
    set_env_var(env, "TELVORO_INPUT", run.input);
    set_env_var(env, "TELVORO_RUN_DIR", run.run_dir.string());
    set_env_var(env, "NODE_PATH", (run.framework / "node_modules").string());
    set_env_var(env, "PLAYWRIGHT_BROWSERS_PATH", (run.framework / "ms-playwright").string());
    set_env_var(env, "TELVORO_AI_CLI", run.ai_cli);
    set_env_var(env, "TELVORO_AI_EXECUTABLE", run.ai_executable);
    set_env_var(env, "TELVORO_AI_MODEL", run.ai_model);
    // Set for any access mode, Full included. Temporary files are sent to the run's own folder
    // because the confined modes limit where commands may write.
    if (run.confined) {
        set_env_var(env, "TMPDIR", run.tmp.string());
        set_env_var(env, "CLAUDE_CODE_TMPDIR", run.tmp.string());
        // Claude's sandbox routes network traffic through a proxy, and Node's built-in fetch
        // follows the proxy variables only with this switch.
        if (*run.confined == AccessMode::ClaudeSandbox) set_env_var(env, "NODE_USE_ENV_PROXY", "1");
    }
    return env;
}

}  // namespace telvoro
