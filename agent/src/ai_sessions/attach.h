#pragma once
// The WebSocket attach of "/agent/attach": an app watches and drives one held
// session live, relayed from a holder connection of its own (a running
// session) or replayed from the agent's record (a finished one), with the
// caller's access checked again while attached.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "host/route_neighbours.h"
#include "sessions/registry.h"

namespace telvoro {

struct AutomationContext;
class HostConnection;

// Runs a task on the thread that owns an attach socket; false once that
// thread's runtime is gone (the task is then dropped).
using HostPoster = std::function<bool(std::function<void()>)>;

// Remembers the runtime of the host thread that serves `connection`; called
// on that thread for each connection it hands to the router.
void remember_host_thread(HostConnection& connection);
// The poster of the runtime remembered on the calling thread; empty when none.
HostPoster current_host_poster();

// Serves one attachment to its end. Called on the host thread; the blocking
// work runs on a thread of the attachment's own, which talks to the socket
// only through `post`.
void attach_session(AttachCall call, std::shared_ptr<AutomationContext> context, HostPoster post);

// A text as a JSON object; none for anything else.
std::optional<Json> parse_frame_object(std::string_view text);
// {"data","seq","type":"output"}, compact with sorted keys.
std::string output_frame_text(const OutputChunk& chunk);
// {"code","type":"exit"}, compact with sorted keys.
std::string exit_frame_text(std::int32_t code);
// A holder line the apps do not get: its size notices (short lines holding
// the "size" type marker).
bool is_dropped_holder_line(std::string_view line);

}  // namespace telvoro
