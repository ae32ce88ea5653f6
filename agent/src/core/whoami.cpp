#include "core/whoami.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/log.h"
#include "core/options.h"

namespace telvoro {

namespace {

constexpr std::size_t kReadPiece = 512;
// Tested after a piece is added and parsed, so the buffer can reach 4095 + 512 = 4607 bytes, and a
// head completed by that last piece is still answered.
constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kMaxHeaders = 32;

// ---- request head ---------------------------------------------------------

struct RequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Partial asks the caller for more bytes; the other two end the reading.
enum class HeadState { Complete, Partial, Invalid };

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // strchr also finds the terminating zero, so without the first test a NUL byte would pass as a
    // token character.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Leaves out the space, which is how the target's end is found. Bytes from 0x80 up are let
// through.
bool is_target_char(unsigned char c) { return (c > 0x20 && c != 0x7F); }

// CR and LF are left out, so a value stops at the end of its line.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// An HTTP/1.x request head, read as far as the bytes go: Partial when they end
// before the blank line, Invalid at the first byte that cannot belong to a head.
class HeadParser {
public:
    // Keeps a view, so the bytes must outlive the parser. The position moves forward and is not
    // reset: use a new parser for each attempt.
    explicit HeadParser(std::string_view data) : data_(data) {}

    // Complete means the blank line was reached; bytes after it are not looked at. After Partial
    // or Invalid, `head` may be half filled and should be thrown away.
    HeadState parse(RequestHead& head) {
        // Blank lines before the request line are tolerated.
        while (pos_ < data_.size() && (data_[pos_] == '\r' || data_[pos_] == '\n')) ++pos_;
        if (auto s = token(head.method); s != HeadState::Complete) return s;
        if (auto s = expect(' '); s != HeadState::Complete) return s;
        if (auto s = target(head.target); s != HeadState::Complete) return s;
        if (auto s = expect(' '); s != HeadState::Complete) return s;
        if (auto s = version(); s != HeadState::Complete) return s;
        if (auto s = line_end(); s != HeadState::Complete) return s;
        while (true) {
            if (pos_ >= data_.size()) return HeadState::Partial;
            if (data_[pos_] == '\r' || data_[pos_] == '\n') return line_end();
            // Tested when another header begins, so 32 headers followed by the blank line pass and
            // a 33rd is refused.
            if (head.headers.size() == kMaxHeaders) return HeadState::Invalid;
            std::string name, value;
            if (auto s = token(name); s != HeadState::Complete) return s;
            if (auto s = expect(':'); s != HeadState::Complete) return s;
            while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) ++pos_;
            while (pos_ < data_.size() && is_value_char(byte())) value += data_[pos_++];
            if (auto s = line_end(); s != HeadState::Complete) return s;
            // Stored only once the line end was seen, so a header cut off by the end of the data
            // is not kept. White space at the end of the value is still there.
            head.headers.emplace_back(std::move(name), std::move(value));
        }
    }

private:
    // char may be signed; without the cast, bytes from 0x80 up would be negative and fail the
    // range tests.
    unsigned char byte() const { return static_cast<unsigned char>(data_[pos_]); }

    HeadState token(std::string& out) {
        while (pos_ < data_.size() && is_token_char(byte())) out += data_[pos_++];
        // Running out of bytes is Partial even when some were taken, since "GE" may yet become
        // "GET". This comes before the test for empty for the same reason.
        if (pos_ >= data_.size()) return HeadState::Partial;
        return out.empty() ? HeadState::Invalid : HeadState::Complete;
    }

    HeadState target(std::string& out) {
        while (pos_ < data_.size() && is_target_char(byte())) out += data_[pos_++];
        if (pos_ >= data_.size()) return HeadState::Partial;
        return out.empty() ? HeadState::Invalid : HeadState::Complete;
    }

    HeadState expect(char c) {
        if (pos_ >= data_.size()) return HeadState::Partial;
        if (data_[pos_] != c) return HeadState::Invalid;
        ++pos_;
        return HeadState::Complete;
    }

    HeadState version() {
        for (char c : std::string_view("HTTP/1.")) {
            if (auto s = expect(c); s != HeadState::Complete) return s;
        }
        if (pos_ >= data_.size()) return HeadState::Partial;
        if (data_[pos_] != '0' && data_[pos_] != '1') return HeadState::Invalid;
        ++pos_;
        return HeadState::Complete;
    }

    // Takes CR LF or a bare LF. A CR followed by something else is invalid, and one at the end of
    // the data is Partial.
    HeadState line_end() {
        if (pos_ >= data_.size()) return HeadState::Partial;
        if (data_[pos_] == '\r') {
            ++pos_;
            return expect('\n');
        }
        return expect('\n');
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// ---- answer ---------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Only local names: a page in a browser that reaches 127.0.0.1 under another
// name (DNS rebinding) must not read the answer.
bool host_is_local(const RequestHead& head) {
    const std::string* value = nullptr;
    for (const auto& [name, v] : head.headers) {
        // The first Host header decides and later ones are ignored; a request without one is
        // refused.
        if (iequals(name, "host")) {
            value = &v;
            break;
        }
    }
    if (value == nullptr || !is_valid_utf8(*value)) return false;
    const std::string_view text = trim(*value);
    std::string_view host;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // "[::1]:8080" has its bracket at 4, which leaves "::1". Without a closing bracket the
        // host is empty and matches no local name.
        host = close == std::string_view::npos ? std::string_view() : text.substr(1, close - 1);
    } else {
        // Cuts off a port; without a colon the whole text is the host. An IPv6 address without
        // brackets is cut at its first colon, so "::1" gets through in brackets only.
        host = text.substr(0, text.find(':'));
    }
    return host == "127.0.0.1" || iequals(host, "localhost") || host == "::1";
}

std::string json_error(std::string_view word) {
    // Bytes that are not UTF-8 are replaced; the default handler would throw on the server's
    // thread.
    return nlohmann::json{{"error", word}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string http_answer(std::string_view status, const std::string& body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n\r\n{}",
        status, body.size(), body);
}

std::string decide_answer(const RequestHead& head, std::string_view kind, const std::optional<std::string>& device_id) {
    // The host comes first, so a page using a foreign name gets the same 403 for whatever path or
    // method it tries.
    if (!host_is_local(head)) return http_answer("403 Forbidden", json_error("host"));
    // The query is ignored: "/agent/whoami?x=1" is the same path. A target without "?" is kept
    // whole.
    const std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (path != "/agent/whoami") return http_answer("404 Not Found", json_error("not found"));
    if (head.method != "GET") return http_answer("405 Method Not Allowed", json_error("method"));
    nlohmann::json body = {{"deviceId", nullptr}, {"kind", kind}, {"version", kAgentVersion}};
    // Without an id the key stays in the answer as null.
    if (device_id) body["deviceId"] = *device_id;
    return http_answer("200 OK", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- sockets ---------------------------------------------------------------

Result<UniqueFd> bind_listener(std::uint16_t port) {
    // Non-blocking, so accept returns at once when no one is waiting and the thread can sleep in
    // poll, where a stop reaches it.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(Error::from_errno(errno));
    // Lets a restarted agent bind while old connections on the port are still in TIME_WAIT.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 128) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    return fd;
}

// Asks the socket, because with port 0 the system picks the number. Returns 0 when it cannot tell.
std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool peer_is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

// The send limit is what bounds send_all on a client that does not read. 1500 ms becomes 1 s and
// 500000 µs; a time of zero would mean no limit to the kernel.
bool make_blocking_with_timeouts(int fd, std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // May take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The thread's own copy of what it needs. The pointers are shared with the WhoamiServer handle, so
// both sides see the same id, stop flag and port.
struct Shared {
    std::string kind;
    std::shared_ptr<WhoamiDeviceId> device_id;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint16_t>> bound_port;
    WhoamiSettings settings;
};

// The thread sleeps in poll() on its sockets and this descriptor, which a stop
// makes readable, so it wakes for a connection, a stop or its deadline and for
// nothing else. On a clock that moves only when told, the clock makes it
// readable at the deadline too. Shared, so a wake the clock is still calling
// writes to it and not to a closed descriptor.
struct StopWake {
    std::shared_ptr<const UniqueFd> fd;
};

void ring_wake(int fd) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Reading sets the eventfd's count back to zero, however many rings it holds. Otherwise poll would
// keep returning at once.
void drain_wake(int fd) {
    std::uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

// The flag by itself does not wake a sleeping thread; the ring comes from the stop token's
// callback.
bool stopping(const Shared& shared, const std::stop_token& token) {
    return shared.stop->load() || token.stop_requested();
}

int poll_millis(std::chrono::steady_clock::duration left) {
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up, since poll's time-out is taken as the deadline: 1.2 ms waits 2 ms and does not
    // end early. The cap, 86,400,000 ms, keeps the number within an int.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, 24 * 3600 * 1000));
}

enum class Waited { Readable, TimeCame, Stopped };

// The one wait: until `fd` is readable (none: -1), `deadline` passes (none:
// no time limit) or a stop comes. The real clock's waits are poll's time-out;
// a clock that moves only when told rings the wake descriptor at the deadline
// and poll waits without a limit.
Waited wait_event(int fd, std::optional<MonoTime> deadline, const Shared& shared, const StopWake& wake,
                  const std::stop_token& token) {
    const Clock& clock = *shared.settings.clock;
    const bool told = clock.moves_only_when_told();
    const std::uint64_t timer =
        deadline && told ? clock.add_wake(*deadline, [wake_fd = wake.fd] { ring_wake(wake_fd->get()); }) : 0;
    // Run as a lambda so that every way out passes the removal of the clock's wake below.
    const Waited waited = [&] {
        pollfd watched[2] = {{wake.fd->get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const nfds_t count = fd < 0 ? 1 : 2;
        for (;;) {
            // A stop arriving between this test and poll is not lost: its ring leaves the
            // descriptor readable and poll returns at once.
            if (stopping(shared, token)) return Waited::Stopped;
            const int timeout_ms = deadline && !told ? poll_millis(*deadline - clock.now()) : -1;
            const int ready = ::poll(watched, count, timeout_ms);
            if (ready < 0 && errno == EINTR) continue;
            // A poll failure other than EINTR ends the wait like the deadline does, so callers
            // give up instead of spinning.
            if (ready <= 0) return Waited::TimeCame;
            // When both are ready the wake is handled first, so a stop beats a waiting client. The
            // socket is still readable in the next round.
            if (watched[0].revents == 0) return Waited::Readable;
            // A stop, the deadline, or the late wake of an earlier wait.
            drain_wake(wake.fd->get());
            if (stopping(shared, token)) return Waited::Stopped;
            if (deadline && clock.now() >= *deadline) return Waited::TimeCame;
        }
    }();
    if (timer != 0) clock.remove_wake(timer);
    return waited;
}

// Owns the connection, so each return closes it. At the deadline or a stop that happens without an
// answer.
void serve_connection(UniqueFd conn, const Shared& shared, const StopWake& wake, const std::stop_token& token) {
    if (!make_blocking_with_timeouts(conn.get(), shared.settings.io_timeout)) return;
    // One deadline for the whole head: a client trickling a byte at a time
    // cannot hold the responder from everyone else.
    const MonoTime deadline = shared.settings.clock->now() + shared.settings.io_timeout;
    std::string received;
    char piece[kReadPiece];
    while (wait_event(conn.get(), deadline, shared, wake, token) == Waited::Readable) {
        // Readiness can be a false alarm, and the socket is blocking by now; MSG_DONTWAIT keeps
        // this call from sleeping where a stop could not wake it.
        const ssize_t n = ::recv(conn.get(), piece, sizeof piece, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;  // closed or failed before a whole head
        received.append(piece, static_cast<std::size_t>(n));
        // Each piece is parsed again from the first byte with a fresh head, which is cheap at this
        // size and needs no saved parser state.
        RequestHead head;
        const HeadState state = HeadParser(received).parse(head);
        if (state == HeadState::Complete) {
            send_all(conn.get(), decide_answer(head, shared.kind, whoami_device_id(*shared.device_id)));
            return;
        }
        if (state == HeadState::Invalid || received.size() >= kHeadLimit) {
            send_all(conn.get(), http_answer("400 Bad Request", json_error("bad request")));
            return;
        }
    }
}

// Sleeps `total`; false when a stop came first.
bool sleep_unless_stopped(const Shared& shared, const StopWake& wake, const std::stop_token& token,
                          std::chrono::milliseconds total) {
    // Asked again because a stop may arrive just as the time runs out.
    return wait_event(-1, shared.settings.clock->now() + total, shared, wake, token) != Waited::Stopped &&
           !stopping(shared, token);
}

void run_whoami(Result<UniqueFd> listener, const Shared& shared, const std::stop_token& token) {
    const StopWake wake{std::make_shared<const UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))};
    if (wake.fd->get() < 0) {
        log_warn(fmt::format("whoami: no wake-up descriptor ({})", io_error_words(errno)));
        return;
    }
    // Declared after `wake` and so destroyed before it, waiting for a running callback; the plain
    // descriptor number therefore stays open for the ring. If the stop was already requested, the
    // callback runs right here.
    const std::stop_callback on_stop(token, [fd = wake.fd->get()] { ring_wake(fd); });
    const auto port = shared.settings.port;
    // The retries can go on for long, so the busy port is logged once.
    bool reported = false;
    while (!listener) {
        if (!reported) {
            log_info(fmt::format("whoami: 127.0.0.1:{} not available ({}); retrying every {} s", port,
                                 io_error_words(listener.error().sys_errno),
                                 std::chrono::duration_cast<std::chrono::seconds>(shared.settings.bind_retry).count()));
            reported = true;
        }
        if (!sleep_unless_stopped(shared, wake, token, shared.settings.bind_retry)) return;
        listener = bind_listener(port);
    }
    const std::uint16_t bound = local_port(listener->get());
    // Until here readers of the port see 0, which tells them the server is not listening yet.
    shared.bound_port->store(bound);
    log_info(fmt::format("whoami listening on 127.0.0.1:{} ({})", bound, shared.kind));

    while (!stopping(shared, token)) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        UniqueFd conn(::accept4(listener->get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                // The result is not needed: after a stop the loop's condition ends it, otherwise
                // accept is tried again.
                wait_event(listener->get(), std::nullopt, shared, wake, token);
            } else {
                // Out of descriptors and the like: the listener stays readable, so back off.
                sleep_unless_stopped(shared, wake, token, shared.settings.poll);
            }
            continue;
        }
        if (!peer_is_loopback(peer)) continue;  // closed without an answer
        serve_connection(std::move(conn), shared, wake, token);
    }
}

}  // namespace

Result<WhoamiServer> start_whoami_server(std::string kind, std::optional<std::string> device_id,
                                         const WhoamiSettings& settings) {
    WhoamiServer server;
    server.device_id = std::make_shared<WhoamiDeviceId>();
    server.device_id->value = std::move(device_id);
    server.stop = std::make_shared<std::atomic<bool>>(false);
    server.bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);

    Shared shared{std::move(kind), server.device_id, server.stop, server.bound_port, settings};
    // Has to be set before `shared` moves into the thread, which uses the clock without testing
    // it.
    if (!shared.settings.clock) shared.settings.clock = shared_real_clock();
    auto thread = spawn_named_thread(
        "whoami", [listener = bind_listener(settings.port), shared = std::move(shared)](std::stop_token token) mutable {
            run_whoami(std::move(listener), shared, token);
        });
    if (!thread) return std::unexpected(thread.error());
    server.thread.emplace(std::move(*thread));
    return server;
}

void set_whoami_device_id(WhoamiDeviceId& cell, std::optional<std::string> device_id) {
    std::lock_guard lock(cell.mutex);
    cell.value = std::move(device_id);
}

std::optional<std::string> whoami_device_id(const WhoamiDeviceId& cell) {
    std::lock_guard lock(cell.mutex);
    // The copy is made while the lock is held, so the caller's text cannot change under it.
    return cell.value;
}

void stop_whoami_server(WhoamiServer& server) {
    // Makes a second call, or one on a server that has no thread, do nothing.
    if (!server.thread || !server.thread->joinable()) return;
    if (server.stop) server.stop->store(true);
    server.thread->request_stop();  // wakes the thread from its wait
    // Waits for a request in progress, so an answer being sent can delay the return.
    server.thread->join();
    server.thread.reset();
}

}  // namespace telvoro
