#pragma once
// A folder's entries read from an open descriptor a buffer at a time, so a
// folder of any size costs one small buffer, made at the first read.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace telvoro::platform {

class FolderEntries {
public:
    struct Entry {
        std::string_view name;   // valid until the next call
        unsigned char type = 0;  // the d_type the listing gave (DT_UNKNOWN: not told)
    };

    // The next entry of the folder open at `fd`, "." and ".." left out; none
    // at the end or once the folder could not be read further.
    std::optional<Entry> next(int fd);
    // Forgets what the buffer holds, for a descriptor moved back to its start.
    void reset();

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
    bool ended_ = false;
};

}  // namespace telvoro::platform
