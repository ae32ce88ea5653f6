#include "host/files/shown_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/file_open.h"
#include "base/json.h"
#include "host/files/run_as.h"
#include "host/files/secret_files.h"
#include "platform/beneath_open.h"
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

struct ShownFiles::Owner {
    std::string home;
    std::once_flag once;
    Result<std::optional<HomeOwner>> ids;

    const Result<std::optional<HomeOwner>>& taken() {
        std::call_once(once, [this] { ids = home_owner_of(home); });
        return ids;
    }
};

namespace {

std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::string text = (ec ? path : absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

Error refused() { return Error::from_errno(EACCES); }

// A refusal keeps EACCES for callers that look at the number; its words say why.
constexpr std::string_view kSecondName = "it has a second name (a hard link)";
constexpr std::string_view kNotShown = "it is a file the agent does not show";

Error refused_because(std::string_view why) {
    Error error = refused();
    error.message = std::string(why);
    return error;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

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

void ShownFiles::act_as_owner_of(const fs::path& home) {
    owner_ = std::make_shared<Owner>();
    owner_->home = home.string();
}

ShownFiles ShownFiles::within(const fs::path& folder, const fs::path& own_file) const {
    ShownFiles bound = *this;
    bound.inside_ = Inside{.folder = absolute_text(folder), .own_file = own_file.empty() ? "" : absolute_text(own_file)};
    return bound;
}

bool ShownFiles::refuses(int fd, const struct stat& info, const fs::path& asked) const {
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

// The folder where it leads, unless that is the whole disk, or lies in (or
// holds) a folder never served that the folder's own name is not in.
Result<UniqueFd> ShownFiles::open_folder(const std::string& folder) const {
    auto fd = platform::open_folder_without_magic_links(folder);
    if (!fd) return fd;
    const std::optional<std::string> real = platform::descriptor_path(fd->get());
    if (!real || *real == "/") return std::unexpected(refused());
    if (*real == folder) return fd;
    for (const NotServed& hidden : not_served_) {
        const bool asked_inside = path_within(folder, hidden.given, true) || path_within(folder, hidden.canonical, true);
        const bool leads_in = path_within(*real, hidden.canonical, true) || path_within(*real, hidden.given, true);
        const bool holds = path_within(hidden.canonical, *real, true) || path_within(hidden.given, *real, true);
        if (!asked_inside && (leads_in || holds)) return std::unexpected(refused());
    }
    return fd;
}

// An owner whose ids cannot be known acts for no one: nothing is opened.
Result<RunAsOwner> ShownFiles::act_as_owner() const {
    if (!owner_) return RunAsOwner::enter(std::optional<HomeOwner>());
    const auto& ids = owner_->taken();
    if (!ids) return std::unexpected(ids.error());
    return RunAsOwner::enter(*ids);
}

// Opened with the owner's rights; the thread's own come back before the
// secrets are looked at, which only the agent may see.
Result<UniqueFd> ShownFiles::open_inside(const Inside& inside, const std::string& asked, int flags) const {
    const auto acting = act_as_owner();
    if (!acting) return std::unexpected(refused());

    std::string path = asked;
    if (!inside.own_file.empty() && asked == inside.own_file) {
        // The file beside the folder, at its own place: a link there is
        // followed only into the folder.
        const fs::path own(asked);
        auto dir = platform::open_folder_without_magic_links(own.parent_path().string());
        if (!dir) return dir;
        UniqueFd fd(::openat(dir->get(), own.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (fd) return fd;
        if (errno != ELOOP) return std::unexpected(Error::from_errno(errno));
        const auto target = platform::link_target(dir->get(), own.filename().string());
        if (!target) return std::unexpected(refused());
        path = absolute_text(own.parent_path() / *target);
    }
    auto folder = open_folder(inside.folder);
    if (!folder) return folder;
    platform::BeneathHow how{.flags = flags, .folder_names = {inside.folder}};
    if (auto real = platform::descriptor_path(folder->get()); real && *real != inside.folder) {
        how.folder_names.push_back(*real);
    }
    // Beneath the folder by either of its names.
    for (const std::string& name : how.folder_names) {
        const fs::path relative = fs::path(path).lexically_relative(name);
        if (relative.empty() || *relative.begin() == "..") continue;
        return platform::open_beneath(folder->get(), relative.string(), how);
    }
    return std::unexpected(refused());
}

Status ShownFiles::refused_by_kind(const struct stat& info, Names names) const {
    if (names == Names::One && info.st_nlink > 1) return std::unexpected(refused_because(kSecondName));
    if (secrets_ && secrets_->taken().holds(info)) return std::unexpected(refused_because(kNotShown));
    return {};
}

Result<UniqueFd> ShownFiles::open(const fs::path& path, Names names) const {
    if (!inside_) {
        auto fd = open_regular_file(path);
        if (!fd) return fd;
        struct stat info {};
        if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
        if (refuses(fd->get(), info, path)) return std::unexpected(refused_because(kNotShown));
        return fd;
    }
    auto opened = open_inside(*inside_, absolute_text(path), kReadFlags);
    if (!opened) return opened;
    auto fd = regular_file_only(std::move(*opened));
    if (!fd) return fd;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (auto kind = refused_by_kind(info, names); !kind) return std::unexpected(kind.error());
    return fd;
}

Result<UniqueFd> ShownFiles::open_listing(const fs::path& path) const {
    constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY;
    if (inside_) return open_inside(*inside_, absolute_text(path), kListFlags);
    const auto acting = act_as_owner();
    if (!acting) return std::unexpected(refused());
    UniqueFd fd(::open(path.c_str(), kListFlags | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return fd;
}

std::string shown_error_words(const Error& error) {
    if (error.message == kSecondName || error.message == kNotShown) return error.message;
    return error_words(error);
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
    const auto fd = open(path, Names::Any);
    if (!fd) return std::nullopt;
    return pick_json_members(fd->get(), max_bytes, paths, options);
}

Result<std::string> ShownFiles::read_range(const fs::path& path, std::uint64_t offset, std::uint64_t length) const {
    const auto fd = open(path, Names::Any);
    if (!fd) return std::unexpected(fd.error());
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    return read_at(fd->get(), offset, static_cast<std::size_t>(std::min(length, size > offset ? size - offset : 0)));
}

Status ShownFiles::replace(const fs::path& path, std::string_view bytes) const {
    if (!inside_) return std::unexpected(Error::from_errno(EINVAL));
    const fs::path asked(absolute_text(path));
    // The folder the file stands in, as a reader would open it; the name is then made in it.
    auto dir = open_inside(*inside_, asked.parent_path().string(), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    const auto acting = act_as_owner();
    if (!acting) return std::unexpected(refused());
    const std::string name = asked.filename().string();
    const std::string temp = generated_file_name(".", name, fmt::format(".{}.tmp", ::getpid()), file_name_limit(dir->get()));
    return replace_file_via_temp_at(dir->get(), name, temp, bytes, {.mode = 0666, .sync = platform::full_sync});
}

}  // namespace telvoro
