#pragma once
// One enrolment attempt with the pending Device Lobby Code.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "devicelumo/service_state.h"
#include "platform/hardware.h"

namespace telvoro::devicelumo {

enum class EnrolOutcome { no_code, attempted };

// Where the install id is derived from: the machine id under the root, the
// environment and the agent's own container test.
struct InstallIdSources {
    platform::HostRoot host;
    std::function<bool()> in_container;
};
InstallIdSources system_install_id_sources();

// The kept install id, else a new one (written to `install_id`).
Result<std::string> ensure_install_id(const fs::path& state_dir, const InstallIdSources& sources);

EnrolOutcome enrol_device(LumoServiceState& state, std::uint64_t now,
                          const InstallIdSources& sources = system_install_id_sources());

// "…" alone for a short code, else its first and last four bytes around "…".
std::string mask_lobby_code(std::string_view code);

}  // namespace telvoro::devicelumo
