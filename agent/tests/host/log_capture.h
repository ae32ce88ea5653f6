#pragma once
// Sends the agent's log to a temporary file for the life of the object.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace telvoro::testing {

class LogCapture {
public:
    LogCapture() {
        char pattern[] = "/tmp/host-log-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        set_log_settings(LogSettings{(dir_ / "agent.log").string(), false, kLogSizeLimit, [] { return std::int64_t{0}; }});
    }
    ~LogCapture() {
        reset_log_settings();
        std::filesystem::remove_all(dir_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const {
        std::ifstream in(dir_ / "agent.log", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    [[nodiscard]] std::size_t count(const std::string& needle) const {
        const std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path dir_;
};

}  // namespace telvoro::testing
