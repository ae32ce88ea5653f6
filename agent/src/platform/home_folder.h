#pragma once
// A folder of a home as one handle: its descriptor and the owner as whom
// every act on it is done. Each act takes the owner's file-system ids on the
// calling thread for as long as it lasts and names only what lies beneath
// the folder's descriptor, so no link leads out of it and nothing the owner
// could not do there is done. Without an owner (the process is not root, or
// the home is root's) the acts are the process's own.

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "platform/home_owner.h"

namespace telvoro {

class HomeFolder {
public:
    // The folder at `path` (its name is the caller's, resolved as it stands),
    // opened as `owner`.
    static Result<HomeFolder> open(const std::filesystem::path& path, std::optional<HomeOwner> owner);
    // A home folder with its owner as home_owner_of gives it.
    static Result<HomeFolder> open_home(const std::filesystem::path& home);

    // The folder `relative` beneath this one; no level of it may be a link
    // (ELOOP or ENOTDIR). With `make`, missing levels are made as the owner
    // with `mode`.
    [[nodiscard]] Result<HomeFolder> folder(std::string_view relative, bool make = false, mode_t mode = 0700) const;

    // `name` in this folder, never through a link (flags of open(2)).
    [[nodiscard]] Result<UniqueFd> open_file(std::string_view name, int flags, mode_t mode = 0) const;
    // The regular file `name` whole, at most `limit` bytes, without waiting on
    // a FIFO: EISDIR for a folder, EINVAL for anything else not regular, EFBIG
    // past the limit, ELOOP for a link.
    [[nodiscard]] Result<std::string> read_file(std::string_view name, std::size_t limit) const;
    // Replaces `name` through `temp` and a rename (see replace_file_via_temp).
    [[nodiscard]] Status replace_file(std::string_view name, std::string_view temp, std::string_view bytes,
                                      mode_t mode) const;
    // The mode of `name` ("" the folder itself), never through a link.
    [[nodiscard]] Status chmod(std::string_view name, mode_t mode) const;
    [[nodiscard]] Status unlink(std::string_view name) const;
    // Removes `name` only when it is a socket (a link or file in its place stays).
    [[nodiscard]] Status unlink_socket(std::string_view name) const;
    [[nodiscard]] Status rename(std::string_view from, std::string_view to) const;
    // The names of the folder's entries ("." and ".." left out).
    [[nodiscard]] Result<std::vector<std::string>> list() const;
    // Each entry's name in turn ("." and ".." left out), read a buffer at a
    // time, so a folder of any size costs one small buffer; a name is valid
    // for its call. The folder is opened as the owner; `each` acts as it
    // likes, the folder's own acts each as the owner again.
    [[nodiscard]] Status each_entry(const std::function<void(std::string_view name)>& each) const;
    // A listening stream socket at `name` (any socket there before is
    // replaced), mode 0600.
    [[nodiscard]] Result<UniqueFd> bind_socket(std::string_view name) const;
    // The address through this folder's descriptor of the socket `name`:
    // only a socket, never a link (ECONNREFUSED for anything else there).
    // Valid while this handle lives; connect to it as the owner.
    [[nodiscard]] Result<sockaddr_un> socket_address(std::string_view name) const;
    // Connects to the socket `name`: only a socket, never a link, and only
    // with the owner's rights. `limit` bounds a connect that waits on a full
    // queue and stays on the connection's writes.
    [[nodiscard]] Result<UniqueFd> connect_socket(std::string_view name, std::chrono::milliseconds limit) const;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::optional<HomeOwner>& owner() const { return owner_; }
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    HomeFolder(UniqueFd fd, std::filesystem::path path, std::optional<HomeOwner> owner)
        : fd_(std::move(fd)), path_(std::move(path)), owner_(std::move(owner)) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    std::optional<HomeOwner> owner_;
};

// A plain name of one entry: not empty, no "/", not "." or "..".
bool is_plain_entry_name(std::string_view name);

}  // namespace telvoro
