// The rules of the compatibility API that need no connection: rights, phrases
// and the host answer.

#include <fmt/format.h>

#include "base/text.h"
#include "host/compat/compat.h"

namespace telvoro {

namespace {

// The role alone is enough; otherwise the two ids are compared trimmed and without regard to ASCII
// case. A missing id becomes an empty string, so the check for an empty owner keeps a device
// without an owner from matching a caller without a user id.
bool is_owner(const GateAnswer& answer, const std::optional<std::string>& owner_id) {
    if (answer.role == "owner") return true;
    const std::string owner = owner_id ? to_lower_ascii(trim(*owner_id)) : std::string();
    const std::string user = answer.user_id ? to_lower_ascii(trim(*answer.user_id)) : std::string();
    return !owner.empty() && owner == user;
}

// Case is ignored but blanks are not trimmed: "RW" gives Full, while " rw" falls through to Off.
// Any word outside both lists, the empty one included, also gives Off, so an unknown right never
// opens the files.
FilesAccess files_by_right(std::string_view right) {
    const std::string lower = to_lower_ascii(right);
    for (std::string_view full : {"full", "write", "rw", "readwrite", "true"}) {
        if (lower == full) return FilesAccess::Full;
    }
    for (std::string_view download : {"download", "read", "readonly", "ro"}) {
        if (lower == download) return FilesAccess::DownloadOnly;
    }
    return FilesAccess::Off;
}

}  // namespace

std::string_view compat_reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 416: return "Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// The length must be the byte count of the serialized body, not its character count, because the
// client reads exactly that many bytes after the blank line.
std::string compat_answer_head(int status, std::size_t body_length) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        status, compat_reason_phrase(status), body_length);
}

// Both comparisons are exact, so "get" or "HEAD" is refused even for a listed operation.
bool download_only_allows(std::string_view method, std::string_view operation) {
    if (method != "GET") return false;
    for (std::string_view reading : {"hello", "roots", "list", "stat", "content", "hash"}) {
        if (operation == reading) return true;
    }
    return false;
}

CompatRights compat_rights(const GateAnswer& answer, const std::optional<std::string>& owner_id,
                           const Switches& switches) {
    // An agentic ticket is for the main port's sessions, nothing here.
    if (answer.purpose == "agentic") return CompatRights{};
    // Privilege comes from the admin flag, either admin role or ownership. It replaces the
    // caller's own files and shell rights below, but not the limits set by the ticket's purpose.
    const bool privileged =
        answer.is_admin || answer.role == "main_admin" || answer.role == "admin" || is_owner(answer, owner_id);
    CompatRights rights;
    rights.files = privileged ? FilesAccess::Full : files_by_right(answer.files_right);
    // This has to follow the line above: a ticket made for the shell loses file access even when
    // its holder is privileged.
    if (answer.purpose == "shell") rights.files = FilesAccess::Off;
    rights.monitor = true;
    // The host switch comes first, so with it off not even the owner gets a shell. A ticket with
    // purpose "files" is refused too, whatever the caller's rights.
    rights.shell = switches.shell && (answer.shell_allowed || privileged) && answer.purpose != "files";
    rights.processes = switches.member_processes || privileged;
    return rights;
}

Json compat_host_json(const CompatRights& rights, const Switches& switches, std::string_view agent_version) {
    // A default Json is null, and neither test below changes it when the access is Off.
    Json files;  // null for no file access
    if (rights.files == FilesAccess::Full) files = "full";
    if (rights.files == FilesAccess::DownloadOnly) files = "download";
    // "shell" is this caller's right and "shell_enabled" the device's switch, so they can differ:
    // an owner with a "files" ticket on a device with the switch on sees false and true.
    return Json{{"agent", agent_version},
                {"files", std::move(files)},
                {"monitor", rights.monitor},
                {"os", "windows"},
                {"port", 1177},
                {"shell", rights.shell},
                {"shell_enabled", switches.shell},
                {"version", 1}};
}

}  // namespace telvoro
