// A stand-in AI tool for held-session tests, written apart from the agent.
//
//   fake_tool [--ignore-hup] [--ignore-term] [--exit CODE] [--bulk BYTES]
//             [--wait-go] [--env NAME] [--report]
//
// --report prints "report sigblk=<hex> sigign=<hex> fds=<descriptors from 3 up>"
// (what the tool inherited from its starter).
// It prints "ready <cols>x<rows>" first (--env and --report before that); --env
// prints "env NAME=<value>" once per occurrence of NAME in its environment.
// --exit then ends at once with CODE.
// --bulk prints BYTES bytes of text (lines of 'x') and exits 0; with
// --wait-go it first waits for a line "go". Otherwise it reads lines and
// answers "echo: <line>", prints "size <cols>x<rows>" on every size change and
// "interrupted" on SIGINT, and ends on the line "quit" or the end of input.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_interrupted = 0;

void on_winch(int) { g_resized = 1; }
void on_int(int) { g_interrupted = 1; }

void say(const std::string& text) {
    std::string line = text + "\n";  // the terminal makes it "\r\n"
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string size_text() {
    winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    return std::to_string(ws.ws_col) + "x" + std::to_string(ws.ws_row);
}

void print_env(const char* name) {
    const std::size_t len = std::strlen(name);
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') say(std::string("env ") + *e);
    }
}

// One line from the terminal; false at the end of input. Signals only mark
// their flag, so a read they interrupt is reported through `interrupted`.
bool read_line(std::string& line, bool& interrupted) {
    line.clear();
    interrupted = false;
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (g_interrupted || g_resized) {
                interrupted = true;
                return true;
            }
            continue;
        }
        if (n <= 0) return false;
        if (c == '\n' || c == '\r') return true;
        line.push_back(c);
    }
}

std::string status_field(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return "?";
    char row[512];
    std::string value = "?";
    while (std::fgets(row, sizeof row, f) != nullptr) {
        if (std::strncmp(row, name, std::strlen(name)) == 0) {
            value = row + std::strlen(name);
            while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.erase(0, 1);
        }
    }
    std::fclose(f);
    return value;
}

void report() {
    std::string fds;
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    say("report sigblk=" + status_field("SigBlk:") + " sigign=" + status_field("SigIgn:") + " fds=" + fds);
}

void bulk(long bytes) {
    std::string block;
    while (block.size() < 65536) block += std::string(79, 'x') + "\n";
    while (bytes > 0) {
        const std::size_t n = std::min<std::size_t>(block.size(), static_cast<std::size_t>(bytes));
        const ssize_t w = ::write(1, block.data(), n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) std::exit(3);
        bytes -= w;
    }
}

}  // namespace

int main(int argc, char** argv) {
    long bulk_bytes = -1;
    int exit_code = -1;
    bool wait_go = false;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ignore-hup") ::signal(SIGHUP, SIG_IGN);
        else if (arg == "--ignore-term") ::signal(SIGTERM, SIG_IGN);
        else if (arg == "--exit" && i + 1 < argc) exit_code = std::atoi(argv[++i]);
        else if (arg == "--bulk" && i + 1 < argc) bulk_bytes = std::atol(argv[++i]);
        else if (arg == "--wait-go") wait_go = true;
        else if (arg == "--env" && i + 1 < argc) print_env(argv[++i]);
        else if (arg == "--report") report();
    }
    say("ready " + size_text());
    if (exit_code >= 0) return exit_code;
    std::string line;
    bool interrupted = false;
    if (bulk_bytes >= 0) {
        if (wait_go) {
            termios t{};
            ::tcgetattr(0, &t);
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the word "go" stays out of the output
            ::tcsetattr(0, TCSANOW, &t);
            while (read_line(line, interrupted) && line != "go") {
            }
        }
        bulk(bulk_bytes);
        return 0;
    }
    action.sa_handler = on_winch;
    ::sigaction(SIGWINCH, &action, nullptr);
    action.sa_handler = on_int;
    ::sigaction(SIGINT, &action, nullptr);
    for (;;) {
        const bool more = read_line(line, interrupted);
        if (g_resized) {
            g_resized = 0;
            say("size " + size_text());
        }
        if (g_interrupted) {
            g_interrupted = 0;
            say("interrupted");
        }
        if (!more) return 0;
        if (interrupted) continue;
        if (line == "quit") return 0;
        say("echo: " + line);
    }
}
