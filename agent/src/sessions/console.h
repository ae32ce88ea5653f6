#pragma once
// The sessions console: a person at the device's terminal lists the held
// sessions, attaches the terminal to one of them (shared live with the apps)
// and ends one. It talks to each holder over its socket, never to the agent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sessions/records.h"

namespace telvoro {

struct ConsoleSettings {
    std::filesystem::path sessions_dir;
    std::filesystem::path home;
    int in_fd = 0;
    int out_fd = 1;
    int err_fd = 2;
};

// The console's command in `args` ("sessions", "attach <id>", "end <id>"):
// 0 on success, 1 on a failure, 64 on a usage error.
int run_sessions_console(std::span<const std::string> args, const ConsoleSettings& settings);

// "attach <id>": this terminal shares the session until the user detaches
// (0), the session ends (its exit code) or fails (1).
int attach_console(const ConsoleSettings& settings, std::string_view prefix);

// The records of the folder, refreshed from their running holders.
std::vector<Meta> list_console_sessions(const std::filesystem::path& dir, const std::filesystem::path& home);
// The one running session whose id or hid begins with `prefix`, or the error text.
std::expected<Meta, std::string> find_console_session(const std::filesystem::path& dir,
                                                      const std::filesystem::path& home, std::string_view prefix);
// The header and one line per record, as "sessions" prints them.
std::string console_listing(const std::vector<Meta>& sessions, const std::filesystem::path& home, std::int64_t now);

std::string short_id(std::string_view id);
std::string format_age(std::int64_t unix_time, std::int64_t now);
// The window size of standard output, else of standard input.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size();

// Turns keystrokes into the text of "input" frames: ctrl-\ then "d" detaches,
// ctrl-\ twice sends one ctrl-\, and a character split across reads is held
// back until it is whole.
class ConsoleInput {
public:
    struct Step {
        std::string text;  // to send now (may be empty)
        bool detach = false;
    };
    Step feed(std::string_view chunk);

private:
    std::string decode();
    bool pending_escape_ = false;
    std::string carry_;
};

}  // namespace telvoro
