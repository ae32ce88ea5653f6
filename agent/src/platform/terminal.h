#pragma once
// Terminals: pseudo-terminal pairs, window sizes and the controlling terminal.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/files.h"

namespace telvoro::platform {

struct WindowSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const WindowSize&) const = default;
};

// The window size of the terminal on `fd`; none when it is no terminal.
std::optional<WindowSize> window_size(int fd);

// Sets the window size of the terminal on `fd` (pixel sizes 0).
Status set_window_size(int fd, WindowSize size);

// A new pseudo-terminal of the given size, both sides close-on-exec.
struct TerminalPair {
    UniqueFd master;
    UniqueFd slave;
};
Result<TerminalPair> open_terminal_pair(WindowSize size);

// Raw mode on the terminal on `fd` while it lives; the settings it found are
// put back at the end. Nothing happens when `fd` is no terminal.
class RawMode {
public:
    explicit RawMode(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    int fd_;
    bool applied_ = false;
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// In a forked child that leads a new session: makes the terminal on `fd` its
// controlling terminal. Async-signal-safe: 0, or the errno value.
int take_controlling_terminal(int fd);

}  // namespace telvoro::platform
