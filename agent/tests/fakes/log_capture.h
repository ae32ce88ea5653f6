/*
 * Ties log redirection to an object's lifetime: construction passes the logger settings that name
 * a file in a temporary folder, destruction resets them, and the query methods reread that file on
 * each call.
 */
#pragma once
// Sends the agent's log to a file of its own for the life of the object.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "fakes/temp_dir.h"

namespace telvoro::testing {

class LogCapture {
public:
    LogCapture() {
        set_log_settings(
            LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }
    // Runs before dir_ is destroyed, so the logger lets go of the file before its folder is
    // cleaned up.
    ~LogCapture() { reset_log_settings(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const { return slurp(dir_ / "agent.log"); }
    [[nodiscard]] std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t n = 0;
        // Stepping on by one character counts overlapping matches: "aa" is found twice in "aaa".
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }
    [[nodiscard]] bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir dir_{"agent-log"};
};

}  // namespace telvoro::testing
