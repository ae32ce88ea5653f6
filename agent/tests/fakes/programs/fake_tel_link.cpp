// A stand-in link program for the Lumo Link tests, written apart from the agent.
//
//   fake_tel_link --network N --alias A --device D --signal URL --client-id C
//                 --sock P --dgram P --state P [--subnet S]...
//
// It writes {"pid": <its pid>} to the --state file and, beside it, "<state>.args"
// with one "name=value" line per option and "ticket=<TEL_LINK_TICKET>". What it
// does next depends on the ticket's text:
//   contains "exit"        ends with code 3 after 50 ms
//   contains "connecting"  prints "path 0 0" and waits
//   contains "flap"        prints "path 1 7", then "path 2 0" after 150 ms, and waits
//   otherwise              prints "path 1 7" and waits
// Waiting ends with SIGTERM (or the end of the test's patience: 60 s).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) < 0) std::exit(4);
}

void wait_for_end() {
    for (int i = 0; i < 600; ++i) ::usleep(100'000);
}

}  // namespace

int main(int argc, char** argv) {
    std::string state_path;
    std::vector<std::string> lines;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name.rfind("--", 0) != 0) return 2;
        if (name == "--state") state_path = value;
        lines.push_back(name.substr(2) + "=" + value);
    }
    if (state_path.empty()) return 2;
    const char* ticket_env = std::getenv("TEL_LINK_TICKET");
    const std::string ticket = ticket_env != nullptr ? ticket_env : "";
    lines.push_back("ticket=" + ticket);

    std::ofstream(state_path) << "{\"pid\": " << ::getpid() << "}\n";
    {
        std::ofstream args(state_path + ".args");
        for (const auto& line : lines) args << line << "\n";
    }

    if (ticket.find("exit") != std::string::npos) {
        ::usleep(50'000);
        return 3;
    }
    if (ticket.find("connecting") != std::string::npos) {
        say("path 0 0");
    } else {
        say("path 1 7");
        if (ticket.find("flap") != std::string::npos) {
            ::usleep(150'000);
            say("path 2 0");
        }
    }
    wait_for_end();
    return 0;
}
