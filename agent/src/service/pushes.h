#pragma once
// The requests the service pushes over the control session that are carried
// out by tasks of their own, so the session keeps reading and writing while
// they run: port probes, wakes, wake cancels and Lumo-outs. Each task hands its
// answer to the session's outgoing queue; none is cancelled when its session
// ends (its answer is then dropped).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/event_handler.h"
#include "service/protocol.h"

namespace telvoro {

struct BridgeRuntime;

// The answer to a lumoOut this device does not take.
inline constexpr std::string_view kLumoOutNotSupported = "host_not_supported: this device does not start Lumo outs";
// The answer when the wake's handler operation itself failed.
inline constexpr std::string_view kWakeNotCarriedOut = "The wake could not be carried out";

// A helloAck with a fresh snapshot and the port's answer, or after the probe
// wait with the last sent capability and no port answer.
void start_probe_task(BridgeRuntime& runtime, TaskContext task, std::string probe_id,
                      std::optional<std::uint16_t> port, CapabilitySnapshot last_sent);

// "starting", the wake event, a re-registration, the handler's wake, the final
// result, and the re-registration's NewSession or Reauth refusal last.
void start_wake_task(BridgeRuntime& runtime, TaskContext task, Wake wake);

// Asks the handler to withdraw a join; sends nothing.
void start_wake_cancel_task(BridgeRuntime& runtime, TaskContext task, std::string request_id);

// Hands the request to the handler; a device that does not take it answers failed.
void start_lumoout_task(BridgeRuntime& runtime, TaskContext task, LumoOutRequest request);

}  // namespace telvoro
