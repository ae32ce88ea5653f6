/*
 * Reads and writes the two host switches as JSON. read_host_switches picks the file,
 * switches_from_json checks its text strictly, and any failure there ends in the defaults of
 * Switches. Nothing is cached, so a changed file counts from the next read.
 */
#include "host/compat/switches.h"

#include <optional>

#include "base/files.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyFileName = "host1178.json";

// Numbers and strings are not converted: 1 or "true" is an error that names the switch.
Result<bool> boolean_value(const Json& value, std::string_view what) {
    if (!value.is_boolean()) return fail(std::string(what) + " is not a boolean");
    return value.get<bool>();
}

}  // namespace

OrderedJson to_json(const Switches& switches) {
    OrderedJson out = OrderedJson::object();
    out["shell"] = switches.shell;
    out["member_processes"] = switches.member_processes;
    return out;
}

Result<Switches> switches_from_json(std::string_view text) {
    // With duplicates rejected, {"shell":false,"shell":true} fails instead of one of the two
    // values winning silently.
    auto parsed = parse_json(text, {.reject_duplicate_keys = true});
    if (!parsed) return std::unexpected(parsed.error());
    Switches out;
    // In the array form position decides: [true] sets shell and leaves member_processes at its
    // default of true, and [] leaves both at their defaults.
    if (parsed->is_array()) {
        if (parsed->size() > 2) return fail("more than two switches");
        if (parsed->size() > 0) {
            auto shell = boolean_value((*parsed)[0], "shell");
            if (!shell) return std::unexpected(shell.error());
            out.shell = *shell;
        }
        if (parsed->size() > 1) {
            auto members = boolean_value((*parsed)[1], "member_processes");
            if (!members) return std::unexpected(members.error());
            out.member_processes = *members;
        }
        return out;
    }
    if (!parsed->is_object()) return fail("not an object");
    // A missing key keeps the default, but a key that is present with null is not a boolean and
    // fails the whole reading.
    if (auto it = parsed->find("shell"); it != parsed->end()) {
        auto shell = boolean_value(*it, "shell");
        if (!shell) return std::unexpected(shell.error());
        out.shell = *shell;
    }
    if (auto it = parsed->find("member_processes"); it != parsed->end()) {
        auto members = boolean_value(*it, "member_processes");
        if (!members) return std::unexpected(members.error());
        out.member_processes = *members;
    }
    return out;
}

fs::path host_switches_path(const fs::path& state_dir) { return state_dir / "host.json"; }

Switches read_host_switches(const fs::path& state_dir) {
    auto text = read_text_file(host_switches_path(state_dir));
    // The older name counts only when the current file cannot be read at all.
    if (!text) text = read_text_file(state_dir / kLegacyFileName);
    if (!text) return Switches{};
    // A file that was read but holds invalid switches gives the defaults; the older file is not
    // tried then, and no valid half of the text is kept.
    return switches_from_json(*text).value_or(Switches{});
}

}  // namespace telvoro
