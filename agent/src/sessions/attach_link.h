#pragma once
// The two ends an attachment talks to from its runner's threads: its
// WebSocket, reached only through the host thread, and its holder
// connection, read line by line.
// What waits to be sent to the caller is counted, so the attachment can stop
// taking output for a caller that does not read; what the caller sent and the
// attachment has not yet handled is bounded the same way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "host/routes/route_neighbours.h"
#include "sessions/attach.h"
#include "sessions/attach_runner.h"
#include "sessions/frames.h"

namespace telvoro {

class SocketLink : public std::enable_shared_from_this<SocketLink> {
public:
    SocketLink(std::shared_ptr<AttachSocket> socket, HostPost post, std::shared_ptr<const Clock> clock);
    ~SocketLink();
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    // On the host thread: keeps one read outstanding until the socket ends,
    // or until the attachment has too much of the caller's still to handle.
    void read_next();

    const Clock& clock() const { return *clock_; }
    // When the client last sent anything, pings and pongs included.
    MonoTime last_heard();

    // The attachment is to end: its waits return at once.
    void end();

    struct Text {
        std::string text;
        // What the text and its tree hold in a member's memory turn; goes
        // once the text is handled.
        std::shared_ptr<const void> memory;
    };
    struct Ended {};
    struct Nothing {};
    using Event = std::variant<Text, Ended, Nothing>;

    // The next client event without waiting.
    Event take();
    // Readable when the attachment has something to look at: a client
    // event, room under the cap, the end, or a blocking step done.
    int wake_fd() const { return wake_read_.get(); }
    // Empties the wake, for a step that leaves the client's events queued.
    void clear_wake();
    // Rings the wake, from any thread.
    void notify() { ring(); }

    // Queues one text for the client; false once the socket is known broken.
    bool send(std::string text);
    bool send_error(std::string_view code, std::string_view message);
    void ping();
    void close();
    // The caller is let go (see AttachSocket::let_go).
    void let_go();
    bool broken();
    // False once the host thread's runtime is gone: a socket whose runtime
    // stopped never completes its read, so the attachment must notice itself.
    bool host_alive();

    // Bytes handed on for the client and not yet sent.
    std::size_t unsent();
    // Whether the caller holds more than it may (its own cap, or its part
    // of the shared cap when it shares), and what it has taken so far: one
    // that stays over without taking anything does not read.
    struct Backlog {
        bool over = false;
        std::uint64_t taken = 0;
    };
    Backlog backlog();

    // On the host thread, before the first send: what sending costs the host
    // thread is told to the link, for a caller that shares the budget.
    void meter_sending();
    // Output for a caller without Owner access (`shared` set; none for the
    // owner's) counts in what such callers may have waiting together, and
    // what it costs to send is paid out of their budget. Changes with the
    // caller's access.
    void share(const std::shared_ptr<SharedRelay>& shared);
    // Whether more output may be handed on: the link holds no more than its
    // cap and, when it shares, its part of the shared cap, and what waits for
    // all who share is under the ceiling. Over its own limits the link is
    // woken once the caller took enough; over the ceiling only, once there is
    // room again.
    bool room();

private:
    // False: the next read waits until `take` has caught up.
    bool push_text(Text text);
    void heard();
    void ring();
    void flush_outbox();
    void written(std::size_t bytes, bool shared, bool sent);
    bool over_locked() const;
    void paid_sending(std::chrono::nanoseconds spent);

    std::shared_ptr<AttachSocket> socket_;
    HostPost post_;
    std::shared_ptr<const Clock> clock_;
    UniqueFd wake_read_;
    UniqueFd wake_write_;
    std::mutex mutex_;
    std::deque<Text> texts_;
    std::size_t text_bytes_ = 0;
    bool reading_held_ = false;  // the next read waits until texts are handled
    MonoTime heard_;
    bool ended_ = false;
    // Texts for the client not yet handed to the socket (each counted in the
    // shared output or not), and a flush posted.
    std::vector<std::pair<std::string, bool>> outbox_;
    bool flush_posted_ = false;
    std::size_t unsent_ = 0;
    std::size_t unsent_peak_ = 0;  // since memory was last given back
    std::uint64_t taken_ = 0;      // bytes the socket took, ever
    bool held_ = false;            // `room` found it over its own limits
    // What the link shares with the other callers without Owner access: kept
    // once given, so what was counted there is taken off again.
    std::shared_ptr<SharedRelay> relay_;
    bool shares_ = false;
    std::size_t unsent_shared_ = 0;
};

// Whole lines from a holder connection, read as they come.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Got { Line, Nothing, Ended };

    // Takes a buffered line, else reads what is there without waiting; a line
    // longer than a frame may be ends the stream.
    Got next(std::string& line);

private:
    int fd_;
    FrameLineBuffer lines_;
};

}  // namespace telvoro
