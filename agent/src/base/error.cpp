/*
 * Turns system error numbers into Error values and into words. The number travels beside the text,
 * so callers can add context as often as they like and still branch on the cause. The message
 * holds strerror's text, which the C library and locale decide, while the switch table gives fixed
 * wording.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace telvoro {

// The number arrives as an argument, so errno has been read before formatting allocates memory and
// could change it.
Error Error::from_errno(int err) {
    return Error{fmt::format("{} (os error {})", std::strerror(err), err), err};
}

// Context "open state" with ENOENT on Linux gives "open state: No such file or directory (os error
// 2)" and sys_errno 2.
Error Error::from_errno(int err, std::string_view context) {
    return from_errno(err).with_context(context);
}

// Returns a new Error and leaves this one as it was. Later prefixes go outside earlier ones:
// adding "a", then "b", gives "b: a: message".
Error Error::with_context(std::string_view prefix) const {
    return Error{fmt::format("{}: {}", prefix, message), sys_errno};
}

// The views point at string literals, so they stay valid for the whole run. A number outside the
// table, 0 included, gives "other error".
std::string_view io_error_words(int err) {
    switch (err) {
        case ENOENT: return "entity not found";
        case EACCES:
        case EPERM: return "permission denied";
        case ECONNREFUSED: return "connection refused";
        case ECONNRESET: return "connection reset";
        case EHOSTUNREACH: return "host unreachable";
        case ENETUNREACH: return "network unreachable";
        case ECONNABORTED: return "connection aborted";
        case ENOTCONN: return "not connected";
        case EADDRINUSE: return "address in use";
        case EADDRNOTAVAIL: return "address not available";
        case ENETDOWN: return "network down";
        case EPIPE: return "broken pipe";
        case EEXIST: return "entity already exists";
        case EAGAIN: return "operation would block";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENOTEMPTY: return "directory not empty";
        case EROFS: return "read-only filesystem or storage medium";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case ESTALE: return "stale network file handle";
        case EINVAL: return "invalid input parameter";
        case ETIMEDOUT: return "timed out";
        case ENOSPC: return "no storage space";
        case ESPIPE: return "seek on unseekable file";
        case EDQUOT: return "filesystem quota exceeded";
        case EFBIG: return "file too large";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file is busy";
        case EDEADLK: return "deadlock";
        case EXDEV: return "cross-device link or rename";
        case EMLINK: return "too many links";
        case ENAMETOOLONG: return "filename too long";
        case E2BIG: return "argument list too long";
        case EINTR: return "operation interrupted";
        case ECANCELED: return "operation canceled";
        case ENOSYS: return "unsupported";
        case ENOMEM: return "out of memory";
        case EILSEQ: return "invalid data";  // text that is not UTF-8
        default: return "other error";
    }
}

// With a number set, the message and its context are left out: the "not a regular file" error
// carrying EINVAL reads "invalid input parameter" here.
std::string error_words(const Error& error) {
    return error.sys_errno != 0 ? std::string(io_error_words(error.sys_errno)) : error.message;
}

}  // namespace telvoro
