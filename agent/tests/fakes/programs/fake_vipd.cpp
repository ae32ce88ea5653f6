// A stand-in for the virtual-IP daemon, written apart from the agent's code.
//
// It behaves as the plan file beside it says ("<own name>.plan", one
// "key=value" per line; keys may repeat):
//   usage=<text>         written to standard error when run without arguments
//   usage_sleep_ms=<ms>  how long a run without arguments hangs before answering
//   line=<text>          an output line written at start (repeatable)
//   exit=<c1>,<c2>,...   the exit code of the first, second, ... start; the last
//                        one repeats; "-" runs until signalled
//   after_ms=<ms>        how long it runs before that exit (default 100)
//   status=<state>       keeps TEL_VIPD_STATUS_FILE current every 20 ms
//   status_stamp=<unix>  writes that fixed "updated" stamp instead of now
//   status_exit=<code>   the "exit_code" written into the status file
//   ignore_term=1        ignores SIGTERM
// Every start appends one line to "<own name>.starts": its pid, its arguments,
// the TEL_VIP* variables and how its standard input is open.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string own_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "tel-vipd";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

std::multimap<std::string, std::string> read_plan(const std::string& path) {
    std::multimap<std::string, std::string> plan;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
        plan.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return plan;
}

std::string first(const std::multimap<std::string, std::string>& plan, const std::string& key,
                  const std::string& fallback = "") {
    const auto it = plan.find(key);
    return it == plan.end() ? fallback : it->second;
}

// Counts the starts in "<own>.runs"; gives this start's number from 0.
int next_run(const std::string& base) {
    int runs = 0;
    {
        std::ifstream in(base + ".runs");
        in >> runs;
    }
    std::ofstream(base + ".runs") << runs + 1;
    return runs;
}

std::string stdin_kind() {
    struct stat info {};
    if (::fstat(0, &info) != 0) return "closed";
    const int flags = ::fcntl(0, F_GETFL);
    std::string kind = S_ISFIFO(info.st_mode) ? "fifo" : "other";
    if ((flags & O_ACCMODE) == O_RDWR) kind += "-rdwr";
    if ((flags & O_ACCMODE) == O_RDONLY) kind += "-rdonly";
    if ((flags & O_NONBLOCK) != 0) kind += "-nonblock";
    return kind;
}

void write_status(const std::string& path, const std::string& state, const std::string& stamp,
                  const std::string& exit_code) {
    const long long updated = stamp.empty() ? static_cast<long long>(std::time(nullptr)) : std::stoll(stamp);
    std::ostringstream text;
    text << "{\"state\":\"" << state << "\",\"updated\":" << updated << ",\"pid\":" << ::getpid();
    if (!exit_code.empty()) text << ",\"exit_code\":" << exit_code;
    text << "}";
    const std::string temp = path + ".tmp";
    std::ofstream(temp) << text.str();
    std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string base = own_path();
    const auto plan = read_plan(base + ".plan");

    if (argc == 1) {
        const int sleep_ms = std::stoi(first(plan, "usage_sleep_ms", "0"));
        if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        std::cerr << first(plan, "usage", "usage: tel-vipd <user> <device> <session> <hash> <auth> <share> "
                                          "<routing> <access> (secrets: TEL_VIP_SESSION_HASH, TEL_VIP_AUTH)")
                  << "\n";
        return 2;
    }

    const int run = next_run(base);
    {
        std::ofstream starts(base + ".starts", std::ios::app);
        starts << "pid=" << ::getpid() << " stdin=" << stdin_kind() << " args=";
        for (int i = 1; i < argc; ++i) starts << (i > 1 ? "|" : "") << argv[i];
        starts << " env=";
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("TEL_VIP", 0) == 0) starts << *e << ";";
        }
        starts << "\n";
    }
    if (first(plan, "ignore_term") == "1") ::signal(SIGTERM, SIG_IGN);

    for (auto [it, end] = plan.equal_range("line"); it != end; ++it) std::cout << it->second << "\n";
    std::cout.flush();

    std::vector<std::string> exits;
    {
        std::stringstream list(first(plan, "exit", "-"));
        std::string item;
        while (std::getline(list, item, ',')) exits.push_back(item);
    }
    const std::string exit_text = exits.empty() ? "-" : exits[std::min<std::size_t>(run, exits.size() - 1)];
    const int after_ms = std::stoi(first(plan, "after_ms", "100"));
    const char* status_path = std::getenv("TEL_VIPD_STATUS_FILE");
    const std::string status = first(plan, "status");

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (!status.empty() && status_path != nullptr) {
            write_status(status_path, status, first(plan, "status_stamp"), first(plan, "status_exit"));
        }
        if (exit_text != "-" && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(after_ms)) {
            return std::stoi(exit_text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
