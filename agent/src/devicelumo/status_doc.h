#pragma once
// status.json: where the Device Lumo service stands, rewritten when it changed
// or has aged a minute.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devicelumo/service_state.h"

namespace telvoro::devicelumo {

// The state word of a tunnel and why it is not connected yet, if it is not.
std::pair<std::string, std::optional<std::string>> describe_tunnel(const TunnelInfo& info);

OrderedJson build_status_document(const LumoServiceState& state, std::uint64_t now);
void write_status_file(LumoServiceState& state, std::uint64_t now);

}  // namespace telvoro::devicelumo
