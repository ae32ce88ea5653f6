// A stand-in AI tool for automation runs, written apart from the agent. Link
// it as "claude", "codex" or "gemini".
//
//   --version              prints "<name> 2.1.90 (fake)"
//   -p "Reply with OK" ... the readiness probe: answers as the real tool would
//
// Otherwise it runs the prompt (the argument after "-p", or the last argument)
// and acts on the first marker it holds:
//   [fake:ok]       claude: stream-json lines ending in a "result" line with
//                   usage; others: "all done" lines. Writes result.json into
//                   $TELVORO_RUN_DIR and exits 0.
//   [fake:error]    claude: a result line with is_error true, exits 0.
//   [fake:exit=N]   prints "giving up" and exits with N.
//   [fake:wait]     prints "waiting", then waits for the file "go" in
//                   $TELVORO_RUN_DIR and finishes as [fake:ok].
//   [fake:hang]     prints "waiting" and waits until it is ended.
// Every run first writes its arguments, one per line, to args.txt and its
// environment to env.txt in $TELVORO_RUN_DIR.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string g_name = "claude";

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string run_dir() {
    const char* dir = std::getenv("TELVORO_RUN_DIR");
    return dir != nullptr ? dir : ".";
}

void record_call(const std::vector<std::string>& args) {
    std::ofstream out(run_dir() + "/args.txt");
    for (const auto& arg : args) out << arg << "\n";
    std::ofstream env(run_dir() + "/env.txt");
    for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
}

void write_result() {
    std::ofstream(run_dir() + "/result.json")
        << R"({"title": "Fake", "values": [{"label": "answer", "value": 42, "unit": ""}]})";
}

int finish_ok() {
    write_result();
    if (g_name == "claude") {
        say(R"({"type":"system","subtype":"init"})");
        say(R"({"type":"assistant","message":"working"})");
        say(R"({"type":"result","subtype":"success","is_error":false,"result":"  All went well.  ","num_turns":2,)"
            R"("usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":1,"output_tokens":7}})");
    } else {
        say("\x1b[1mworking\x1b[0m");
        say("all done");
    }
    return 0;
}

void wait_for_go() {
    const std::string go = run_dir() + "/go";
    while (::access(go.c_str(), F_OK) != 0) ::usleep(20000);
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    g_name = base != nullptr ? base + 1 : argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        say(g_name + " 2.1.90 (fake)");
        return 0;
    }
    std::string prompt = args.empty() ? std::string() : args.back();
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-p") prompt = args[i + 1];
    }
    if (prompt == "Reply with OK") {
        say(g_name == "claude" ? R"({"type":"result","is_error":false,"result":"OK"})" : "OK");
        return 0;
    }
    record_call(args);
    if (prompt.find("[fake:ok]") != std::string::npos) return finish_ok();
    if (prompt.find("[fake:error]") != std::string::npos) {
        say(R"({"type":"result","subtype":"success","is_error":true,"result":"the site refused us"})");
        return 0;
    }
    if (const auto at = prompt.find("[fake:exit="); at != std::string::npos) {
        say("giving up");
        return std::atoi(prompt.c_str() + at + 11);
    }
    if (prompt.find("[fake:wait]") != std::string::npos) {
        say("waiting");
        wait_for_go();
        return finish_ok();
    }
    say("waiting");
    for (;;) ::pause();
}
