#include "host/files/file_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/text.h"

namespace telvoro {

namespace {

std::int64_t mtime_millis(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

Json entry_json(const struct stat& own, const struct stat& shown, std::string_view path) {
    const bool dir = S_ISDIR(shown.st_mode);
    const std::string_view name = last_component(path, true);
    return Json{
        {"attrs", ""},
        {"dir", dir},
        {"link", S_ISLNK(own.st_mode)},
        {"mode", shown.st_mode & 07777},
        {"mtime", mtime_millis(shown)},
        {"name", utf8_lossy(name.empty() ? path : name)},
        {"path", utf8_lossy(path)},
        {"size", dir ? 0 : static_cast<std::uint64_t>(std::max<off_t>(shown.st_size, 0))},
    };
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<Json> describe_entry_at(int dir_fd, const std::string& name, const std::string& path) {
    struct stat own {};
    if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    struct stat shown = own;
    if (S_ISLNK(own.st_mode)) {
        struct stat target {};
        if (::fstatat(dir_fd, name.c_str(), &target, 0) == 0) shown = target;
    }
    return entry_json(own, shown, path);
}

Result<Json> describe_entry(const std::string& path) { return describe_entry_at(AT_FDCWD, path, path); }

void sort_entries(std::vector<Json>& entries) {
    struct Keyed {
        bool not_dir;
        std::string name;
        Json entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (Json& entry : entries) {
        keyed.push_back({!entry.value("dir", false), lower_case_text(entry.value("name", "")), std::move(entry)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        return a.name < b.name;
    });
    entries.clear();
    for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
}

Result<std::vector<Json>> list_dir_entries(UniqueFd folder, std::string_view folder_text) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
    if (!dir) return std::unexpected(Error::from_errno(errno));
    folder.release();  // the DIR owns it now
    std::vector<Json> entries;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        auto entry = describe_entry_at(::dirfd(dir.get()), name, join_path(folder_text, name, true));
        if (entry) entries.push_back(std::move(*entry));
    }
    sort_entries(entries);
    return entries;
}

Result<std::vector<Json>> list_dir_entries(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return list_dir_entries(std::move(fd), folder);
}

Result<std::string> sha256_of_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: no digest");
    std::vector<unsigned char> buffer(kFileReadStep);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (got == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return hex_lower(digest);
}

Result<std::string> sha256_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return sha256_of_fd(fd.get());
}

}  // namespace telvoro
