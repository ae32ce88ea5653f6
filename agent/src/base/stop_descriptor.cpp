/*
 * Links a stop token to an eventfd: the constructor makes the descriptor, then registers a
 * callback that writes to it.
 */
#include "base/stop_descriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace telvoro {

StopDescriptor::StopDescriptor(const std::stop_token& token) {
    if (!token.stop_possible()) return;
    fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) {
        failure_ = Error::from_errno(errno, "cannot make a stop descriptor");
        return;
    }
    // Registered last: if the stop was already asked for, the callback runs right here and needs
    // the descriptor.
    ring_.emplace(token, Ring{fd_.get()});
}

void StopDescriptor::Ring::operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace telvoro
