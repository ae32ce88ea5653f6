#pragma once
// Errors are values: every fallible operation returns Result<T>.

#include <expected>
#include <string>
#include <string_view>

namespace telvoro {

struct Error {
    std::string message;
    int sys_errno = 0;  // the system error number, when the error came from the OS

    // An OS error in the usual display form: "No such file or directory (os error 2)".
    static Error from_errno(int err);
    // The same, with the caller's context in front: "<context>: <os text>".
    static Error from_errno(int err, std::string_view context);

    // "<prefix>: <message>", keeping the error number.
    [[nodiscard]] Error with_context(std::string_view prefix) const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// The kind of an I/O error in the platform's standard words ("entity not found",
// "permission denied", ...). The one table used wherever a message names the kind.
std::string_view io_error_words(int err);
// The system's words for an error that came from the system, else its message.
std::string error_words(const Error& error);

}  // namespace telvoro
