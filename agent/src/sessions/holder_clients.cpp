// One connection of a holder: the first frame, the attach with its replay,
// the output pump and the requests of an attached client.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "sessions/holder_loop.h"

namespace telvoro {

namespace {

// Carries each connection from its first frame to its end: bytes from the socket collect in an
// input buffer, whole lines become frames, and answers and terminal output leave through one
// output buffer. The first frame asks for info, ends the session or attaches; after an attach,
// further requests wait until the attach's own frames are sent. The loop runs handle_lines,
// check_time_limits and send_output in that order on its one thread, so the shared holder state
// needs no lock here. Setting gone drops a connection at the end of the turn, while
// close_when_sent first lets the queued output out.
constexpr std::string_view kBadRequest = "AGENT-BAD-REQUEST";
// Bytes read from a client at a time.
constexpr std::size_t kClientReadBytes = 8192;
// Output is queued for a client in batches of about this size, so one that
// fell behind catches up with few system calls.
constexpr std::size_t kBatchBytes = 262144;
// A drained output buffer larger than this gives its memory back.
constexpr std::size_t kKeptOutputBytes = 65536;

struct Size {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// Both members whole numbers from 1 to 65535, else none.
std::optional<Size> read_size_fields(const FrameJson& frame) {
    const std::int64_t cols = frame_whole_number(frame, "cols");
    const std::int64_t rows = frame_whole_number(frame, "rows");
    // The range makes the casts below lossless: 65536 would otherwise become 0.
    if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) return std::nullopt;
    return Size{static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)};
}

FrameJson exit_frame(std::int32_t code) { return FrameJson{{"type", "exit"}, {"code", code}}; }

// The text of an "input" frame as the console writes it,
// {"data":"...","type":"input"}, when that text is printable ASCII and so
// reads as it stands; none for any other line, which the JSON reader then
// takes. A keystroke's frame so builds no JSON tree.
std::optional<std::string_view> plain_input_text(std::string_view line) {
    constexpr std::string_view head = "{\"data\":\"";
    constexpr std::string_view tail = "\",\"type\":\"input\"}";
    // The length test matters because head and tail can share a quote: {"data":","type":"input"}
    // is 25 bytes and matches both, but they need 26, and the subtraction below would wrap around.
    if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) {
        return std::nullopt;
    }
    const std::string_view text = line.substr(head.size(), line.size() - head.size() - tail.size());
    // A backslash starts an escape that needs decoding, and a quote would end the string early and
    // let other members follow. Bytes from 0x80 up fail one of the two bounds whether char is
    // signed or not.
    const auto plain = [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; };
    if (!std::ranges::all_of(text, plain)) return std::nullopt;
    return text;
}

HolderClient* find_client(HolderState& s, std::uint64_t number) {
    const auto it = std::ranges::find(s.clients, number, &HolderClient::number);
    return it == s.clients.end() ? nullptr : &*it;
}

}  // namespace

// Asked when the poll is built and again just before the read, since an earlier event of the same
// turn may have changed the answer. Bytes left unread stay in the socket, which slows the sender
// down.
bool HolderLoop::wants_input(const HolderConnection& c) const {
    if (c.gone || state_.closing || c.phase == ConnectionPhase::Attaching || c.input_ended || c.close_when_sent) {
        return false;
    }
    // Lines not yet handled wait in the buffer; more wait in the socket.
    if (c.input.pending() >= kMaxFrameLineBytes) return false;
    // A full terminal queue holds back attached clients only, so a new connection can still ask
    // for info or an end while the tool reads no input.
    return c.phase == ConnectionPhase::FirstFrame || !terminal_input_full();
}

void HolderLoop::read_connection(HolderConnection& c) {
    // Read here and copied over, the buffer makes room for what came rather
    // than clearing room for a whole read every time.
    char chunk[kClientReadBytes];
    ssize_t n;
    do n = ::read(c.fd.get(), chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        std::memcpy(c.input.prepare(static_cast<std::size_t>(n)), chunk, static_cast<std::size_t>(n));
        c.input.commit(static_cast<std::size_t>(n));
    }
    if (n == 0) c.input_ended = true;
    // Having nothing to read is no failure: accept_clients reads right after the accept, when the
    // first frame may not have come yet.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        c.input_ended = true;
        // Kept rather than reported here, so handle_lines first works through the lines that
        // arrived before the error.
        c.read_error = Error::from_errno(errno).message;
    }
}

void HolderLoop::queue_line(HolderConnection& c, std::string_view line) {
    c.output += line;
    // This total keeps growing when the buffer is cleared, so attach_end, taken from it, can be
    // compared with sent_total.
    c.queued_total += line.size();
}

void HolderLoop::queue_frame(HolderConnection& c, const FrameJson& frame) { queue_line(c, frame_line(frame)); }

// May be called again for the same connection: the listed flag lets the removal happen once. The
// socket stays open, so a queued error frame can still go out.
void HolderLoop::end_client(HolderConnection& c) {
    if (!c.listed) return;
    remove_holder_client(state_, c.number);
    c.listed = false;
    if (c.phase == ConnectionPhase::Attached) log_holder_line(state_, fmt::format("client {} detached", c.number));
}

void HolderLoop::write_failed(HolderConnection& c) {
    end_client(c);
    c.gone = true;
}

// A bad request: before the attach it ends the connection, after it the
// client's requests stop (it leaves once the error frame is out).
void HolderLoop::fail_request(HolderConnection& c, std::string_view message) {
    queue_frame(c, error_frame(kBadRequest, message));
    end_client(c);
    c.close_when_sent = true;
}

// Stops as soon as a line starts an attach; requests sent along with it stay buffered until
// finish_attach, whose phase change brings another serving pass.
void HolderLoop::handle_lines(HolderConnection& c) {
    while (!c.gone && !c.close_when_sent && c.phase != ConnectionPhase::Attaching) {
        // Returning also skips the end-of-input handling below, so buffered input of a peer that
        // has already closed is not thrown away while the terminal is full.
        if (c.phase == ConnectionPhase::Attached && terminal_input_full()) return;
        auto line = c.input.take_line();
        if (!line) return fail_request(c, line.error().message);
        if (!*line) break;
        if (c.phase == ConnectionPhase::Attached) {
            if (const auto text = plain_input_text(**line)) {
                take_input(c, *text);
                continue;
            }
        }
        auto frame = parse_frame_line(**line);
        if (!frame) return fail_request(c, frame.error().message);
        if (c.phase == ConnectionPhase::FirstFrame) {
            handle_first_frame(c, *frame);
        } else {
            handle_request(c, *frame);
        }
    }
    // A peer that closed its side right after asking to attach is not dropped yet: its end of
    // input is looked at once the attach is finished.
    if (c.gone || c.close_when_sent || c.phase == ConnectionPhase::Attaching) return;
    if (c.input_ended) {
        if (c.read_error) return fail_request(c, *c.read_error);
        // The peer closed; a partial last line is dropped.
        end_client(c);
        c.gone = true;
        return;
    }
    c.input.release_if_drained();
}

void HolderLoop::handle_first_frame(HolderConnection& c, const FrameJson& frame) {
    const std::string type = frame_text(frame, "type");
    if (type == "info") {
        FrameJson info = FrameJson::parse(meta_file_text(snapshot_holder_state(state_)), nullptr, false);
        info["type"] = "info";
        info["seq"] = state_.seq;
        queue_frame(c, info);
        c.close_when_sent = true;
    } else if (type == "end") {
        request_end();
        // No answer is sent; the peer just sees the connection close.
        c.gone = true;
    } else if (type == "attach") {
        attach(c, frame);
    } else {
        queue_frame(c, error_frame(kBadRequest, "attach first"));
        c.close_when_sent = true;
    }
}

// All refusals come before the client is listed, so they leave no entry behind. The entry must
// exist before the size is fitted, and the "attached" frame is built after that so it reports the
// resulting size.
void HolderLoop::attach(HolderConnection& c, const FrameJson& frame) {
    ClientRole role = ClientRole::App;
    if (const auto it = frame.find("role"); it != frame.end() && it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        if (name == "console") role = ClientRole::Console;
        else if (name == "watch") role = ClientRole::Watch;
        else if (!name.empty() && name != "app") return fail_request(c, "unknown role");
    }
    // Negative values are raised to 0 before the cast; -1 would turn into the largest number and
    // skip the whole replay.
    const auto since = static_cast<std::uint64_t>(std::max<std::int64_t>(0, frame_whole_number(frame, "since")));
    const auto no_replay = frame.find("noReplay");
    // Only a boolean true turns the replay off; a 1 or a "true" string does not.
    const bool replay_wanted = !(no_replay != frame.end() && no_replay->is_boolean() && no_replay->get<bool>());
    const std::optional<Size> size = role == ClientRole::Watch ? std::nullopt : read_size_fields(frame);

    HolderState& s = state_;
    if (s.clients.size() >= kMaxHolderClients) {
        queue_frame(c, error_frame("AGENT-TOO-MANY", "too many clients on this session"));
        c.close_when_sent = true;
        return;
    }
    c.number = ++s.client_counter;
    c.listed = true;
    c.role = role;
    s.clients.push_back(HolderClient{.number = c.number,
                                     .active_stamp = 0,
                                     .has_size = size.has_value(),
                                     .cols = size ? size->cols : std::uint16_t{0},
                                     .rows = size ? size->rows : std::uint16_t{0},
                                     .role = role});
    s.dirty = true;
    const bool size_changed = size && fit_pty_size(s, c.number);
    const std::uint64_t oldest = s.history.empty() ? 0 : s.history.front().seq;
    // With 7 as the oldest chunk, a client that has seen 5 lacks 6 and is told so (6 < 7), while
    // one that has seen 6 misses nothing (7 < 7 fails).
    const bool truncated = replay_wanted && !s.history.empty() && since + 1 < oldest;
    FrameJson attached{{"type", "attached"},
                       {"sessionId", s.meta_template.session_id},
                       {"hid", s.meta_template.hid},
                       {"state", s.running ? "running" : "exited"},
                       {"cols", s.cols},
                       {"rows", s.rows},
                       {"seq", s.seq},
                       {"clients", counted_clients(s)},
                       {"role", role_name(role)}};
    if (truncated) attached["truncated"] = true;
    // The replay and the live output meet at the seq of this moment, so the
    // client neither misses nor repeats a chunk.
    c.sent_seq = replay_wanted ? std::min(since, s.seq) : s.seq;
    c.replay_until = s.seq;
    c.reported_generation = s.size_generation;
    // If the tool has already ended, exit_at_attach delivers the "exit" and this flag prevents a
    // second one. If it ends during the attach, the flag is still false and "exit" follows the
    // live output.
    c.exit_sent = !s.running;
    if (!s.running) c.exit_at_attach = s.exit_code.value_or(-1);
    c.nudge_wanted = role != ClientRole::Watch && s.running && !size_changed;
    c.phase = ConnectionPhase::Attaching;
    ++phase_changes_;
    log_holder_line(s, fmt::format("client {} attached ({})", c.number, role_name(role)));
    // Goes out ahead of the replay, because send_output calls fill_output only once the buffer has
    // drained.
    queue_frame(c, attached);
}

// Runs only when the attach's frames have all been sent, so a client lost halfway does not set
// ever_attached and the linger for unattended sessions still applies.
void HolderLoop::finish_attach(HolderConnection& c) {
    state_.ever_attached = true;
    c.phase = ConnectionPhase::Attached;
    ++phase_changes_;
    if (c.nudge_wanted) nudge_redraw();
}

// Errors queued here leave the client attached, unlike those from fail_request.
void HolderLoop::handle_request(HolderConnection& c, const FrameJson& frame) {
    HolderState& s = state_;
    const std::string type = frame_text(frame, "type");
    if (type == "input") {
        const auto data = frame.find("data");
        if (data != frame.end() && data->is_string()) take_input(c, data->get_ref<const std::string&>());
    } else if (type == "signal") {
        if (frame_text(frame, "signal") != "SIGINT") {
            queue_frame(c, error_frame(kBadRequest, "only SIGINT can be sent to a session"));
            return;
        }
        // The byte of Ctrl+C takes the same queue as typed text, so it stays in order behind
        // earlier input.
        if (s.running) queue_terminal_input("\x03");
    } else if (type == "resize") {
        const std::optional<Size> size = read_size_fields(frame);
        if (!size) return;
        if (HolderClient* own = find_client(s, c.number); own != nullptr && own->role != ClientRole::Watch) {
            own->has_size = true;
            own->cols = size->cols;
            own->rows = size->rows;
        }
        fit_pty_size(s, c.number);
    } else if (type == "end") {
        // The client stays connected and so still gets the tool's last output and its "exit".
        request_end();
    } else if (type == "detach") {
        end_client(c);
        c.gone = true;
    } else if (type == "attach") {
        queue_frame(c, error_frame(kBadRequest, "already attached"));
    } else {
        queue_frame(c, error_frame(kBadRequest, fmt::format("unknown frame \"{}\"", type)));
    }
}

void HolderLoop::take_input(HolderConnection& c, std::string_view text) {
    HolderState& s = state_;
    if (text.empty() || !s.running) return;
    queue_terminal_input(text);
    s.last_activity = unix_now_unsigned(clock_);
    // Only marks the record; run_timers writes it at most every 5 s, so a keystroke costs no file
    // write.
    s.dirty = true;
    fit_pty_size(s, c.number);
}

// Queues the next batch of what the client is owed: during the attach the
// replay and a due "exit"; then size changes (watchers), new output and the
// tool's exit. Chunks dropped from the history meanwhile are skipped.
void HolderLoop::fill_output(HolderConnection& c) {
    const HolderState& s = state_;
    const auto queue_chunks = [&](std::uint64_t until) {
        // The position is looked up afresh from sent_seq on each call, since an index kept from
        // before would be wrong once old chunks are dropped.
        for (std::size_t i = first_chunk_after(s, c.sent_seq); i < s.history.size(); ++i) {
            const HistoryChunk& chunk = s.history[i];
            if (chunk.seq > until) return true;
            // Tested before a chunk is added, so frames stay whole and a batch can exceed the
            // limit by its last one. False means more is owed.
            if (c.output.size() >= kBatchBytes) return false;
            const std::size_t before = c.output.size();
            append_output_frame_line(c.output, chunk.seq, chunk.text);
            c.queued_total += c.output.size() - before;
            c.sent_seq = chunk.seq;
        }
        return true;
    };
    if (c.phase == ConnectionPhase::Attaching) {
        if (c.replay_queued || !queue_chunks(c.replay_until)) return;
        c.sent_seq = c.replay_until;
        if (c.exit_at_attach) queue_frame(c, exit_frame(*c.exit_at_attach));
        c.replay_queued = true;
        c.attach_end = c.queued_total;
        return;
    }
    // Several size changes since the last report collapse into one frame with the current size,
    // queued before the output that follows.
    if (c.role == ClientRole::Watch && s.size_generation != c.reported_generation) {
        queue_frame(c, FrameJson{{"type", "size"}, {"cols", s.cols}, {"rows", s.rows}});
        c.reported_generation = s.size_generation;
    }
    // A full batch returns here, so "exit" cannot overtake output still owed.
    if (!queue_chunks(s.seq)) return;
    c.sent_seq = s.seq;
    if (!c.exit_sent && !s.running) {
        queue_frame(c, exit_frame(s.exit_code.value_or(-1)));
        c.exit_sent = true;
    }
}

void HolderLoop::send_output(HolderConnection& c) {
    bool progressed = false;
    while (!c.gone) {
        if (c.output_sent == c.output.size()) {
            c.output.clear();
            c.output_sent = 0;
            c.stalled_since.reset();
            if (c.phase == ConnectionPhase::Attaching && c.replay_queued && c.sent_total >= c.attach_end) {
                finish_attach(c);
            }
            // Checked before the refill, so no terminal output follows a closing answer.
            if (c.close_when_sent) {
                c.gone = true;
                return;
            }
            if (c.phase != ConnectionPhase::FirstFrame) fill_output(c);
            if (c.output.empty()) {
                if (c.output.capacity() > kKeptOutputBytes) c.output.shrink_to_fit();
                return;
            }
        }
        const ssize_t n = ::send(c.fd.get(), c.output.data() + c.output_sent, c.output.size() - c.output_sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        // Sending does not block the loop's one thread, and a closed peer yields an error instead
        // of a SIGPIPE that could end the process.
        if (n > 0) {
            c.output_sent += static_cast<std::size_t>(n);
            c.sent_total += static_cast<std::uint64_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Progress in this call restarts the clock: a client stalled at second 10 is cut off
            // at 40, but if it takes some bytes at 35 it has until 65.
            if (progressed || !c.stalled_since) c.stalled_since = now_;
            return;
        }
        return write_failed(c);
    }
}

void HolderLoop::check_time_limits(HolderConnection& c) {
    if (c.gone) return;
    // A connection whose answer is already queued is exempt here; if its peer does not read, the
    // stall limit below ends it.
    if (c.phase == ConnectionPhase::FirstFrame && !c.close_when_sent && now_ >= c.admitted + kClientTimeLimit) {
        // What a read that waited too long reports.
        fail_request(c, Error::from_errno(EAGAIN).message);
    }
    if (c.stalled_since && now_ >= *c.stalled_since + kClientTimeLimit) write_failed(c);
}

}  // namespace telvoro
