#pragma once
// The device's two host switches, kept in "host.json" in the state folder and
// read afresh on every use.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace telvoro {

struct Switches {
    bool shell = false;            // the shell may be offered on port 1177
    bool member_processes = true;  // members see the monitor's process list
};

// {"shell": ..., "member_processes": ...} in that order.
OrderedJson to_json(const Switches& switches);

// An object with the optional keys "shell" and "member_processes" (others
// skipped) or an array of at most two booleans in that order; a missing value
// takes its default. A key given twice, a value that is not a boolean or text
// after the value fails the whole reading.
Result<Switches> switches_from_json(std::string_view text);

// "host.json" in the state folder.
std::filesystem::path host_switches_path(const std::filesystem::path& state_dir);

// Never fails: "host.json", else the older "host1178.json" when "host.json"
// cannot be read at all; the defaults when neither gives valid switches.
Switches read_host_switches(const std::filesystem::path& state_dir);

}  // namespace telvoro
