// The holder's loop: the terminal, the tool's exit, new connections, the
// timers, and the clean-up once the session is no longer needed.

#include "sessions/holder_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/socket_owner.h"

namespace telvoro {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPtyReadBytes = 16384;
// Reads of the terminal per turn, so clients are served between them.
constexpr int kPtyReadsPerTurn = 4;
constexpr auto kReaderGrace = 2s;
constexpr auto kAcceptRetry = 20ms;
constexpr auto kMetaWritePeriod = 5s;
constexpr auto kUnattendedLinger = 5s;
constexpr auto kLongestLinger = 600s;
constexpr auto kPumpGrace = 2s;
constexpr auto kKillAfterHangUp = 3s;
constexpr auto kNudgePause = 40ms;
// A drained terminal input queue larger than this gives its memory back.
constexpr std::size_t kKeptInputBytes = 65536;

bool peer_is_this_user(int fd) {
    // Root is the agent reaching a holder that runs as the home's owner.
    const auto peer = local_socket_peer(fd);
    return peer && (peer->uid == ::geteuid() || peer->uid == 0);
}

void take_earliest(std::optional<SteadyTime>& best, SteadyTime candidate) {
    if (!best || candidate < *best) best = candidate;
}

int poll_timeout_ms(std::optional<SteadyTime> deadline, SteadyTime now) {
    if (!deadline) return -1;
    if (*deadline <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 3'600'000));
}

}  // namespace

HolderLoop::HolderLoop(HolderState& state, UniqueFd listener, UniqueFd exit_watch, std::stop_token stop,
                       const telvoro::Clock& clock)
    : state_(state), clock_(clock), listener_(std::move(listener)), exit_watch_(std::move(exit_watch)), stop_(stop),
      now_(clock.now()), last_meta_write_(now_) {
    if (clock_.moves_only_when_told()) {
        clock_wake_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    // Without the descriptor a stop could not wake the loop: stop at once.
    if (stop_.failure()) notice_stop();
}

void HolderLoop::run() {
    while (!may_leave()) turn();
    clean_up();
}

void HolderLoop::build_poll() {
    PollSlots& slots = slots_;
    slots.fds.clear();
    slots.connections.clear();
    slots.terminal = slots.exit_watch = slots.stop = slots.listener = slots.clock_wake = -1;
    const auto add = [&](int fd, short events) {
        slots.fds.push_back(pollfd{.fd = fd, .events = events, .revents = 0});
        return static_cast<int>(slots.fds.size() - 1);
    };
    if (!state_.closing) {
        const bool input_waits = terminal_input_sent_ < terminal_input_.size();
        if (terminal_open_) {
            slots.terminal = add(state_.pty.master_fd(), static_cast<short>(POLLIN | (input_waits ? POLLOUT : 0)));
        }
        if (exit_watch_) slots.exit_watch = add(exit_watch_.get(), POLLIN);
        if (stop_.fd() >= 0 && !stopping_) slots.stop = add(stop_.fd(), POLLIN);
        if (!accept_paused_until_ || now_ >= *accept_paused_until_) {
            accept_paused_until_.reset();
            slots.listener = add(listener_.get(), POLLIN);
        }
    }
    if (clock_wake_ && *clock_wake_) slots.clock_wake = add(clock_wake_->get(), POLLIN);
    slots.first_connection = slots.fds.size();
    for (HolderConnection& c : connections_) {
        if (c.gone) continue;
        const short events = static_cast<short>((wants_input(c) ? POLLIN : 0) |
                                                (c.output_sent < c.output.size() ? POLLOUT : 0));
        if (events == 0) continue;
        add(c.fd.get(), events);
        slots.connections.push_back(&c);
    }
}

std::optional<SteadyTime> HolderLoop::next_deadline() const {
    std::optional<SteadyTime> best;
    const HolderState& s = state_;
    if (!s.running && s.exit_time) {
        if (counted_clients(s) == 0 && !s.ever_attached) take_earliest(best, *s.exit_time + kUnattendedLinger);
        take_earliest(best, *s.exit_time + kLongestLinger);
    }
    if (exit_seen_ && s.running) take_earliest(best, exit_seen_at_ + kReaderGrace);
    if (s.dirty && !s.closing) take_earliest(best, last_meta_write_ + kMetaWritePeriod);
    for (const SteadyTime t : kills_) take_earliest(best, t);
    for (const SteadyTime t : restores_) take_earliest(best, t);
    if (accept_paused_until_) take_earliest(best, *accept_paused_until_);
    if (closing_since_) take_earliest(best, *closing_since_ + kPumpGrace);
    for (const HolderConnection& c : connections_) {
        if (c.gone) continue;
        if (c.phase == ConnectionPhase::FirstFrame && !c.close_when_sent) {
            take_earliest(best, c.admitted + kClientTimeLimit);
        }
        if (c.stalled_since) take_earliest(best, *c.stalled_since + kClientTimeLimit);
    }
    return best;
}

int HolderLoop::wait_limit_ms(std::optional<SteadyTime> deadline, std::uint64_t& wake_id) {
    if (!clock_wake_ || !*clock_wake_ || !deadline || *deadline <= now_) {
        return poll_timeout_ms(deadline, now_);
    }
    wake_id = clock_.add_wake(*deadline, [fd = clock_wake_] {
        const std::uint64_t one = 1;
        (void)!::write(fd->get(), &one, sizeof one);
    });
    return -1;
}

void HolderLoop::turn() {
    build_poll();
    PollSlots& slots = slots_;
    std::uint64_t wake_id = 0;
    const int timeout = wait_limit_ms(next_deadline(), wake_id);
    const int ready = ::poll(slots.fds.data(), slots.fds.size(), timeout);
    if (wake_id != 0) clock_.remove_wake(wake_id);
    now_ = clock_.now();
    if (ready > 0) {
        const auto fired = [&](int slot, short mask) { return slot >= 0 && (slots.fds[slot].revents & mask) != 0; };
        if (fired(slots.clock_wake, POLLIN)) {
            std::uint64_t count = 0;
            (void)!::read(clock_wake_->get(), &count, sizeof count);
        }
        if (fired(slots.terminal, POLLIN | POLLHUP | POLLERR)) read_terminal();
        if (fired(slots.terminal, POLLOUT)) write_terminal();
        if (fired(slots.stop, POLLIN)) notice_stop();
        if (fired(slots.exit_watch, POLLIN | POLLHUP | POLLERR)) notice_tool_exit();
        if (fired(slots.listener, POLLIN)) accept_clients();
        for (std::size_t i = 0; i < slots.connections.size(); ++i) {
            HolderConnection& c = *slots.connections[i];
            if ((slots.fds[slots.first_connection + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && wants_input(c)) {
                read_connection(c);
            }
        }
    }
    run_timers();
    serve_connections();
    drop_gone_connections();
}

void HolderLoop::read_terminal() {
    char buffer[kPtyReadBytes];
    for (int i = 0; i < kPtyReadsPerTurn && terminal_open_; ++i) {
        const ssize_t n = ::read(state_.pty.master_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Every side of the terminal is closed: its last bytes are in.
            terminal_open_ = false;
            if (!pending_text_.empty()) append_output_chunk(state_, utf8_lossy(pending_text_));
            pending_text_.clear();
            terminal_input_.clear();
            terminal_input_sent_ = 0;
            if (exit_seen_ && state_.running) record_tool_exit();
            return;
        }
        pending_text_.append(buffer, static_cast<std::size_t>(n));
        std::string text = split_utf8_tail(pending_text_);
        if (!text.empty()) append_output_chunk(state_, std::move(text));
        // A short read took all there was: the poll tells of more, and a
        // read that would only fail with "try again" costs every keystroke.
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
}

void HolderLoop::queue_terminal_input(std::string_view bytes) {
    if (!terminal_open_) return;
    terminal_input_.append(bytes);
    write_terminal();
}

void HolderLoop::write_terminal() {
    while (terminal_input_sent_ < terminal_input_.size()) {
        const auto written = state_.pty.write_some(std::string_view(terminal_input_).substr(terminal_input_sent_));
        if (!written) {
            // Input for a terminal that takes no more is dropped, as a
            // write error always was.
            terminal_input_sent_ = terminal_input_.size();
            break;
        }
        if (*written == 0) return;
        terminal_input_sent_ += *written;
    }
    terminal_input_.clear();
    terminal_input_sent_ = 0;
    if (terminal_input_.capacity() > kKeptInputBytes) terminal_input_.shrink_to_fit();
}

bool HolderLoop::terminal_input_full() const {
    return terminal_input_.size() - terminal_input_sent_ >= kTerminalInputLimit;
}

void HolderLoop::notice_stop() {
    // The agent that runs this holder is going: the tool goes with it.
    stopping_ = true;
    if (state_.running) state_.pty.kill();
}

void HolderLoop::notice_tool_exit() {
    exit_seen_ = wait_for_exit_code(state_.pty.pid());
    exit_seen_at_ = now_;
    exit_watch_.reset();
    // Its last output comes first, for at most 2 s.
    if (!terminal_open_) record_tool_exit();
}

void HolderLoop::record_tool_exit() {
    const std::int32_t code = exit_seen_.value_or(-1);
    HolderState& s = state_;
    s.running = false;
    s.exit_code = code;
    s.exit_time = now_;
    s.dirty = true;
    // Signals go to the tool only while it runs, so once its id is free here
    // none can reach a successor.
    reap(s.pty.pid());
    log_holder_line(s, fmt::format("the CLI exited ({})", code));
    write_meta_now(s);
}

void HolderLoop::accept_clients() {
    for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until_ = now_ + kAcceptRetry;
            return;
        }
        // Peers of other users are closed without a word.
        if (!peer_is_this_user(connection.get())) continue;
        // A client mostly sends its first frame with the connect: it is
        // answered in this turn rather than after another wake-up.
        read_connection(connections_.emplace_back(std::move(connection), now_));
    }
}

void HolderLoop::request_end() {
    if (!state_.running) return;
    log_holder_line(state_, "end requested");
    state_.pty.hang_up();
    kills_.push_back(now_ + kKillAfterHangUp);
}

void HolderLoop::nudge_redraw() {
    HolderState& s = state_;
    if (!s.running || s.rows <= 1) return;
    (void)s.pty.resize(s.cols, static_cast<std::uint16_t>(s.rows - 1));
    restores_.push_back(now_ + kNudgePause);
}

void HolderLoop::run_timers() {
    HolderState& s = state_;
    if (exit_seen_ && s.running && now_ >= exit_seen_at_ + kReaderGrace) record_tool_exit();
    std::erase_if(kills_, [&](SteadyTime due) {
        if (due > now_) return false;
        if (s.running) s.pty.kill();
        return true;
    });
    std::erase_if(restores_, [&](SteadyTime due) {
        if (due > now_) return false;
        if (s.running) (void)s.pty.resize(s.cols, s.rows);
        return true;
    });
    if (s.dirty && !s.closing && now_ - last_meta_write_ >= kMetaWritePeriod) {
        write_meta_now(s);
        last_meta_write_ = now_;
    }
}

bool HolderLoop::may_leave() const {
    const HolderState& s = state_;
    if (s.running || !s.exit_time) return false;
    if (stopping_) return true;
    const auto since_exit = now_ - *s.exit_time;
    if (counted_clients(s) == 0 && (s.ever_attached || since_exit >= kUnattendedLinger)) return true;
    return since_exit >= kLongestLinger;
}

// Serving one connection can make work ready that no descriptor will report:
// an attach whose frames are out ends, the requests sent with it wait in the
// buffer, and a size change is owed to the watchers served before it. So the
// connections are served again until a pass moves no connection to its next
// phase and leaves the terminal's size alone; a pass that changes neither
// consumed nothing that could ready more.
void HolderLoop::serve_connections() {
    for (;;) {
        const auto mark = std::pair(phase_changes_, state_.size_generation);
        for (HolderConnection& c : connections_) serve_connection(c);
        if (std::pair(phase_changes_, state_.size_generation) == mark) return;
    }
}

void HolderLoop::serve_connection(HolderConnection& c) {
    if (c.gone) return;
    handle_lines(c);
    check_time_limits(c);
    send_output(c);
}

void HolderLoop::drop_gone_connections() {
    connections_.remove_if([](const HolderConnection& c) { return c.gone; });
}

bool HolderLoop::output_owed() const {
    return std::ranges::any_of(connections_, [](const HolderConnection& c) {
        return !c.gone && c.phase != ConnectionPhase::FirstFrame && c.output_sent < c.output.size();
    });
}

void HolderLoop::clean_up() {
    HolderState& s = state_;
    s.closing = true;
    closing_since_ = now_;
    // Every client gets what it is still owed, for at most 2 s.
    serve_connections();
    while (output_owed() && now_ < *closing_since_ + kPumpGrace) turn();
    for (HolderConnection& c : connections_) {
        if (c.fd) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    connections_.clear();
    s.clients.clear();
    finish_meta(s);
    listener_.reset();
    ::unlink(s.socket_path.c_str());
    log_holder_line(s, "holder ended");
}

}  // namespace telvoro
