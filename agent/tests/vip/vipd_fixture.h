#pragma once
// A daemon folder with the stand-in tel-vipd copied in, its plan, and a
// supervisor over it with short timings and a scripted session provider.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "vip/vipd_supervisor.h"

namespace telvoro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sessions handed out in order; a failure entry gives that error once.
class ScriptedSessions final : public VipdSessionProvider {
public:
    VipdSessionResult<VipdSession> current_session(const std::stop_token&) override { return next("current"); }
    VipdSessionResult<VipdSession> remint_session(const std::stop_token&) override { return next("remint"); }
    VipdIdentityKey identity_key() const override { return key; }
    std::string device_id() const override { return "dev-1"; }

    void fail_next(VipdSessionError error, int times = 1) {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < times; ++i) failures_.push_back(error);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    VipdIdentityKey key{"0011223344556677", "ws://bridge.test"};

private:
    VipdSessionResult<VipdSession> next(const char* kind) {
        std::lock_guard lock(mutex_);
        calls_.push_back(kind);
        if (!failures_.empty()) {
            auto error = failures_.front();
            failures_.pop_front();
            return std::unexpected(error);
        }
        ++count_;
        return VipdSession{"user-1", "sess-" + std::to_string(count_), "hash-" + std::to_string(count_), "auth-key",
                           key.worker_url, 0};
    }

    mutable std::mutex mutex_;
    std::deque<VipdSessionError> failures_;
    std::vector<std::string> calls_;
    int count_ = 0;
};

inline VipdTimings quick_timings() {
    VipdTimings t;
    t.tick = 20ms;
    t.status_interval = 50ms;
    t.end_delay_base = 100ms;
    t.end_delay_max = 6'000ms;
    t.up_after = 200ms;
    t.stop_grace = 500ms;
    // A bound for a probe that never answers, not a measure: a probe that
    // outlasts it leaves the daemon unstarted for minutes.
    t.usage_probe_limit = 20'000ms;
    t.end_drain = 50ms;
    t.no_session_base = 100ms;
    return t;
}

class DaemonFolder {
public:
    DaemonFolder() {
        fs::create_directories(dir_.path() / "bin");
        fs::copy_file(fs::path(TELVORO_TEST_FAKE_PROGRAMS_DIR) / "fake_vipd", executable());
    }
    ~DaemonFolder() {
        // Nothing the test started may outlive it.
        for (pid_t pid : started_pids()) ::kill(pid, SIGKILL);
    }

    [[nodiscard]] fs::path executable() const { return dir_.path() / "bin" / "tel-vipd"; }
    [[nodiscard]] fs::path folder() const { return dir_.path() / "vip"; }
    [[nodiscard]] VipdStatePaths paths() const { return build_vipd_state_paths(folder()); }
    [[nodiscard]] const fs::path& root() const { return dir_.path(); }

    void plan(std::string_view text) const { put(fs::path(executable().string() + ".plan"), text); }

    // One line per start: "pid=.. stdin=.. args=a|b|.. env=K=V;..".
    [[nodiscard]] std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::ifstream in(executable().string() + ".starts");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    [[nodiscard]] std::vector<pid_t> started_pids() const {
        std::vector<pid_t> pids;
        for (const auto& line : starts()) pids.push_back(std::stoi(line.substr(4)));
        return pids;
    }

    VipdSupervisorConfig config(std::shared_ptr<VipdSessionProvider> sessions) const {
        VipdSupervisorConfig c;
        c.paths = paths();
        c.executable = executable();
        c.session_source = std::move(sessions);
        c.timings = quick_timings();
        return c;
    }

private:
    TempDir dir_{"vipd"};
};

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until the published state satisfies `done`.
// Waits on the supervisor's published state until `done` holds.
inline bool wait_state(const VipdControl& control, const std::function<bool(const VipdPublishedState&)>& done,
                       std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(control.shared->mutex);
    return control.shared->changed.wait_for(lock, limit, [&] { return done(control.shared->published); });
}

// The real monotonic time plus an offset a test moves forward: a deadline
// passes at once when told, and every wait of the code still ends.
class SkewedClock final : public Clock {
public:
    [[nodiscard]] std::int64_t now_unix() const override {
        return real_clock().now_unix() + std::chrono::duration_cast<std::chrono::seconds>(offset()).count();
    }
    [[nodiscard]] MonoTime now() const override { return real_clock().now() + offset(); }
    void advance(std::chrono::steady_clock::duration by) { offset_ += by.count(); }

private:
    [[nodiscard]] std::chrono::steady_clock::duration offset() const {
        return std::chrono::steady_clock::duration(offset_.load());
    }
    std::atomic<std::chrono::steady_clock::rep> offset_{0};
};

// Sends an event that changes nothing and waits until the loop has handled
// it and acted after it: whatever was due by the clock has then happened.
inline bool pass_one_loop(VipdControl& control, const fs::path& executable) {
    const std::uint64_t before = read_vipd_supervisor_state(control).events_handled;
    control.send(vipd_event::NewExecutable{executable});
    return wait_state(control, [&](const VipdPublishedState& s) { return s.events_handled > before; });
}

}  // namespace telvoro::testing
