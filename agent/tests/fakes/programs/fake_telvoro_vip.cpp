// A stand-in for the Varnet client helper, driven by the plan file named in
// FAKE_TELVORO_VIP_PLAN (JSON). Everything it sees is appended to the plan's
// "record" file as JSON lines: {"event": ...}.
//
//   telvoro-vip --features          prints the plan's "features_output", else
//                                   {"features": <plan features>}; waits
//                                   "features_sleep_ms" first
//   telvoro-vip --probe-relay URL   only the WebSocket step ("relay") against URL
//   telvoro-vip <helper options>    records its arguments and its stdin line,
//                                   exits with "exit_at_once" when set, says
//                                   hello on the report port ("hello": "ok",
//                                   "wrong_then_ok", "none"), sends "events",
//                                   opens the WebSocket to the worker URL when
//                                   "relay" is set (and reports "assign" once it
//                                   is open; "assign_by_ifname" maps an
//                                   --ifname value to its own assignment),
//                                   then records commands until
//                                   {"cmd":"stop"} (ignored with "ignore_stop")
//                                   or the end of the report connection;
//                                   "close_after_hello" closes the report
//                                   connection and lingers.
//                                   "by_worker": [{"contains": s, ...}] puts
//                                   the members of the first entry whose s is
//                                   in the worker URL over the plan's own.
//
// "relay": {"send": [{"text": s} | {"binary_hex": h} | {"ping": s} |
// {"close": {"code": n, "reason": s}} | {"wait_ms": n}]} lists the frames
// sent once open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Filled by main before any mode runs; run_helper may then lay a "by_worker" entry over it. It is
// an empty object when the variable is unset or the text does not parse, so lookups fall back to
// their defaults.
json plan;
std::string own_ifname;  // --ifname, named in every record when given

void record(json entry) {
    if (!plan.contains("record")) return;
    if (!own_ifname.empty()) entry["ifname"] = own_ifname;
    // Opened for appending and closed again on every call, so a line is in the file once record
    // returns, and helpers that share one record file add to it instead of truncating it.
    std::ofstream out(plan["record"].get<std::string>(), std::ios::app);
    out << entry.dump() << "\n";
}

// Returns a connected TCP socket that the caller must close, or -1. The host has to be a dotted
// IPv4 address, because inet_pton looks up no names.
int connect_to(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process; the error itself
        // is dropped, and callers notice the loss when they next read.
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// True only when all count bytes arrived. A count of 0 succeeds without touching the socket, which
// is what a frame with an empty payload needs.
bool read_exact(int fd, std::string& into, std::size_t count) {
    into.resize(count);
    std::size_t at = 0;
    while (at < count) {
        ssize_t n = ::recv(fd, into.data() + at, count - at, 0);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned here: a negative char would index before the start of digits.
    // 0xAB gives digits[10] and digits[11], "ab".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    // Takes two digits at a time, so "0aff" becomes the bytes 0x0A and 0xFF; an odd digit at the
    // end is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// --- a small WebSocket client: masked frames out, plain frames in ---

void send_frame(int fd, int opcode, const std::string& payload) {
    std::string frame;
    // The 0x80 bit marks the final fragment, so each message goes out as a single frame: text,
    // opcode 1, starts with 0x81.
    frame += static_cast<char>(0x80 | opcode);
    // The protocol requires a client to mask its frames. The four bytes travel in the header, and
    // the payload is XORed with them in rotation.
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    // Up to 125 bytes the length shares the second byte with the mask bit. The value 126 there
    // announces two length bytes, high one first: 300 bytes are sent as 0xFE, 0x01, 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    send_all(fd, frame);
}

// Reads one frame and records it; false once the connection is over.
bool read_frame(int fd) {
    std::string head;
    if (!read_exact(fd, head, 2)) {
        record({{"event", "ws_eof"}});
        return false;
    }
    const int opcode = head[0] & 0x0F;
    // Drops the mask bit; no key is read, since a server's frames come unmasked. 126 and 127 mean
    // that the real length follows in two or eight bytes, high byte first, so 0x01 0x2C is 300.
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    std::string extended;
    if (length == 126 && read_exact(fd, extended, 2)) {
        length = (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
    } else if (length == 127 && read_exact(fd, extended, 8)) {
        length = 0;
        for (unsigned char c : extended) length = (length << 8) | c;
    }
    std::string payload;
    if (!read_exact(fd, payload, length)) {
        record({{"event", "ws_eof"}});
        return false;
    }
    if (opcode == 8) {
        json entry{{"event", "ws_close"}, {"code", nullptr}, {"reason", ""}};
        // A close payload is a two-byte code followed by the reason: 0x03 0xE8 is 1000. A close
        // without a payload keeps the null code.
        if (payload.size() >= 2) {
            entry["code"] = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            entry["reason"] = payload.substr(2);
        }
        record(entry);
        // Echoing the payload completes the closing handshake; the false that follows tells the
        // caller to close the socket.
        send_frame(fd, 8, payload);
        return false;
    }
    if (opcode == 1) record({{"event", "ws_message"}, {"kind", "text"}, {"data", payload}});
    if (opcode == 2) record({{"event", "ws_message"}, {"kind", "binary"}, {"hex", hex(payload)}});
    // A ping is answered with a pong (opcode 10) carrying the same payload. Neither pings nor
    // pongs are recorded.
    if (opcode == 9) send_frame(fd, 10, payload);
    return true;
}

// Opens the WebSocket; the socket when the upgrade was accepted, else -1.
int open_websocket(const std::string& url) {
    // ws://host:port/path?query
    const std::string rest = url.substr(url.find("://") + 3);
    // With "host:8080/a?b=1" the authority is "host:8080" and the target "/a?b=1". The port has to
    // be written out, since std::stoi below reads it from the text and there is no default.
    const std::string authority = rest.substr(0, rest.find('/'));
    const std::string target = rest.substr(authority.size());
    const std::string host = authority.substr(0, authority.find(':'));
    const int port = std::stoi(authority.substr(authority.find(':') + 1));
    int fd = connect_to(host, port);
    if (fd < 0) {
        record({{"event", "ws_unreachable"}});
        return -1;
    }
    send_all(fd, "GET " + (target.empty() ? "/" : target) + " HTTP/1.1\r\nHost: " + authority +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n");
    // Read one byte at a time to stop exactly after the blank line: frames the server sends right
    // behind its answer stay in the socket for read_frame.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    // The status starts at index 9, after "HTTP/1.1 ". An answer too short to hold one counts as 0
    // and is recorded as refused.
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    if (status == 101) {
        record({{"event", "ws_open"}});
        return fd;
    }
    std::string body;
    const auto length_at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". The header is matched in exactly this spelling;
    // without it the body is recorded as empty.
    if (length_at != std::string::npos) read_exact(fd, body, std::stoul(head.substr(length_at + 16)));
    record({{"event", "ws_refused"}, {"status", status}, {"body", body}});
    ::close(fd);
    return -1;
}

// Needs "relay" to be an object in the plan. Frames go out in list order, and nothing is read from
// the socket until the last one is sent, so a "wait_ms" also delays the answers to pings.
void send_planned_frames(int fd) {
    for (const auto& frame : plan["relay"].value("send", json::array())) {
        if (frame.contains("text")) send_frame(fd, 1, frame["text"].get<std::string>());
        if (frame.contains("binary_hex")) send_frame(fd, 2, unhex(frame["binary_hex"].get<std::string>()));
        if (frame.contains("ping")) send_frame(fd, 9, frame["ping"].get<std::string>());
        if (frame.contains("wait_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(frame["wait_ms"].get<int>()));
        if (frame.contains("close")) {
            const int code = frame["close"]["code"].get<int>();
            // The braces make a string of these two characters, where parentheses would mean a
            // count and a fill character. Code 1000 becomes 0x03, 0xE8.
            std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
            send_frame(fd, 8, payload + frame["close"].value("reason", ""));
        }
    }
}

// Returns 0 whatever happens, so a test learns the outcome from the record file and not from the
// exit code.
int probe_relay(const std::string& url) {
    int ws = open_websocket(url);
    if (ws < 0) return 0;
    send_planned_frames(ws);
    pollfd p{ws, POLLIN, 0};
    // Ends when the connection is over or when nothing has arrived for 10 seconds.
    while (::poll(&p, 1, 10000) > 0 && read_frame(ws)) {
    }
    ::close(ws);
    return 0;
}

// Gives the value after the first match. A missing option and one that stands last both give an
// empty string.
std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return {};
}

// Returns the open socket, which the caller must close, or -1 when nothing listens on the port.
// The newline ends the message, as on every line sent to the report port.
int report_connect(int port, const std::string& token, const json& features) {
    int fd = connect_to("127.0.0.1", port);
    if (fd >= 0) send_all(fd, json{{"type", "hello"}, {"token", token}, {"features", features}}.dump() + "\n");
    return fd;
}

int run_helper(const std::vector<std::string>& args) {
    // Set before the first record, so that every event of this run carries the name.
    own_ifname = arg_after(args, "--ifname");
    record({{"event", "args"},
            {"args", args},
            {"pid", ::getpid()},
            {"lobby_code_set", std::getenv("TELVORO_LOBBY_CODE") != nullptr}});
    std::string line;
    json secrets = json::object();
    // Standard input is read only when this option is given; otherwise getline could block on an
    // input nobody writes to.
    if (std::find(args.begin(), args.end(), "--secrets-stdin") != args.end()) {
        std::getline(std::cin, line);
        record({{"event", "stdin"}, {"line", line}});
        // With exceptions off, bad JSON gives a discarded value. It is replaced by an empty object
        // because value() throws on anything else.
        secrets = json::parse(line, nullptr, false);
        if (!secrets.is_object()) secrets = json::object();
    }
    // A URL from standard input wins over the one on the command line.
    const std::string worker_url = secrets.value("worker_url", arg_after(args, "--worker-url"));
    for (const auto& entry : plan.value("by_worker", json::array())) {
        // An entry without "contains" looks for a newline, which a URL does not hold, so it is
        // skipped. An empty "contains" matches every URL.
        if (worker_url.find(entry.value("contains", std::string("\n"))) == std::string::npos) continue;
        // Members are replaced whole, not merged. This has to come before the lookups below so
        // that they see the entry's values; a "record" in it also redirects the events from here
        // on.
        for (const auto& [key, value] : entry.items()) plan[key] = value;
        break;
    }
    if (plan.contains("exit_at_once")) return plan["exit_at_once"].get<int>();
    const std::string hello = plan.value("hello", "ok");
    if (hello == "none") {
        // Stays alive without ever connecting to the report port.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    const int port = std::stoi(arg_after(args, "--report-port"));
    const std::string token = secrets.value("token", "");
    const json features = plan.value("features", json::array());
    if (hello == "wrong_then_ok") {
        // This connection stays open for 200 ms and is closed before the one with the real token
        // is made.
        int wrong = report_connect(port, "not-the-token", features);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(wrong);
    }
    int report = report_connect(port, token, features);
    if (report < 0) return 3;
    for (const auto& event : plan.value("events", json::array())) {
        // A string is sent as it stands, which lets a plan send lines that are not valid JSON;
        // other values are serialised.
        send_all(report, (event.is_string() ? event.get<std::string>() : event.dump()) + "\n");
    }
    // The connection ends two seconds before the process does, so the two can be told apart.
    if (plan.value("close_after_hello", false)) {
        ::close(report);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return 0;
    }
    int ws = -1;
    if (plan.contains("relay")) {
        ws = open_websocket(secrets.value("worker_url", ""));
        if (ws >= 0) {
            send_planned_frames(ws);
            // The planned frames have already gone out when the assignment is reported. An entry
            // for this --ifname takes the place of the plan's "assign", and with neither nothing
            // is reported.
            json assign = plan.value("assign", json());
            if (plan.contains("assign_by_ifname") && plan["assign_by_ifname"].contains(own_ifname)) {
                assign = plan["assign_by_ifname"][own_ifname];
            }
            if (!assign.is_null()) {
                send_all(report, json{{"type", "assigned"}, {"assignment", assign}}.dump() + "\n");
            }
        }
    }
    // Holds bytes until their newline arrives, since one recv may bring part of a command or
    // several at once.
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{report, POLLIN, 0}, {ws, POLLIN, 0}};
        // Without a WebSocket only the first entry is polled. The wait has no time limit, so the
        // helper lives until a stop or the end of the report connection.
        if (::poll(fds, ws >= 0 ? 2 : 1, -1) < 0) continue;
        // POLLHUP counts as readable so that a hang-up reaches read_frame and is recorded. Losing
        // the WebSocket does not end the helper; it goes on taking commands.
        if (ws >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) && !read_frame(ws)) {
            ::close(ws);
            ws = -1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            ssize_t n = ::recv(report, buffer, sizeof buffer, 0);
            // The end of the report connection ends the helper even when "ignore_stop" is set.
            if (n <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                record({{"event", "cmd"}, {"line", command}});
                // A text match: any line holding "stop" in quotes counts. With "ignore_stop" the
                // command is still recorded above.
                if (command.find("\"stop\"") != std::string::npos && !plan.value("ignore_stop", false)) return 0;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* plan_path = std::getenv("FAKE_TELVORO_VIP_PLAN");
    if (plan_path != nullptr) {
        std::ifstream in(plan_path);
        plan = json::parse(in, nullptr, false);
        if (plan.is_discarded()) plan = json::object();
    } else {
        plan = json::object();
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--features") {
        // The delay comes before any output, so a caller sees nothing until it is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.value("features_sleep_ms", 0)));
        if (plan.contains("features_output")) {
            // Printed unchanged, with no newline added, so the plan controls every byte of the
            // answer.
            std::cout << plan["features_output"].get<std::string>();
        } else {
            std::cout << json{{"features", plan.value("features", json::array())}}.dump() << "\n";
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "--probe-relay") return probe_relay(args[1]);
    return run_helper(args);
}
