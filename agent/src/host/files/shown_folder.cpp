#include "host/files/shown_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/kept_first.h"
#include "base/stop_flag.h"
#include "host/files/run_as.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A pass looks at the stop this often.
constexpr std::size_t kStopEvery = 256;

}  // namespace

ShownFolder::ShownFolder() = default;
ShownFolder::~ShownFolder() = default;
ShownFolder::ShownFolder(ShownFolder&&) noexcept = default;
ShownFolder& ShownFolder::operator=(ShownFolder&&) noexcept = default;

Result<ShownFolder> ShownFolder::open(const ShownFiles& reader, const fs::path& folder) {
    auto fd = reader.open_listing(folder);
    if (!fd) return std::unexpected(fd.error());
    ShownFolder out;
    out.reader_ = reader;
    out.fd_ = std::move(*fd);
    return out;
}

std::optional<ShownFolder::Entry> ShownFolder::next() {
    // The descriptor was opened with the owner's rights; reading it needs no more.
    if (!fd_) return std::nullopt;
    const auto entry = entries_.next(fd_.get());
    if (!entry) return std::nullopt;
    return Entry{std::string(entry->name), entry->type};
}

bool ShownFolder::rewind() {
    if (!fd_ || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
    entries_.reset();
    return true;
}

std::optional<struct stat> ShownFolder::status(const std::string& name, bool follow) const {
    if (!fd_ || name.empty() || name.front() == '/') return std::nullopt;
    const auto acting = reader_.act_as_owner();
    if (!acting) return std::nullopt;
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

bool ShownFolder::is_folder(const Entry& entry, bool follow) const {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && (entry.type != DT_LNK || !follow)) return false;
    const auto info = status(entry.name, follow);
    return info && S_ISDIR(info->st_mode);
}

OrderedNames::OrderedNames(ShownFolder folder, Less less, Wanted wanted, std::size_t window, std::stop_token stop)
    : folder_(std::move(folder)),
      less_(std::move(less)),
      wanted_(std::move(wanted)),
      window_(std::max<std::size_t>(window, 1)),
      stop_(std::move(stop)) {}

std::optional<std::string> OrderedNames::next() {
    if (given_ >= batch_.size()) {
        if (last_window_ || !fill()) return std::nullopt;
    }
    return std::move(batch_[given_++]);
}

// One pass: the `window_` least names after the last one given.
bool OrderedNames::fill() {
    batch_.clear();
    given_ = 0;
    if (!first_pass_ && !folder_.rewind()) {
        cut_short_ = true;
        return false;
    }
    first_pass_ = false;
    const auto before = [this](const std::string& a, const std::string& b) { return less_(a, b); };
    KeptFirst<std::string, decltype(before)> window(window_, before);
    std::size_t seen = 0;
    while (auto entry = folder_.next()) {
        if (++seen % kStopEvery == 0 && work_ended(stop_)) {
            cut_short_ = true;
            return false;
        }
        if (!wanted_(entry->name)) continue;
        if (last_ && !less_(*last_, entry->name)) continue;
        window.offer(std::move(entry->name));
    }
    if (work_ended(stop_)) {
        cut_short_ = true;
        return false;
    }
    batch_ = window.take();
    last_window_ = batch_.size() < window_;
    if (!batch_.empty()) last_ = batch_.back();
    return !batch_.empty();
}

}  // namespace telvoro
