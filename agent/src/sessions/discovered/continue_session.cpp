/*
 * Turns a session found in a tool's own files into a held one, either directly or after ending the
 * terminal process that runs it. Both entry points refuse read-only callers, look the session up,
 * check its key and reconcile the registry before they trust what it says is running. A takeover
 * with nothing to end falls back to the plain continue path, so a session already held is answered
 * rather than started twice. The access number is 0 or less for read-only, 1 for driving a
 * session, and 2 or more for bypassing permissions too.
 */
#include "sessions/discovered/continue_session.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/log.h"
#include "host/host_context.h"
#include "host/wire/answers.h"
#include "platform/run_as_owner.h"
#include "sessions/agent_sessions.h"
#include "sessions/context.h"
#include "sessions/discovered/discovered_routes.h"
#include "sessions/discovered/process_scan.h"
#include "sessions/tools/cli_choices.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBypass = "bypassPermissions";

JsonAnswer error_answer(int status, std::string_view code, std::string_view message) {
    return {status, agent_error_json(code, message)};
}

// Both entry points return this before the lookup, so the answer is the same whether or not the
// session exists.
JsonAnswer read_only_refusal() {
    log_info("agentic lumo: a read-only caller asked to drive a session (refused)");
    return error_answer(403, "AGENT-READ-ONLY",
                        "Read-only on this shared device: only its owner, a company admin or a member with terminal "
                        "rights may start, continue, type into or stop a session.");
}

// 1 to 200 bytes, not starting with "-", no control character and no white space.
bool plain_session_id(std::string_view id) {
    // The key becomes an argument of its own on the tool's command line, where a leading "-" would
    // make it read as an option.
    if (id.empty() || id.size() > 200 || id.front() == '-') return false;
    // Made valid UTF-8 first, so the byte patterns below meet whole sequences.
    const std::string text = utf8_lossy(id);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x20 || byte == 0x7F || byte == ' ') return false;
        // U+0080 to U+009F and the Unicode blanks.
        if (byte == 0xC2 && pos + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[pos + 1]);
            if (next <= 0x9F || next == 0xA0) return false;
        }
        if (byte == 0xE1 && text.compare(pos, 3, "\xE1\x9A\x80") == 0) return false;
        if (byte == 0xE2 && pos + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[pos + 1]);
            const auto b2 = static_cast<unsigned char>(text[pos + 2]);
            // E2 80 80 to E2 80 8A are the spaces U+2000 to U+200A; A8 and A9 are the line and
            // paragraph separators, AF the narrow no-break space.
            if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return false;
            if (b1 == 0x81 && b2 == 0x9F) return false;
        }
        if (byte == 0xE3 && text.compare(pos, 3, "\xE3\x80\x80") == 0) return false;
        // One byte at a time is enough: continuation bytes lie in 80 to BF, so none of them equals
        // a lead byte or an ASCII value tested above.
        ++pos;
    }
    return true;
}

// Trims as build_continue_args does, so a mode with blanks around it is judged here the same way
// as it is later passed to the tool.
bool is_bypass(const DiscoveredSession& session) { return trim(session.permissionMode) == kBypass; }

// The lookup and the id check that continue and takeover share.
std::expected<DiscoveredSession, JsonAnswer> checked_session(HostContext& host, std::string_view id) {
    auto session = lookup_discovered_session(host.home_dir, id, shown_files_of(host));
    if (!session) return std::unexpected(error_answer(404, "AGENT-NO-SESSION", "no such session on this device"));
    // Checks the stored key and not the id the caller sent, because the key is what reaches the
    // command line.
    if (!plain_session_id(session->key)) {
        return std::unexpected(error_answer(400, "AGENT-BAD-REQUEST", "not a session id"));
    }
    return std::move(*session);
}

// An empty result means the start may go on. With access 1 a bypass session is refused, with 2 it
// passes; sessions in other modes pass at both.
std::optional<JsonAnswer> refuse_bypass(const DiscoveredSession& session, int access) {
    if (!is_bypass(session) || access >= 2) return std::nullopt;
    return error_answer(403, "AGENT-READ-ONLY",
                        "bypassPermissions is for the device owner or a company admin only; pick another permission mode.");
}

// A held session matches by the listed id or by the tool's own key. Ended ones are skipped, so an
// old entry with the same id does not stand in the way of a new start; null means none is running.
HeldSessionRef running_holder_of(SessionsContext& held_sessions, const DiscoveredSession& session) {
    for (const auto& held : list_registered_sessions(held_sessions.registry)) {
        if (!session_is_running(*held)) continue;
        if (held->session_id == session.sessionId || held->claude_session_id == session.key) return held;
    }
    return nullptr;
}

// Looked at as the home's owner, whose tool continues there.
bool is_existing_folder(const SessionsContext& held, const std::string& folder) {
    // Has to stay in scope until the folder has been checked. If the switch to the owner fails,
    // the answer is false, as for a missing folder.
    const auto acting = RunAsOwner::enter(held.owner);
    std::error_code ec;
    // An empty path is not absolute, so a session without a recorded folder is answered as gone
    // too.
    return acting && fs::path(folder).is_absolute() && fs::is_directory(folder, ec);
}

JsonAnswer folder_gone(const std::string& folder) {
    return error_answer(409, "AGENT-CANNOT-CONTINUE", fmt::format("its folder no longer exists: {}", folder));
}

JsonAnswer start_discovered(HostContext& host, SessionsContext& held_sessions, const DiscoveredSession& session, const std::string& program,
                            const std::string& user_id, int access, std::string_view how) {
    return start_agent_session(host, held_sessions, session.sessionId, session.cli, program, build_continue_args(session, access >= 2),
                               session.cwd, folder_label(session.cwd), user_id, how, is_bypass(session));
}

// Continue after the lookup and a reconciliation: the held answer, the
// bypass rule, continuability, the folder, the executable, the start.
JsonAnswer continue_checked(HostContext& host, SessionsContext& held_sessions, const DiscoveredSession& session, const Json& body,
                            const std::string& user_id, int access) {
    // Comes first so that a repeated continue gets the session already running here and no second
    // process opens the same conversation.
    if (auto held = running_holder_of(held_sessions, session)) return {200, held_sessions_json(*held)};
    if (auto refusal = refuse_bypass(session, access)) return *refusal;
    // Gemini is resumed with "latest" and not by key, so an older session would open the wrong
    // conversation. Codex is resumed by key but needs its recorded folder to start in.
    const bool continuable = session.cli == AiCli::Claude || (session.cli == AiCli::Codex && !session.cwd.empty()) ||
                             (session.cli == AiCli::Gemini && session.newest);
    if (!continuable) {
        return error_answer(409, "AGENT-CANNOT-CONTINUE", "only the newest session of a folder can be continued exactly");
    }
    if (!is_existing_folder(held_sessions, session.cwd)) return folder_gone(session.cwd);
    auto program = resolve_start_executable(host, held_sessions, session.cli, body);
    if (!program) return program.error();
    return start_discovered(host, held_sessions, session, *program, user_id, access, "continued");
}

// What the confirm answer shows of the process that a takeover would end.
struct TerminalProcess {
    std::uint32_t pid = 0;
    std::string name;
};

// The outermost process of the session's tool, owned by the served home's
// user, that runs this session.
std::optional<TerminalProcess> find_terminal_process(HostContext& host, SessionsContext& held_sessions, const DiscoveredSession& session,
                                                     const std::vector<CliProcess>& processes) {
    struct stat home {};
    // The owner of the home folder decides whose processes count. Without that owner no process is
    // found, and the takeover goes on as a plain continue.
    if (::stat(host.home_dir.c_str(), &home) != 0) return std::nullopt;
    const auto owned = processes_owned_by(processes, home.st_uid);
    const ShownFiles shown = shown_files_of(host);
    const auto listed = session.cli == AiCli::Claude  ? discover_claude_sessions(host.home_dir, kLookupLimit, shown)
                        : session.cli == AiCli::Codex ? discover_codex_sessions(host.home_dir, kLookupLimit, shown)
                                                      : discover_gemini_sessions(host.home_dir, kLookupLimit, shown);
    for (const auto& counted : classify_cli_processes(owned, held_process_ids(held_sessions.registry))) {
        if (counted.tool != session.cli) continue;
        // Each process is matched by itself against the tool's listed sessions; the first one
        // whose match includes this session's key is taken.
        if (!match_cli_processes_to_sessions(listed, {counted}).contains(session.key)) continue;
        const auto& args = counted.process.args;
        std::string name = fs::path(args.front()).filename().string();
        // A first argument that ends in a slash has no file name, so the tool's name is shown in
        // its place.
        if (name.empty()) name = std::string(ai_cli_name(session.cli));
        return TerminalProcess{counted.process.pid, std::move(name)};
    }
    return std::nullopt;
}

// Ties the consent to one process: the body needs "confirm" true and the very pid found by this
// request's scan. If another process has taken over since the caller was asked, the pids differ
// and the question is put again.
bool confirmed_pid(const Json& body, std::uint32_t pid) {
    if (!json_true_member(body, "confirm")) return false;
    const auto it = body.find("pid");
    // Compared as doubles, so 1234 and 1234.0 both match pid 1234; a double holds each 32-bit
    // value exactly.
    return it != body.end() && it->is_number() && it->get<double>() == static_cast<double>(pid);
}

// The transcript's time as its owner sees it.
bool written_moments_ago(const SessionsContext& held, const DiscoveredSession& session) {
    const auto acting = RunAsOwner::enter(held.owner);
    const std::int64_t age = acting ? file_age_secs(session.path) : -1;
    // An age of 4 seconds still counts as writing, 5 does not. The -1 set when the owner's rights
    // could not be taken counts as not writing.
    return age >= 0 && age <= 4;
}

// True once the process has ended, false when the limit runs out. The process is looked at before
// the clock, so an end during the last sleep still counts as ended, and even a zero limit gives
// one look. The steady clock keeps changes of the system time out of the wait.
bool wait_for_end(std::uint32_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Carries the pid because a retry with "force" must still send "confirm" and that same pid.
JsonAnswer busy(std::uint32_t pid, std::string message) {
    Json body = agent_error_json("AGENT-TAKEOVER-BUSY", message);
    body["pid"] = pid;
    return {409, std::move(body)};
}

}  // namespace

// Only modes on the list reach the command line; an empty or unknown one gives no arguments and
// leaves the choice to the tool. Without full access "bypassPermissions" becomes "default", while
// "plan" is passed on as it is.
std::vector<std::string> claude_permission_args(std::string_view mode, bool full_access) {
    for (const std::string_view known : {"acceptEdits", "auto", "bypassPermissions", "manual", "dontAsk", "plan"}) {
        if (mode != known) continue;
        if (mode == kBypass && !full_access) return {"--permission-mode", "default"};
        return {"--permission-mode", std::string(mode)};
    }
    return {};
}

// Claude gets none here: its mode comes from claude_permission_args.
std::vector<std::string> tool_approval_args(AiCli tool) {
    switch (tool) {
        case AiCli::Codex: return {"-a", "on-request", "-s", "workspace-write"};
        case AiCli::Gemini: return {"--approval-mode", "default"};
        case AiCli::Claude: break;
    }
    return {};
}

// "/srv/app" gives "app". "/" and "/srv/app/" have no last name part, so the whole path is the
// label.
std::string folder_label(const fs::path& folder) {
    const std::string name = folder.filename().string();
    return utf8_lossy(name.empty() ? folder.string() : name);
}

// Full access drops the approval limits for Codex and Gemini. A Codex session gives "resume -a
// on-request -s workspace-write" and its key without it, and just "resume" and the key with it.
// For Claude, mode "plan" gives "--permission-mode plan --resume" and the key.
std::vector<std::string> build_continue_args(const DiscoveredSession& session, bool full_access) {
    std::vector<std::string> args;
    switch (session.cli) {
        case AiCli::Claude:
            args = claude_permission_args(trim(session.permissionMode), full_access);
            args.insert(args.end(), {"--resume", session.key});
            break;
        case AiCli::Codex:
            args = {"resume"};
            if (!full_access) args.insert(args.end(), {"-a", "on-request", "-s", "workspace-write"});
            args.push_back(session.key);
            break;
        case AiCli::Gemini:
            if (!full_access) args = tool_approval_args(AiCli::Gemini);
            args.insert(args.end(), {"--resume", "latest"});
            break;
    }
    return args;
}

// The prefix picks which tool's files are read, so just one tool is searched; the whole id, prefix
// included, must then equal the listed one.
std::optional<DiscoveredSession> lookup_discovered_session(const fs::path& home, std::string_view id,
                                                          const ShownFiles& shown) {
    const auto sessions = id.starts_with("gemini:")  ? discover_gemini_sessions(home, kLookupLimit, shown)
                          : id.starts_with("codex:") ? discover_codex_sessions(home, kLookupLimit, shown)
                                                     : discover_claude_sessions(home, kLookupLimit, shown);
    for (const auto& session : sessions) {
        if (session.sessionId == id) return session;
    }
    return std::nullopt;
}

// Takes the executable named in the body, else the stored choice for the tool, else whatever
// detection picks. A name is never run as given: it only selects among the executables found on
// the device.
std::expected<std::string, JsonAnswer> resolve_start_executable(HostContext& host, SessionsContext& held_sessions, AiCli tool,
                                                                const Json& body) {
    const std::string_view name = ai_cli_name(tool);
    std::optional<std::string> wish;
    bool unmatchable = false;
    if (const auto it = body.is_object() ? body.find("executable") : body.end(); body.is_object() && it != body.end()) {
        // A missing, null or empty value is no wish. Another type, such as the number 5, is a wish
        // that nothing can meet.
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) wish = it->get<std::string>();
        else if (!it->is_null() && !it->is_string()) unmatchable = true;
    }
    if (!wish && !unmatchable) {
        const auto choices = read_cli_choices(held_sessions.state_dir);
        if (const auto chosen = choices.find(std::string(name)); chosen != choices.end()) wish = chosen->second;
    }
    // A stored choice counts as a wish too, so when it is not among those found the answer is
    // executable_not_allowed and not that the tool is missing.
    const bool wished = wish || unmatchable;
    // A value of the wrong type skips the search, since searching without a wish would quietly
    // start the default.
    if (!unmatchable) {
        auto picked = pick_cli_executable(snapshot_cli_search_dirs(host), tool,
                                          wish ? std::optional<std::string_view>(*wish) : std::nullopt);
        if (picked) return std::move(*picked);
    }
    if (!wished) {
        return std::unexpected(error_answer(
            409, "AGENT-NO-CLI", fmt::format("{} is not installed for the Telvoro service user on this device", name)));
    }
    log_info("agentic lumo: a start named an executable that is not a detected {} (refused)", name);
    return std::unexpected(error_answer(
        400, "executable_not_allowed", fmt::format("executable is not one of the {} executables found on this device", name)));
}

JsonAnswer continue_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                       const std::string& user_id, int access) {
    if (access <= 0) return read_only_refusal();
    auto session = checked_session(host, id);
    if (!session) return session.error();
    // Has to run before continue_checked, which reads the registry to see whether the session is
    // already held.
    reconcile_held_sessions(held_sessions);
    return continue_checked(host, held_sessions, *session, body, user_id, access);
}

JsonAnswer take_over_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                        const std::string& user_id, int access) {
    return take_over_discovered_session(host, held_sessions, id, body, user_id, access, TakeoverTimings{});
}

// Works in two requests: the first finds the process and answers 409 with its pid, the second
// confirms that pid and lets the signals go out. SIGTERM comes first and SIGKILL only after its
// wait has run out; the new session starts once the process has ended, so that two processes do
// not drive one conversation.
JsonAnswer take_over_discovered_session(HostContext& host, SessionsContext& held_sessions, std::string_view id, const Json& body,
                                        const std::string& user_id, int access, const TakeoverTimings& timings) {
    if (access <= 0) return read_only_refusal();
    auto found = checked_session(host, id);
    if (!found) return found.error();
    const DiscoveredSession& session = *found;
    if (auto refusal = refuse_bypass(session, access)) return *refusal;
    // Settled before any signal, like the bypass rule above, so neither refusal can come after the
    // terminal process has been ended.
    auto program = resolve_start_executable(host, held_sessions, session.cli, body);
    if (!program) return program.error();

    reconcile_held_sessions(held_sessions);
    const auto key = std::optional<std::string_view>(session.key);
    if (is_held_and_running(held_sessions.registry, session.sessionId, key)) {
        return continue_checked(host, held_sessions, session, body, user_id, access);
    }
    const auto processes = scan_cli_processes();
    const auto terminal = processes ? find_terminal_process(host, held_sessions, session, *processes) : std::nullopt;
    // Nothing to end, or no process list to be had: the request goes on as a plain continue and
    // needs no confirmation.
    if (!terminal) return continue_checked(host, held_sessions, session, body, user_id, access);

    const std::string_view tool = ai_cli_name(session.cli);
    const std::uint32_t pid = terminal->pid;
    const bool forced = json_true_member(body, "force");
    if (!confirmed_pid(body, pid)) {
        const std::string tty = process_terminal(pid);
        Json answer = agent_error_json(
            "AGENT-TAKEOVER-CONFIRM",
            fmt::format("This ends {} in its terminal{} and continues the conversation here.", tool,
                        tty.empty() ? std::string() : fmt::format(" ({})", tty)));
        answer["pid"] = pid;
        answer["process"] = terminal->name;
        answer["tty"] = tty;
        answer["cwd"] = session.cwd;
        answer["lastActivity"] = format_utc_time(session.lastActive);
        return {409, std::move(answer)};
    }
    // Ending a tool in the middle of its work could lose it, so a fresh write asks once more
    // unless "force" is set.
    if (!forced && written_moments_ago(held_sessions, session)) {
        return busy(pid, fmt::format("{} is working right now (it wrote its session a moment ago). Take over anyway?", tool));
    }
    // Looked at again just before the signal, because the process may have ended since the scan.
    if (!process_alive(pid)) {
        return error_answer(409, "AGENT-TAKEOVER-GONE", "that terminal process has ended - list again");
    }
    send_signal(pid, SIGTERM);
    if (!wait_for_end(pid, timings.after_term, timings.poll)) {
        // Asked again after the wait: a tool that outlived SIGTERM and still writes is left
        // running, and SIGKILL goes only to a quiet or a forced one.
        if (!forced && written_moments_ago(held_sessions, session)) {
            return busy(pid, fmt::format("{} did not end and is still writing. Take over anyway?", tool));
        }
        send_signal(pid, SIGKILL);
        if (!wait_for_end(pid, timings.after_kill, timings.poll)) {
            log_info("agentic lumo: takeover refused (the terminal process did not end)");
            return error_answer(409, "AGENT-TAKEOVER-FAILED", "the terminal process did not end");
        }
    }
    log_info("agentic lumo: took over session {} (ended terminal pid {})", first_utf8_chars(session.sessionId, 14), pid);
    if (!is_existing_folder(held_sessions, session.cwd)) return folder_gone(session.cwd);
    return start_discovered(host, held_sessions, session, *program, user_id, access, "took over");
}

}  // namespace telvoro
