#pragma once
// The WebSocket attach of "/agent/attach": an app watches and drives one held
// session live, relayed from a holder connection of its own (a running
// session) or replayed from the agent's record (a finished one), with the
// caller's access checked again while attached.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/routes/route_neighbours.h"
#include "sessions/attach_runner.h"
#include "sessions/registry.h"

namespace telvoro {

class HostConnection;
class HostContext;
struct SessionsContext;

// Runs a task on the thread that owns an attach socket; false once that
// thread's runtime is gone (the task is then dropped).
using HostPost = std::function<bool(std::function<void()>)>;

// What an attachment needs of the host thread that serves its socket.
struct HostPoster {
    HostPost post;
    // Serves the attachments; stopped when the host thread's runtime ends.
    std::shared_ptr<AttachRunner> runner;
    explicit operator bool() const { return post && runner; }
};

// What may wait to be sent to one caller: past it the attachment takes no
// more output for the caller until it has read some.
inline constexpr std::size_t kAttachOutputCap = 4 * 1024 * 1024;

// The attachment's waits, kept by the host context's clock; the defaults are
// the product's.
struct AttachTimings {
    std::chrono::milliseconds first_frame{std::chrono::seconds(60)};
    // Every period a silent caller is pinged, or closed once it has been
    // silent for longer than `silence`.
    std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
    std::chrono::milliseconds silence{std::chrono::seconds(119)};
    // A caller that holds more output than it may (its cap, or a member's
    // part of the shared cap) for this long without taking any is closed; it
    // may attach again and be replayed what it missed, as the holder's own
    // stalled clients are.
    std::chrono::milliseconds behind{std::chrono::seconds(30)};
};

// Remembers the runtime of the host thread that serves `connection`; called
// on that thread for each connection it hands to the router.
void remember_host_thread(HostConnection& connection);
// The poster of the runtime remembered on the calling thread; empty when none.
HostPoster current_host_poster();

// Serves one attachment to its end. Called on the host thread; the
// attachment is stepped by the host's attach runner, which talks to the
// socket only through `post`. The caller's access is checked again with the
// host context's gate.
void attach_session(AttachCall call, const std::shared_ptr<HostContext>& host_context,
                    std::shared_ptr<SessionsContext> held, HostPoster host, AttachTimings timings = {});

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
