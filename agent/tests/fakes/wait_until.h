#pragma once
// Waiting in a test for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace telvoro::testing {

// Polls `done` every 10 ms; false when it is still not true after `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace telvoro::testing
