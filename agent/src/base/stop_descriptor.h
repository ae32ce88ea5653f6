#pragma once
// A descriptor that turns readable once a stop is asked for, so that a poll
// loop can wait on its own descriptors and on a std::stop_token at once.

#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/files.h"

namespace telvoro {

class StopDescriptor {
public:
    // Nothing to watch (fd() is -1) when the token can never be stopped.
    explicit StopDescriptor(const std::stop_token& token);
    StopDescriptor(const StopDescriptor&) = delete;
    StopDescriptor& operator=(const StopDescriptor&) = delete;

    // Readable from the moment the stop is asked for (at once when it already
    // was); -1 when no stop can come.
    [[nodiscard]] int fd() const { return fd_.get(); }
    // The system's error when a stop can come but no descriptor could be
    // made: the caller cannot be woken and must not wait.
    [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }

private:
    struct Ring {
        int fd;
        void operator()() const noexcept;
    };

    UniqueFd fd_;
    std::optional<Error> failure_;
    std::optional<std::stop_callback<Ring>> ring_;
};

}  // namespace telvoro
