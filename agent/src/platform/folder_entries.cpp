/*
 * Lists a folder through the raw getdents64 call, handing out records from one buffer and
 * refilling it once all are used. A read error ends the listing just as its end does, and next
 * then returns none until reset.
 */
#include "platform/folder_entries.h"

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telvoro::platform {
namespace {

// Some hundred entries a read.
constexpr std::size_t kBufferBytes = 16384;

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

std::optional<FolderEntries::Entry> FolderEntries::next(int fd) {
    while (!ended_) {
        if (at_ >= filled_) {
            if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferBytes);
            const long got = ::syscall(SYS_getdents64, fd, buffer_.get(), kBufferBytes);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ended_ = true;
                break;
            }
            filled_ = static_cast<std::size_t>(got);
            at_ = 0;
        }
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer_.get() + at_);
        // Records differ in length, so d_reclen leads to the next one. Moving on before the name
        // is tested keeps a skipped "." from being read again for ever.
        at_ += entry->d_reclen;
        const std::string_view name(entry->d_name, ::strnlen(entry->d_name, entry->d_reclen));
        if (name == "." || name == "..") continue;
        return Entry{name, entry->d_type};
    }
    return std::nullopt;
}

void FolderEntries::reset() {
    filled_ = at_ = 0;
    ended_ = false;
}

}  // namespace telvoro::platform
