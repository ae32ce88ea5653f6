/*
 * Wraps the system's terminal calls for window sizes, pseudo-terminal pairs, raw mode and the
 * controlling terminal. Descriptors passed in stay the caller's, while a new pair owns both of its
 * own. Failures come back as values: none, an error, or a bare errno number for use after a fork.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace telvoro::platform {

namespace {

winsize to_winsize(WindowSize size) {
    winsize out{};
    out.ws_col = size.cols;
    out.ws_row = size.rows;
    return out;
}

}  // namespace

std::optional<WindowSize> window_size(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
    return WindowSize{size.ws_col, size.ws_row};
}

Status set_window_size(int fd, WindowSize size) {
    const winsize wanted = to_winsize(size);
    if (::ioctl(fd, TIOCSWINSZ, &wanted) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

Result<TerminalPair> open_terminal_pair(WindowSize size) {
    winsize wanted = to_winsize(size);
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &wanted) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    TerminalPair pair{UniqueFd(master_fd), UniqueFd(slave_fd)};
    ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    return pair;
}

struct RawMode::Kept {
    termios settings{};
};

RawMode::RawMode(int fd) : fd_(fd), kept_(std::make_unique<Kept>()) {
    // On failure applied_ stays false, so the destructor leaves the terminal alone.
    if (::tcgetattr(fd, &kept_->settings) != 0) return;
    // Raw mode is made from a copy, which keeps the found settings unchanged for the destructor.
    termios raw = kept_->settings;
    ::cfmakeraw(&raw);
    applied_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

RawMode::~RawMode() {
    if (applied_) ::tcsetattr(fd_, TCSANOW, &kept_->settings);
}

int take_controlling_terminal(int fd) { return ::ioctl(fd, TIOCSCTTY, 0) == 0 ? 0 : errno; }

}  // namespace telvoro::platform
