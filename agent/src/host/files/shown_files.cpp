#include "host/files/shown_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/file_open.h"
#include "base/json.h"
#include "host/files/secret_files.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

struct ShownFiles::Secrets {
    std::vector<std::string> folders;
    SecretFileList files;
    std::once_flag once;
    SecretSnapshot snapshot;

    const SecretSnapshot& taken() {
        std::call_once(once, [this] { snapshot = take_secret_snapshot(folders, files); });
        return snapshot;
    }
};

namespace {

std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// Where the open file lies now: the descriptor's own path, else the path
// resolved again (which a swap in between could fool, so only as a fallback).
std::optional<std::string> opened_path(int fd, const fs::path& asked) {
    if (auto held = platform::descriptor_path(fd)) return held;
    return resolve_real_path(asked.string());
}

}  // namespace

ShownFiles::ShownFiles(const FileHostDescription& description) {
    std::vector<std::string> paths = description.not_served;
    paths.insert(paths.end(), description.secret_folders.begin(), description.secret_folders.end());
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        NotServed entry{.given = absolute_text(path), .canonical = {}};
        entry.canonical = resolve_real_path(entry.given).value_or(entry.given);
        not_served_.push_back(std::move(entry));
    }
    if (!description.secret_folders.empty() || description.secret_files) {
        secrets_ = std::make_shared<Secrets>();
        secrets_->folders = description.secret_folders;
        secrets_->files = description.secret_files;
    }
}

ShownFiles ShownFiles::within(const fs::path& folder, const fs::path& own_file) const {
    ShownFiles bound = *this;
    Inside inside;
    inside.folder = resolve_real_path(absolute_text(folder)).value_or("");
    // A folder that leads to the root of the disk is no tool's folder.
    if (inside.folder == "/") inside.folder.clear();
    if (!own_file.empty()) {
        const std::string own = absolute_text(own_file);
        const fs::path own_path(own);
        if (const auto beside = resolve_real_path(own_path.parent_path().string())) {
            inside.own_file = (fs::path(*beside) / own_path.filename()).string();
        }
    }
    bound.inside_ = std::move(inside);
    return bound;
}

// Judged on what was opened, never on a path looked at before: the open
// descriptor's own path names the file, whatever links led to it.
bool ShownFiles::outside(int fd, const struct stat& info) const {
    if (!inside_) return false;
    // A second name may lie anywhere: it is that other file as much as this one.
    if (info.st_nlink > 1) return true;
    const std::optional<std::string> real = platform::descriptor_path(fd);
    if (!real || path_within(*real, "/proc", true)) return true;
    if (!inside_->own_file.empty() && *real == inside_->own_file) return false;
    return inside_->folder.empty() || *real == inside_->folder || !path_within(*real, inside_->folder, true);
}

bool ShownFiles::refuses(int fd, const struct stat& info, const fs::path& asked) const {
    if (outside(fd, info)) return true;
    if (not_served_.empty() && !secrets_) return false;
    const std::string given = absolute_text(asked);
    const std::optional<std::string> real = opened_path(fd, asked);
    const bool linked = !real || *real != given;
    if (linked) {
        // A file whose place is unknown may lie anywhere.
        if (!real) return true;
        for (const NotServed& hidden : not_served_) {
            const bool asked_inside = path_within(given, hidden.given, true) || path_within(given, hidden.canonical, true);
            if (!asked_inside && (path_within(*real, hidden.canonical, true) || path_within(*real, hidden.given, true))) {
                return true;
            }
        }
    }
    // A file with one name reached by its own path has no other name to hide behind.
    if (!secrets_ || (!linked && info.st_nlink <= 1)) return false;
    return secrets_->taken().holds(info);
}

Result<UniqueFd> ShownFiles::open(const fs::path& path) const {
    auto fd = open_regular_file(path);
    if (!fd) return fd;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (refuses(fd->get(), info, path)) return std::unexpected(Error::from_errno(EACCES));
    return fd;
}

Result<std::string> ShownFiles::read(const fs::path& path, std::size_t max_bytes) const {
    const auto fd = open(path);
    if (!fd) return std::unexpected(fd.error());
    // One byte past the cap tells a file that is too large from one that fits.
    auto bytes = read_all(fd->get(), max_bytes + 1);
    if (bytes && bytes->size() > max_bytes) return std::unexpected(Error{"file too large", EFBIG});
    return bytes;
}

std::optional<nlohmann::json> ShownFiles::read_json_members(const fs::path& path, std::size_t max_bytes,
                                                            const std::vector<JsonPath>& paths,
                                                            JsonPickOptions options) const {
    const auto fd = open(path);
    if (!fd) return std::nullopt;
    return pick_json_members(fd->get(), max_bytes, paths, options);
}

Result<std::string> ShownFiles::read_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) const {
    const auto fd = open(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    return read_at(fd->get(), offset, static_cast<std::size_t>(std::min(length, size > offset ? size - offset : 0)));
}

}  // namespace telvoro
