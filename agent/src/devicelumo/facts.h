#pragma once
// The description of this machine that the enrolment and the config poll send.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/hardware.h"

namespace telvoro::devicelumo {

// Where the facts come from; tests put a fixture tree and fixed answers here.
struct FactsSources {
    platform::HostRoot host;  // Linux files and environment
    std::function<bool()> in_container;  // the agent's own container test
    std::function<std::optional<std::uint64_t>()> cpu_count;
    std::function<std::optional<std::string>()> local_ip;
};

// The real machine.
FactsSources system_facts_sources();

// hostname, kind, os, cpu_count, ram_mb, local_ip, agent_version; a source that
// fails leaves its member out.
Json collect_device_facts(const FactsSources& sources);
Json collect_device_facts();

// The address the system picks to reach the outside; none for loopback or unspecified.
std::optional<std::string> outward_local_address();

}  // namespace telvoro::devicelumo
