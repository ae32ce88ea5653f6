#pragma once
// The Device Lumo service loop: enrol, poll the config, keep the tunnels and
// status.json, one cycle every 5 s on one thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "devicelumo/enrol.h"
#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

LumoServiceState load_cached_state(const fs::path& state_dir, LumoApiClient api, ConnectorFactory factory);

// The body of a config poll at `now`.
Json build_poll_body(const LumoServiceState& state, std::uint64_t now);

// Poll, handle the answer; an exit code when the service must end (removed: 78).
std::optional<int> poll_config(LumoServiceState& state, std::uint64_t now);

// One cycle: enrols when not yet enrolled, runs the targets, polls the
// configuration when due and writes the status file; an exit code when the
// service must end.
std::optional<int> run_service_cycle(LumoServiceState& state, std::uint64_t now,
                                     const InstallIdSources& sources = system_install_id_sources());

// Cycles until the process must end or a stop is requested; the exit code.
int run_service_loop(LumoServiceState& state, std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace telvoro::devicelumo
