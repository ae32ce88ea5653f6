// The console's attach: this terminal shares a held session live with the
// apps until the user detaches or the session ends. Every keystroke makes
// the round trip through here, so one thread serves the keys, the session's
// output and the size checks from one poll (a key and its echo wake it once
// each, and no hand-over between threads sits in the way), and the frames a
// key and its echo travel in are written and read without a JSON tree.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/terminal.h"
#include "sessions/console.h"
#include "sessions/frames.h"

namespace telvoro {

namespace {

using AttachClock = std::chrono::steady_clock;
using TerminalSize = std::pair<std::uint16_t, std::uint16_t>;

// How often the terminal's size is looked at.
constexpr auto kSizeEvery = std::chrono::milliseconds(200);
// Keys are read no further while this much waits for the session to take it.
constexpr std::size_t kOutgoingLimit = 65536;

// The wire line of {"type":"input","data":text}, as the frame's JSON would be
// written, without building the frame.
std::string input_frame_line(std::string_view text) {
    std::string line = "{\"data\":";
    append_json_string(line, text);
    line += ",\"type\":\"input\"}\n";
    return line;
}

// The text of an output frame as the holder writes it,
// {"data":"...","seq":N,"type":"output"}, when that text is printable ASCII
// and so reads as it stands; none for any other line, which the JSON reader
// then takes.
std::optional<std::string_view> plain_output_text(std::string_view line) {
    constexpr std::string_view head = "{\"data\":\"";
    constexpr std::string_view seq = "\",\"seq\":";
    constexpr std::string_view tail = ",\"type\":\"output\"}";
    if (!line.starts_with(head) || !line.ends_with(tail)) return std::nullopt;
    line.remove_prefix(head.size());
    line.remove_suffix(tail.size());
    const std::size_t end = line.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = line.substr(0, end);
    if (!std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; })) return std::nullopt;
    std::string_view number = line.substr(end);
    if (!number.starts_with(seq)) return std::nullopt;
    number.remove_prefix(seq.size());
    const bool whole = !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
    if (!whole || (number.size() > 1 && number.front() == '0')) return std::nullopt;
    return text;
}

// The holder's lines on the console's connection, with the limits of its
// frames, read in large blocks into one buffer that is kept.
class HolderLines {
public:
    explicit HolderLines(int fd) : fd_(fd) {}

    // One read of what has come; false at the end of the stream or on an error.
    bool fill() {
        constexpr std::size_t kChunk = 65536;
        char* room = lines_.prepare(kChunk);
        ssize_t n;
        do n = ::read(fd_, room, kChunk);
        while (n < 0 && errno == EINTR);
        lines_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n > 0;
    }
    // The next whole line without its newline (valid until the next fill),
    // none while it is incomplete; an error past the longest line.
    Result<std::optional<std::string_view>> take() { return lines_.take_line(); }
    // The next line, reading as long as it takes; none at the end or on an error.
    std::optional<std::string_view> next() {
        for (;;) {
            const auto line = take();
            if (!line) return std::nullopt;
            if (*line) return *line;
            if (!fill()) return std::nullopt;
        }
    }

private:
    int fd_;
    FrameLineBuffer lines_;
};

// The attached terminal: keys to "input" frames, size changes to "resize"
// frames, the session's output to the screen.
class AttachedTerminal {
public:
    AttachedTerminal(int session, HolderLines& lines, const ConsoleSettings& settings, TerminalSize size)
        : session_(session), lines_(lines), in_fd_(settings.in_fd), out_fd_(settings.out_fd), sent_size_(size) {}

    // Until the session exits (its code), the user detaches or the
    // connection ends (none).
    std::optional<int> run() {
        // What came with the answer to the attach is shown before any wait.
        relay_buffered();
        auto now = AttachClock::now();
        auto next_size_check = now + kSizeEvery;
        while (!ended_) {
            const bool room = outgoing_.size() - outgoing_sent_ < kOutgoingLimit;
            pollfd fds[2] = {{keys_open_ && room ? in_fd_ : -1, POLLIN, 0},
                             {session_, static_cast<short>(POLLIN | (outgoing_sent_ < outgoing_.size() ? POLLOUT : 0)), 0}};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_size_check - now);
            const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
            if (ready < 0 && errno != EINTR) break;
            now = AttachClock::now();
            if (now >= next_size_check) {
                check_size();
                next_size_check = now + kSizeEvery;
            }
            if (ready <= 0) continue;
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_keys();
            if (detached_) break;
            if ((fds[1].revents & POLLOUT) != 0) send_waiting();
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) relay_output();
        }
        if (detached_) {
            // The detach goes after what the keys wait to send, then the
            // connection is closed both ways.
            std::string rest = outgoing_.substr(outgoing_sent_);
            rest += frame_line({{"type", "detach"}});
            (void)send_line(session_, rest);
            ::shutdown(session_, SHUT_RDWR);
        }
        return exit_code_;
    }
    [[nodiscard]] bool detached() const { return detached_; }

private:
    void read_keys() {
        char buffer[4096];
        const ssize_t count = ::read(in_fd_, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) return;
        // Without keys the session is still shown until it ends.
        if (count <= 0) {
            keys_open_ = false;
            return;
        }
        const ConsoleInput::Step step = keys_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
        if (!step.text.empty()) queue(input_frame_line(step.text));
        detached_ = step.detach;
    }

    void check_size() {
        const auto size = terminal_size();
        if (!size || *size == sent_size_) return;
        queue(frame_line({{"type", "resize"}, {"cols", size->first}, {"rows", size->second}}));
        sent_size_ = *size;
    }

    void queue(std::string_view line) {
        if (!sending_) return;
        outgoing_ += line;
        send_waiting();
    }

    // Sends what the session takes now; a connection that takes nothing
    // more gets no more keys.
    void send_waiting() {
        while (outgoing_sent_ < outgoing_.size()) {
            const ssize_t n = ::send(session_, outgoing_.data() + outgoing_sent_, outgoing_.size() - outgoing_sent_,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                sending_ = false;
                keys_open_ = false;
                break;
            }
            outgoing_sent_ += static_cast<std::size_t>(n);
        }
        outgoing_.clear();
        outgoing_sent_ = 0;
    }

    void relay_output() {
        if (!lines_.fill()) {
            ended_ = true;
            return;
        }
        relay_buffered();
    }

    void relay_buffered() {
        while (!ended_) {
            const auto line = lines_.take();
            if (!line) {
                ended_ = true;
                return;
            }
            if (!*line) return;
            relay_line(**line);
        }
    }

    void relay_line(std::string_view line) {
        if (const auto text = plain_output_text(line)) {
            if (!write_all(out_fd_, *text)) ended_ = true;
            return;
        }
        const auto frame = parse_frame_line(line);
        if (!frame) {
            ended_ = true;
            return;
        }
        const std::string type = frame_text(*frame, "type");
        if (type == "output") {
            if (!write_all(out_fd_, frame_text(*frame, "data"))) ended_ = true;
        } else if (type == "exit") {
            exit_code_ = static_cast<int>(frame_whole_number(*frame, "code"));
            ended_ = true;
        }
    }

    const int session_;
    HolderLines& lines_;
    const int in_fd_;
    const int out_fd_;
    TerminalSize sent_size_;
    ConsoleInput keys_;
    std::string outgoing_;
    std::size_t outgoing_sent_ = 0;
    bool keys_open_ = true;
    bool sending_ = true;
    bool detached_ = false;
    bool ended_ = false;
    std::optional<int> exit_code_;
};

void tell(int fd, std::string_view text) { (void)write_all(fd, text); }

}  // namespace

int attach_console(const ConsoleSettings& settings, std::string_view prefix) {
    auto found = find_console_session(settings.sessions_dir, settings.home, prefix);
    if (!found) {
        tell(settings.err_fd, fmt::format("telvoro: {}\n", found.error()));
        return 1;
    }
    auto connection = connect_session_socket(session_socket_path(*found, settings.sessions_dir));
    if (!connection) {
        tell(settings.err_fd, fmt::format("telvoro: the session cannot be reached: {}\n", connection.error().message));
        return 1;
    }
    const int session = connection->fd.get();
    const auto size = terminal_size().value_or(TerminalSize{80, 24});
    if (!send_frame(session, {{"type", "attach"}, {"role", "console"}, {"cols", size.first}, {"rows", size.second},
                              {"since", 0}, {"noReplay", true}})) {
        tell(settings.err_fd, "telvoro: the session cannot be reached\n");
        return 1;
    }
    HolderLines lines(session);
    std::optional<FrameJson> answer;
    if (const auto first = lines.next()) {
        if (auto parsed = parse_frame_line(*first)) answer = std::move(*parsed);
    }
    if (!answer) {
        tell(settings.err_fd, "telvoro: the session did not answer\n");
        return 1;
    }
    if (frame_text(*answer, "type") != "attached") {
        std::string message = frame_text(*answer, "message");
        if (message.empty()) message = "the session refused the attach";
        tell(settings.err_fd, fmt::format("telvoro: {}\n", message));
        return 1;
    }
    const std::string hid = frame_text(*answer, "hid");
    tell(settings.out_fd, "\x1b[H\x1b[2J");

    AttachedTerminal terminal(session, lines, settings, size);
    std::optional<int> exit_code;
    {
        const platform::RawMode raw(settings.in_fd);  // for the time attached
        exit_code = terminal.run();
    }
    if (exit_code) {
        (void)send_frame(session, {{"type", "detach"}});
        return *exit_code;
    }
    if (terminal.detached()) {
        tell(settings.err_fd,
             fmt::format("\r\n[telvoro] detached - the session keeps running: telvoro attach {}\n", short_id(hid)));
        return 0;
    }
    tell(settings.err_fd, "\r\n[telvoro] the session holder is gone\n");
    return 1;
}

}  // namespace telvoro
