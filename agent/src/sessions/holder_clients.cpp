// One connection of a holder: the first frame, the attach with its replay,
// the output pump and the requests of an attached client.

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/thread.h"
#include "sessions/holder_state.h"

namespace telvoro {

namespace {

using namespace std::chrono_literals;

constexpr auto kClientTimeLimit = 30s;
constexpr auto kKillAfterHangUp = 3s;
constexpr auto kNudgePause = 40ms;

constexpr std::string_view kBadRequest = "AGENT-BAD-REQUEST";

struct Size {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// Both members whole numbers from 1 to 65535, else none.
std::optional<Size> read_size_fields(const FrameJson& frame) {
    const std::int64_t cols = frame_whole_number(frame, "cols");
    const std::int64_t rows = frame_whole_number(frame, "rows");
    if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) return std::nullopt;
    return Size{static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)};
}

// What the pump starts from, taken in the same locked step as the attach.
struct PumpStart {
    std::uint64_t seq = 0;
    std::uint64_t size_generation = 0;
    bool exit_sent = false;
    std::uint64_t number = 0;
    ClientRole role = ClientRole::App;
};

FrameJson exit_frame(std::int32_t code) { return FrameJson{{"type", "exit"}, {"code", code}}; }

// Sends whole lines, many to a write, so a client that fell behind catches up
// with few system calls; a failed write ends the sending.
bool send_batched(FrameWriter& writer, const std::vector<std::string>& lines) {
    constexpr std::size_t kBatchBytes = 262144;
    std::string batch;
    for (const std::string& line : lines) {
        if (!batch.empty() && batch.size() + line.size() > kBatchBytes) {
            if (!writer.write_line(batch)) return false;
            batch.clear();
        }
        batch += line;
    }
    return batch.empty() || writer.write_line(batch);
}

// Thread "holder-client-out": sends output, size changes and the exit.
void pump_client_output(const HolderStatePtr& state, const std::shared_ptr<FrameWriter>& writer, PumpStart pump) {
    HolderState& s = *state;
    const bool watch = pump.role == ClientRole::Watch;
    for (;;) {
        std::vector<std::string> lines;
        std::optional<FrameJson> size_frame;
        std::optional<std::int32_t> exit_due;
        std::uint64_t noted_seq = 0;
        std::uint64_t noted_generation = 0;
        {
            std::unique_lock lock(s.mutex);
            const auto listed = [&] { return std::ranges::find(s.clients, pump.number, &HolderClient::number) != s.clients.end(); };
            bool leave = false;
            s.changed.wait(lock, [&] {
                if (s.seq > pump.seq || (watch && s.size_generation != pump.size_generation) ||
                    (!pump.exit_sent && !s.running)) {
                    return true;
                }
                leave = !listed() || s.closing;
                return leave;
            });
            if (leave) {
                s.running_pumps -= 1;
                lock.unlock();
                s.changed.notify_all();
                return;
            }
            for (const OutputChunk& chunk : s.history) {
                if (chunk.seq > pump.seq) lines.push_back(frame_line(output_frame(chunk.seq, chunk.text)));
            }
            if (!pump.exit_sent && !s.running) exit_due = s.exit_code.value_or(-1);
            noted_seq = s.seq;
            noted_generation = s.size_generation;
            if (watch && noted_generation != pump.size_generation) {
                size_frame = FrameJson{{"type", "size"}, {"cols", s.cols}, {"rows", s.rows}};
            }
        }
        bool ok = !size_frame || writer->write(*size_frame);
        if (ok && !lines.empty()) ok = send_batched(*writer, lines);
        pump.seq = noted_seq;
        if (ok && exit_due) {
            ok = writer->write(exit_frame(*exit_due));
            pump.exit_sent = ok;
        }
        if (!ok) {
            writer->shut_down();
            {
                const std::lock_guard lock(s.mutex);
                s.running_pumps -= 1;
            }
            remove_holder_client(s, pump.number);
            return;
        }
        pump.size_generation = noted_generation;
    }
}

// Thread "holder-nudge": two size changes make the tool redraw its screen
// for the client that just attached.
void nudge_redraw(const HolderStatePtr& state) {
    HolderState& s = *state;
    {
        const std::lock_guard lock(s.mutex);
        if (!s.running || s.rows <= 1) return;
        (void)s.pty.resize(s.cols, static_cast<std::uint16_t>(s.rows - 1));
    }
    std::this_thread::sleep_for(kNudgePause);
    const std::lock_guard lock(s.mutex);
    if (s.running) (void)s.pty.resize(s.cols, s.rows);
}

// Thread "holder-end": kills what a hang-up left running.
void finish_end(const HolderStatePtr& state) {
    std::this_thread::sleep_for(kKillAfterHangUp);
    const std::lock_guard lock(state->mutex);
    if (state->running) state->pty.kill();
}

void start_detached(std::string name, std::function<void()> body) {
    if (auto thread = spawn_named_thread(std::move(name), std::move(body))) thread->detach();
}

class ClientSession {
public:
    ClientSession(HolderStatePtr state, std::shared_ptr<FrameWriter> writer, FrameReader reader)
        : state_(std::move(state)), writer_(std::move(writer)), reader_(reader) {}

    void serve();

private:
    bool fail_frame(std::string_view code, std::string_view message) {
        return writer_->write(error_frame(code, message));
    }
    void attach(const FrameJson& frame);
    void request_loop();
    void handle(const FrameJson& frame, bool& stop);

    HolderStatePtr state_;
    std::shared_ptr<FrameWriter> writer_;
    FrameReader reader_;
    std::uint64_t number_ = 0;
};

void ClientSession::serve() {
    auto first = reader_.next();
    if (!first) {
        fail_frame(kBadRequest, first.error().message);
        return;
    }
    if (!*first) return;
    const std::string type = frame_text(**first, "type");
    if (type == "info") {
        FrameJson info = FrameJson::parse(meta_file_text(snapshot_holder_state(*state_)), nullptr, false);
        info["type"] = "info";
        {
            const std::lock_guard lock(state_->mutex);
            info["seq"] = state_->seq;
        }
        writer_->write(info);
    } else if (type == "end") {
        request_end(state_);
    } else if (type == "attach") {
        attach(**first);
    } else {
        fail_frame(kBadRequest, "attach first");
    }
}

void ClientSession::attach(const FrameJson& frame) {
    ClientRole role = ClientRole::App;
    if (const auto it = frame.find("role"); it != frame.end() && it->is_string()) {
        const std::string& name = it->get_ref<const std::string&>();
        if (name == "console") role = ClientRole::Console;
        else if (name == "watch") role = ClientRole::Watch;
        else if (!name.empty() && name != "app") {
            fail_frame(kBadRequest, "unknown role");
            return;
        }
    }
    const auto since = static_cast<std::uint64_t>(std::max<std::int64_t>(0, frame_whole_number(frame, "since")));
    const auto no_replay = frame.find("noReplay");
    const bool replay_wanted = !(no_replay != frame.end() && no_replay->is_boolean() && no_replay->get<bool>());
    const std::optional<Size> size = role == ClientRole::Watch ? std::nullopt : read_size_fields(frame);

    HolderState& s = *state_;
    std::vector<std::string> replay;
    FrameJson attached;
    PumpStart pump{.role = role};
    std::optional<std::int32_t> ended_code;
    bool size_changed = false;
    bool tool_runs = false;
    {
        std::unique_lock lock(s.mutex);
        if (s.clients.size() >= kMaxHolderClients) {
            lock.unlock();
            fail_frame("AGENT-TOO-MANY", "too many clients on this session");
            return;
        }
        number_ = ++s.client_counter;
        s.clients.push_back(HolderClient{.connection = writer_,
                                         .number = number_,
                                         .active_stamp = 0,
                                         .has_size = size.has_value(),
                                         .cols = size ? size->cols : std::uint16_t{0},
                                         .rows = size ? size->rows : std::uint16_t{0},
                                         .role = role});
        s.dirty = true;
        size_changed = size && fit_pty_size(s, number_);
        const std::uint64_t oldest = s.history.empty() ? 0 : s.history.front().seq;
        bool truncated = false;
        if (replay_wanted) {
            for (const OutputChunk& chunk : s.history) {
                if (chunk.seq > since) replay.push_back(frame_line(output_frame(chunk.seq, chunk.text)));
            }
            truncated = !s.history.empty() && since + 1 < oldest;
        }
        attached = FrameJson{{"type", "attached"},
                             {"sessionId", s.meta_template.session_id},
                             {"hid", s.meta_template.hid},
                             {"state", s.running ? "running" : "exited"},
                             {"cols", s.cols},
                             {"rows", s.rows},
                             {"seq", s.seq},
                             {"clients", counted_clients(s)},
                             {"role", role_name(role)}};
        if (truncated) attached["truncated"] = true;
        pump.seq = s.seq;
        pump.size_generation = s.size_generation;
        pump.exit_sent = !s.running;
        pump.number = number_;
        tool_runs = s.running;
        if (!s.running) ended_code = s.exit_code.value_or(-1);
    }
    s.changed.notify_all();
    log_holder_line(s, fmt::format("client {} attached ({})", number_, role_name(role)));

    bool ok = writer_->write(attached);
    for (const std::string& line : replay) {
        if (!ok) break;
        ok = writer_->write_line(line);
    }
    if (ok && ended_code) ok = writer_->write(exit_frame(*ended_code));
    if (!ok) {
        remove_holder_client(s, number_);
        return;
    }
    {
        const std::lock_guard lock(s.mutex);
        s.ever_attached = true;
        s.running_pumps += 1;
    }
    s.changed.notify_all();
    if (role != ClientRole::Watch && tool_runs && !size_changed) {
        start_detached("holder-nudge", [state = state_] { nudge_redraw(state); });
    }
    auto pump_thread = spawn_named_thread("holder-client-out", [state = state_, writer = writer_, pump] {
        pump_client_output(state, writer, pump);
    });
    if (!pump_thread) {
        {
            const std::lock_guard lock(s.mutex);
            s.running_pumps -= 1;
        }
        remove_holder_client(s, number_);
        return;
    }
    pump_thread->detach();
    // An attached client may stay silent for as long as it likes.
    (void)set_read_limit(writer_->fd.get(), std::chrono::milliseconds(0));
    request_loop();
    remove_holder_client(s, number_);
    log_holder_line(s, fmt::format("client {} detached", number_));
}

void ClientSession::request_loop() {
    for (bool stop = false; !stop;) {
        auto frame = reader_.next();
        if (!frame) {
            fail_frame(kBadRequest, frame.error().message);
            return;
        }
        if (!*frame) return;
        handle(**frame, stop);
    }
}

void ClientSession::handle(const FrameJson& frame, bool& stop) {
    HolderState& s = *state_;
    const std::string type = frame_text(frame, "type");
    if (type == "input") {
        const std::string data = frame_text(frame, "data");
        if (data.empty()) return;
        bool running = false;
        {
            const std::lock_guard lock(s.mutex);
            running = s.running;
        }
        if (!running) return;
        (void)s.pty.write(data);
        {
            const std::lock_guard lock(s.mutex);
            s.last_activity = unix_now();
            s.dirty = true;
            fit_pty_size(s, number_);
        }
        s.changed.notify_all();
    } else if (type == "signal") {
        if (frame_text(frame, "signal") != "SIGINT") {
            fail_frame(kBadRequest, "only SIGINT can be sent to a session");
            return;
        }
        bool running = false;
        {
            const std::lock_guard lock(s.mutex);
            running = s.running;
        }
        if (running) (void)s.pty.write("\x03");
    } else if (type == "resize") {
        const std::optional<Size> size = read_size_fields(frame);
        if (!size) return;
        {
            const std::lock_guard lock(s.mutex);
            const auto it = std::ranges::find(s.clients, number_, &HolderClient::number);
            if (it != s.clients.end() && it->role != ClientRole::Watch) {
                it->has_size = true;
                it->cols = size->cols;
                it->rows = size->rows;
            }
            fit_pty_size(s, number_);
        }
        s.changed.notify_all();
    } else if (type == "end") {
        request_end(state_);
    } else if (type == "detach") {
        stop = true;
    } else if (type == "attach") {
        fail_frame(kBadRequest, "already attached");
    } else {
        fail_frame(kBadRequest, fmt::format("unknown frame \"{}\"", type));
    }
}

}  // namespace

void request_end(const HolderStatePtr& state) {
    {
        const std::lock_guard lock(state->mutex);
        if (!state->running) return;
    }
    log_holder_line(*state, "end requested");
    {
        // Signals go out under the lock only while the tool runs: see wait_for_tool.
        const std::lock_guard lock(state->mutex);
        if (state->running) state->pty.hang_up();
    }
    start_detached("holder-end", [state] { finish_end(state); });
}

void serve_holder_client(const HolderStatePtr& state, UniqueFd connection) {
    (void)set_read_limit(connection.get(), kClientTimeLimit);
    (void)set_write_limit(connection.get(), kClientTimeLimit);
    const int fd = connection.get();
    auto writer = std::make_shared<FrameWriter>(std::move(connection));
    ClientSession(state, std::move(writer), FrameReader(fd)).serve();
}

}  // namespace telvoro
