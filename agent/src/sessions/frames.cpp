/*
 * Carries JSON frames, one per newline-ended line, over Unix sockets to session holders. Incoming
 * bytes gather in a FrameLineBuffer that hands out whole lines as views; FrameReader fills it from
 * a descriptor and parses the lines into objects, while outgoing frames become one line that is
 * sent to its last byte. A connection starts by turning a HolderSocket into an address, connects
 * as the folder's owner if there is one, and checks the peer's user before anything is sent. The
 * info query takes the same steps without blocking, for many holders in one poll loop.
 */
#include "sessions/frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/run_as_owner.h"
#include "platform/socket_owner.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Larger than a frame's usual size, so an output frame mostly takes one read.
constexpr std::size_t kReadChunk = 65536;
// One limit for a whole batch of info queries, not for each holder.
constexpr auto kInfoReadLimit = std::chrono::seconds(3);
// A drained line buffer larger than this gives its memory back.
constexpr std::size_t kKeptBufferBytes = 65536;

Error frame_error(std::string_view text) { return Error{std::string(text), EINVAL}; }

// 1500 ms becomes 1 s and 500000 µs. A limit of 0 gives a zero timeval, which the socket options
// take as no limit at all.
timeval to_timeval(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return tv;
}

Status set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
    const timeval tv = to_timeval(limit);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

// from_chars takes a leading minus but no plus, so the plus is dropped first: "+42" gives 42. The
// whole text has to be the number: "12x", an empty text and a value beyond 64 bits all give 0.
std::int64_t parse_signed(std::string_view text) {
    text = trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

}  // namespace

// Unread bytes lie from start_ to size_. They move to the front only once the consumed part is at
// least half of what is held (60 of 100 bytes: 40 are moved), so small lines don't cause a move
// each. Moving or growing invalidates the views take_line gave out; scanned_ counts from start_
// and stays right.
char* FrameLineBuffer::prepare(std::size_t size) {
    if (start_ > 0 && start_ >= size_ / 2) {
        std::memmove(data_.get(), data_.get() + start_, size_ - start_);
        size_ -= start_;
        start_ = 0;
    }
    // Growth at least doubles the capacity, so a long line is not copied again for each read. The
    // consumed front is copied too, which keeps start_ valid.
    if (capacity_ - size_ < size) {
        // The room is about to be read into: it is not filled first.
        const std::size_t capacity = std::max(size_ + size, capacity_ * 2);
        auto larger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
        data_ = std::move(larger);
        capacity_ = capacity;
    }
    prepared_ = size;
    return data_.get() + size_;
}

// Counts no more than was prepared, and a second commit without a new prepare adds nothing.
void FrameLineBuffer::commit(std::size_t used) {
    size_ += std::min(used, prepared_);
    prepared_ = 0;
}

// The view points into the buffer and holds until the next prepare or release_if_drained. An empty
// optional means the line is not whole yet; scanned_ then remembers how far the search got, so the
// next call looks at new bytes only.
Result<std::optional<std::string_view>> FrameLineBuffer::take_line() {
    const std::string_view pending(data_.get() + start_, size_ - start_);
    const std::size_t newline = pending.find('\n', scanned_);
    if (newline != std::string_view::npos && newline < kMaxFrameLineBytes) {
        start_ += newline + 1;
        scanned_ = 0;
        return pending.substr(0, newline);
    }
    // Also reached when a newline was found too far in. Nothing is consumed, so asking again gives
    // the same error.
    if (pending.size() >= kMaxFrameLineBytes) return std::unexpected(frame_error(kFrameTooLong));
    scanned_ = pending.size();
    return std::optional<std::string_view>{};
}

// Does nothing while unread bytes remain. Views of earlier lines must no longer be in use.
void FrameLineBuffer::release_if_drained() {
    if (start_ < size_) return;
    size_ = 0;
    start_ = 0;
    scanned_ = 0;
    if (capacity_ > kKeptBufferBytes) {
        data_.reset();
        capacity_ = 0;
    }
}

// Parsing without exceptions yields a discarded value for malformed text; arrays, numbers and
// other non-objects are refused as well.
Result<FrameJson> parse_frame_line(std::string_view line) {
    FrameJson frame = FrameJson::parse(line, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return std::unexpected(frame_error(kFramesAreObjects));
    return frame;
}

// Lines already buffered are given before the descriptor is read again, since one read may bring
// several frames. At the end of the stream the result is empty, and an unfinished last line is not
// given out.
Result<std::optional<std::string_view>> FrameReader::next_line() {
    for (;;) {
        auto line = lines_.take_line();
        if (!line || *line) return line;
        char* room = lines_.prepare(kReadChunk);
        ssize_t n;
        do n = ::read(fd_, room, kReadChunk);
        while (n < 0 && errno == EINTR);
        // Runs before errno is looked at, so commit must leave errno as the read set it.
        lines_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        if (n == 0) return std::optional<std::string_view>{};
    }
}

// A line that fails to parse has already been consumed: the error concerns that line alone, and
// the next call goes on with the one after it.
Result<std::optional<FrameJson>> FrameReader::next() {
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::optional<FrameJson>{};
    auto frame = parse_frame_line(**line);
    if (!frame) return std::unexpected(frame.error());
    return std::optional<FrameJson>(std::move(*frame));
}

std::string frame_line(const FrameJson& frame) {
    std::string line = to_wire_json(frame);
    line.push_back('\n');
    return line;
}

// A send may take only part of the line, so the rest is sent in further rounds. MSG_NOSIGNAL turns
// a closed peer into an EPIPE error instead of a signal that would end the process. After an error
// part of the line may already be out, so the peer can be left in the middle of a frame.
Status send_line(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status send_frame(int fd, const FrameJson& frame) { return send_line(fd, frame_line(frame)); }

FrameJson error_frame(std::string_view code, std::string_view message) {
    return FrameJson{{"type", "error"}, {"code", code}, {"message", message}};
}

FrameJson output_frame(std::uint64_t seq, std::string_view data) {
    return FrameJson{{"type", "output"}, {"seq", seq}, {"data", data}};
}

// Writes the members of output_frame straight as text, without building a JSON value around the
// data. Sequence 7 ends the line with ,"seq":7,"type":"output"} and the newline.
void append_output_frame_line(std::string& out, std::uint64_t seq, std::string_view data) {
    out += "{\"data\":";
    append_json_string(out, data);
    out += fmt::format(",\"seq\":{},\"type\":\"output\"}}\n", seq);
}

// A missing key, null, boolean, array or object gives 0, which the caller cannot tell from a real
// 0. A string is read as a number, so "12" gives 12.
std::int64_t frame_whole_number(const FrameJson& frame, std::string_view key) {
    const auto it = frame.find(key);
    if (it == frame.end()) return 0;
    // Tested first because is_number_integer is true for unsigned values too, and reading a large
    // one as signed would wrap.
    if (it->is_number_unsigned()) return saturating_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return saturating_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) return parse_signed(it->get_ref<const std::string&>());
    return 0;
}

std::string frame_text(const FrameJson& frame, std::string_view key) {
    const auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The limit holds for each read call, not for a whole frame, which may take several. A read that
// runs out of time fails with EAGAIN.
Status set_read_limit(int fd, std::chrono::milliseconds limit) { return set_time_limit(fd, SO_RCVTIMEO, limit); }

Status set_write_limit(int fd, std::chrono::milliseconds limit) { return set_time_limit(fd, SO_SNDTIMEO, limit); }

namespace {

// Where a connect to the holder goes and as whom.
struct SocketTarget {
    sockaddr_un address{};
    std::optional<HomeFolder> folder;  // keeps the descriptor the address names
    std::optional<HomeOwner> owner;
};

// A socket given by plain path gets no owner and is connected to as the agent itself. One given by
// folder gets an address made from the opened folder, along with the folder's owner.
Result<SocketTarget> socket_target(const HolderSocket& socket) {
    SocketTarget target;
    target.address.sun_family = AF_UNIX;
    if (socket.refused) return std::unexpected(Error::from_errno(ECONNREFUSED));
    if (!socket.folder) {
        const fs::path& path = socket.path;
        // The path must leave room for its ending zero, which the zeroed address already holds.
        if (path.native().size() >= sizeof target.address.sun_path) {
            return std::unexpected(Error::from_errno(ENAMETOOLONG));
        }
        std::memcpy(target.address.sun_path, path.c_str(), path.native().size());
        return target;
    }
    auto folder = socket.folder->open();
    if (!folder) return std::unexpected(folder.error());
    auto address = folder->socket_address(socket.name);
    if (!address) return std::unexpected(address.error());
    target.address = *address;
    // Taken before the folder is moved from on the next line.
    target.owner = folder->owner();
    target.folder = std::move(*folder);
    return target;
}

// The holder runs as the user the agent reaches it as, or is one of this
// process's own threads.
bool peer_is_holder(int fd, const SocketTarget& target) {
    // Both callers come here after their acting scope has closed, so geteuid() is not read while
    // acting as the owner.
    const auto peer = local_socket_peer(fd);
    if (!peer) return false;
    if (!target.owner) return peer->uid == ::geteuid();
    return peer->uid == target.owner->uid || (peer->uid == ::geteuid() && peer->pid == ::getpid());
}

}  // namespace

// The limit bounds the connect and stays on the socket for later sends; reads get no limit here.
Result<SessionConnection> connect_session_socket(const HolderSocket& socket, std::chrono::milliseconds limit) {
    auto target = socket_target(socket);
    if (!target) return std::unexpected(target.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    // A send limit also bounds a connect that waits on a full listen queue.
    if (auto limited = set_write_limit(fd.get(), limit); !limited) return std::unexpected(limited.error());
    {
        const auto acting = RunAsOwner::enter(target->owner);
        if (!acting) return std::unexpected(acting.error());
        int r;
        do r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->address), sizeof target->address);
        while (r != 0 && errno == EINTR);
        if (r != 0) return std::unexpected(Error::from_errno(errno));
    }
    // Checked before the connection is handed out, so no frame reaches a socket held by another
    // user.
    if (!peer_is_holder(fd.get(), *target)) {
        return std::unexpected(Error{fmt::format("{} is held by another user", socket.path.string()), EACCES});
    }
    SessionConnection connection;
    // The reader gets the bare descriptor number while connection.fd owns it, so the number is
    // taken before the move empties fd.
    connection.reader = FrameReader(fd.get());
    connection.fd = std::move(fd);
    return connection;
}

Status write_session_frame(SessionConnection& connection, const FrameJson& frame) {
    return send_frame(connection.fd.get(), frame);
}

// Bytes past the returned frame wait in the connection's reader, so reading the descriptor
// directly would lose frames.
Result<std::optional<FrameJson>> read_session_frame(SessionConnection& connection) {
    return connection.reader.next();
}

namespace {

// One holder asked for its "info" frame, without blocking.
struct InfoQuery {
    UniqueFd fd;
    SocketTarget target;
    bool connected = false;
    // Bytes of kInfoRequest already sent; reading starts once all are out.
    std::size_t sent = 0;
    FrameLineBuffer lines;
    // Finished, with or without an answer.
    bool done = false;
    std::optional<FrameJson> answer;
};

constexpr std::string_view kInfoRequest = "{\"type\":\"info\"}\n";
// An "info" frame is a record of some hundred bytes.
constexpr std::size_t kInfoReadBytes = 4096;
// How often a connect to a holder whose queue is full is tried again.
constexpr auto kConnectRetry = std::chrono::milliseconds(10);

// Connects (a full queue leaves it unconnected, to try again) and checks that
// the holder runs as this user; false when the holder cannot be reached.
bool try_connect(InfoQuery& q) {
    int r;
    {
        const auto acting = RunAsOwner::enter(q.target.owner);
        if (!acting) return false;
        const sockaddr_un& address = q.target.address;
        do r = ::connect(q.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        while (r != 0 && errno == EINTR);
    }
    // A non-blocking connect to a Unix socket reports a full listen queue as EAGAIN; any other
    // error ends the query.
    if (r != 0) return errno == EAGAIN;
    if (!peer_is_holder(q.fd.get(), q.target)) return false;
    q.connected = true;
    return true;
}

void start_query(InfoQuery& q, const HolderSocket& socket) {
    // Set first, so each early return leaves a finished query without an answer.
    q.done = true;
    auto target = socket_target(socket);
    if (!target) return;
    q.target = std::move(*target);
    q.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!q.fd) return;
    q.done = !try_connect(q);
}

// Goes on from where the last call stopped. EAGAIN leaves the rest for the round after poll
// reports room.
void send_request(InfoQuery& q) {
    while (q.sent < kInfoRequest.size()) {
        const ssize_t n = ::send(q.fd.get(), kInfoRequest.data() + q.sent, kInfoRequest.size() - q.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            q.done = true;
            return;
        }
        q.sent += static_cast<std::size_t>(n);
    }
}

// Does one read per wake-up. Only the first line counts: an overlong or malformed one, or a frame
// of another type, ends the query without an answer. So does a stream that ends before the
// newline.
void read_answer(InfoQuery& q) {
    char* room = q.lines.prepare(kInfoReadBytes);
    ssize_t n;
    do n = ::read(q.fd.get(), room, kInfoReadBytes);
    while (n < 0 && errno == EINTR);
    q.lines.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n < 0 && errno == EAGAIN) return;
    auto line = q.lines.take_line();
    if (n > 0 && line && !*line) return;  // the line is not whole yet
    q.done = true;
    if (!line || !*line) return;
    auto frame = parse_frame_line(**line);
    if (frame && frame_text(*frame, "type") == "info") q.answer = std::move(*frame);
}

}  // namespace

std::vector<std::optional<FrameJson>> query_holders_info(std::span<const fs::path> paths) {
    const std::vector<HolderSocket> sockets(paths.begin(), paths.end());
    return query_holders_info(std::span<const HolderSocket>(sockets));
}

// The answers stand in the order of the sockets, empty where a holder gave none in time. Each
// round advances every unfinished query as far as it goes without blocking, then waits for the
// sockets that need it.
std::vector<std::optional<FrameJson>> query_holders_info(std::span<const HolderSocket> sockets) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kInfoReadLimit;
    // Never resized afterwards, since polled keeps pointers to its elements.
    std::vector<InfoQuery> queries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) start_query(queries[i], sockets[i]);
    std::vector<pollfd> fds;
    std::vector<InfoQuery*> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        bool retrying = false;
        for (InfoQuery& q : queries) {
            if (!q.done && !q.connected) q.done = !try_connect(q);
            if (q.done) continue;
            if (!q.connected) {
                retrying = true;
                continue;
            }
            if (q.sent < kInfoRequest.size()) send_request(q);
            if (q.done) continue;
            const short events = q.sent < kInfoRequest.size() ? POLLOUT : POLLIN;
            fds.push_back(pollfd{.fd = q.fd.get(), .events = events, .revents = 0});
            polled.push_back(&q);
        }
        const auto now = Clock::now();
        if ((fds.empty() && !retrying) || now >= deadline) break;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on waits of 0.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // An unconnected socket is not polled, so the short wait brings its next try; with nothing
        // to poll, poll merely sleeps.
        if (retrying) wait = std::min<std::chrono::milliseconds>(wait, kConnectRetry);
        // After an interrupted poll each revents is still 0 from the push above, so the loop below
        // reads nothing and a new round begins.
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Hang-ups and errors go to read_answer too, which takes what is left and ends the
            // query. If the request is not fully out, the next round's send meets the error
            // instead.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && polled[i]->sent == kInfoRequest.size()) {
                read_answer(*polled[i]);
            }
        }
    }
    std::vector<std::optional<FrameJson>> answers;
    answers.reserve(queries.size());
    for (InfoQuery& q : queries) answers.push_back(std::move(q.answer));
    return answers;
}

std::optional<FrameJson> query_holder_info(const HolderSocket& socket) {
    // One socket gives exactly one answer, so front() exists; it is moved out before the temporary
    // vector goes away.
    return std::move(query_holders_info(std::span<const HolderSocket>(&socket, 1)).front());
}

}  // namespace telvoro
