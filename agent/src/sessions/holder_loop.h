#pragma once
// The holder's one thread: a poll loop over the terminal, the listening
// socket, the tool's exit and every client connection, with the holder's
// timers (the linger rule, the record's periodic write, the kill after a
// hang-up, the redraw nudge and the clients' time limits). A held session so
// costs one thread and no per-client threads, and output reaches a client
// without a hand-over between threads.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/stop_descriptor.h"
#include "sessions/frames.h"
#include "sessions/holder_state.h"

namespace telvoro {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A connection has this long to send its first frame, and a client this long
// to take some of what waits for it.
inline constexpr auto kClientTimeLimit = std::chrono::seconds(30);
// Input for the terminal beyond this waits in the clients' sockets.
inline constexpr std::size_t kTerminalInputLimit = 262144;

enum class ConnectionPhase : std::uint8_t {
    FirstFrame,  // admitted, waiting for its first frame
    Attaching,   // "attached", the replay and a due "exit" are being sent
    Attached,    // its requests are read, the pump sends what comes
};

// One admitted connection, and from its attach on one client.
struct HolderConnection {
    HolderConnection(UniqueFd socket, SteadyTime now) : fd(std::move(socket)), admitted(now) {}

    UniqueFd fd;
    ConnectionPhase phase = ConnectionPhase::FirstFrame;
    SteadyTime admitted;
    FrameLineBuffer input;
    bool input_ended = false;  // the peer closed its side (or reading failed)
    std::optional<std::string> read_error;
    std::string output;        // whole frames, from `output_sent` on not yet sent
    std::size_t output_sent = 0;
    std::uint64_t queued_total = 0;  // bytes ever queued
    std::uint64_t sent_total = 0;    // bytes ever sent
    std::optional<SteadyTime> stalled_since;  // output waits and nothing went out since
    bool close_when_sent = false;             // an answer that ends the connection
    bool gone = false;                        // dropped at the end of the turn

    // From the attach on.
    std::uint64_t number = 0;
    bool listed = false;  // its entry is in the client list
    ClientRole role = ClientRole::App;
    std::uint64_t sent_seq = 0;      // output up to this seq is queued (or skipped)
    std::uint64_t replay_until = 0;  // the seq at the attach: the replay ends there
    std::uint64_t reported_generation = 0;
    std::optional<std::int32_t> exit_at_attach;  // the tool had ended: "exit" follows the replay
    bool exit_sent = false;
    bool replay_queued = false;    // the attach's frames are all queued...
    std::uint64_t attach_end = 0;  // ...and end at this `queued_total`
    bool nudge_wanted = false;
};

class HolderLoop {
public:
    // `exit_watch` becomes readable once the tool has ended; `stop` ends the
    // tool and the loop with it. The clock must outlive the loop.
    HolderLoop(HolderState& state, UniqueFd listener, UniqueFd exit_watch, std::stop_token stop = {},
               const telvoro::Clock& clock = real_clock());

    // Serves until the leave rule holds, then cleans up.
    void run();

    // For the connections (holder_clients.cpp).
    HolderState& state() { return state_; }
    [[nodiscard]] SteadyTime now() const { return now_; }
    // Queues bytes for the terminal, in order, and writes what it takes now.
    void queue_terminal_input(std::string_view bytes);
    // Hangs the tool up now and kills it 3 s later when it is still there.
    void request_end();
    // Shrinks the terminal by a row for 40 ms, so the tool redraws its screen.
    void nudge_redraw();

private:
    // What one turn waits on. Kept from turn to turn, so a turn allocates
    // nothing.
    struct PollSlots {
        std::vector<pollfd> fds;
        std::vector<HolderConnection*> connections;  // for fds[first_connection + i]
        std::size_t first_connection = 0;
        int terminal = -1;
        int exit_watch = -1;
        int stop = -1;
        int listener = -1;
        int clock_wake = -1;
    };
    // One turn: wait for the next event or deadline, then act on it.
    void turn();
    std::optional<SteadyTime> next_deadline() const;
    // The poll's time limit for `deadline`; on a clock that moves only when
    // told, a wake from the clock at the deadline instead (`wake_id`).
    int wait_limit_ms(std::optional<SteadyTime> deadline, std::uint64_t& wake_id);
    void build_poll();
    void read_terminal();
    void write_terminal();
    bool terminal_input_full() const;
    void notice_stop();
    void notice_tool_exit();
    void record_tool_exit();
    void accept_clients();
    void run_timers();
    bool may_leave() const;
    bool output_owed() const;
    void serve_connections();
    void serve_connection(HolderConnection& c);
    void drop_gone_connections();
    void clean_up();

    // Per connection (holder_clients.cpp).
    void read_connection(HolderConnection& c);
    void handle_lines(HolderConnection& c);
    void handle_first_frame(HolderConnection& c, const FrameJson& frame);
    void attach(HolderConnection& c, const FrameJson& frame);
    void handle_request(HolderConnection& c, const FrameJson& frame);
    void take_input(HolderConnection& c, std::string_view text);
    void send_output(HolderConnection& c);
    void fill_output(HolderConnection& c);
    void finish_attach(HolderConnection& c);
    void end_client(HolderConnection& c);
    void write_failed(HolderConnection& c);
    void fail_request(HolderConnection& c, std::string_view message);
    void queue_frame(HolderConnection& c, const FrameJson& frame);
    void queue_line(HolderConnection& c, std::string_view line);
    void check_time_limits(HolderConnection& c);
    bool wants_input(const HolderConnection& c) const;

    HolderState& state_;
    const telvoro::Clock& clock_;
    // Readable once a test's clock reached the loop's deadline; shared with
    // the clock's wake, which may run on another thread. None on a real clock.
    std::shared_ptr<UniqueFd> clock_wake_;
    UniqueFd listener_;
    UniqueFd exit_watch_;
    StopDescriptor stop_;  // readable once stopped; none without a stop token
    bool stopping_ = false;
    SteadyTime now_;
    std::list<HolderConnection> connections_;
    PollSlots slots_;
    std::uint64_t phase_changes_ = 0;  // connections that moved to their next phase

    std::string pending_text_;  // an incomplete character at the end of the last read
    bool terminal_open_ = true;
    std::string terminal_input_;
    std::size_t terminal_input_sent_ = 0;

    std::optional<std::int32_t> exit_seen_;  // the tool ended; its output may still come
    SteadyTime exit_seen_at_{};
    std::optional<SteadyTime> accept_paused_until_;
    SteadyTime last_meta_write_;
    std::optional<SteadyTime> closing_since_;
    std::vector<SteadyTime> kills_;     // a kill due after each hang-up
    std::vector<SteadyTime> restores_;  // the end of each redraw nudge
};

}  // namespace telvoro
