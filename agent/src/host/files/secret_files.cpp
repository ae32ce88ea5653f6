#include "host/files/secret_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host/files/run_as.h"

namespace telvoro {

namespace {

// The identity folder holds a handful of files; one with more is not the
// agent's, and is not searched through.
constexpr int kMaxEntries = 4096;

enum class Search { NotThere, Found, Unsure };

struct Look {
    Search result = Search::NotThere;
    std::string own_path;  // where the secret lies, when found
};

bool is_that_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files directly in the folder; the folder is the one configured, so a
// link to it is followed.
Look search_secret_folder(const std::string& folder, const struct stat& wanted) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Look{errno == ENOENT || errno == ENOTDIR ? Search::NotThere : Search::Unsure, {}};
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return Look{Search::Unsure, {}};
    }
    Look look;
    for (int entries = 0;; ++entries) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) look.result = Search::Unsure;  // the listing broke off
            break;
        }
        if (entries >= kMaxEntries) {
            look.result = Search::Unsure;
            break;
        }
        // A folder or a link is no secret file; only what may be one is looked at.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (is_that_file(info, wanted)) {
            look = {Search::Found, join_path(folder, entry->d_name, true)};
            break;
        }
    }
    ::closedir(listing);
    return look;
}

// One configured file; a link at its path is followed like the path itself.
// A file in a folder this process may not search (Device Lumo's belongs to
// its own service user) cannot have been given a second name by this
// process's user, so it refuses nothing.
Look search_secret_file(const std::string& path, const struct stat& wanted) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const bool absent = errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        return Look{absent ? Search::NotThere : Search::Unsure, {}};
    }
    return is_that_file(info, wanted) ? Look{Search::Found, path} : Look{};
}

Look search_secrets(const FileSandbox& sandbox, const struct stat& wanted) {
    for (const std::string& folder : sandbox.secret_folders) {
        if (Look look = search_secret_folder(folder, wanted); look.result != Search::NotThere) return look;
    }
    if (!sandbox.secret_files) return {};
    for (const std::string& path : sandbox.secret_files()) {
        if (Look look = search_secret_file(path, wanted); look.result != Search::NotThere) return look;
    }
    return {};
}

// Every regular file directly in the folder; false when the folder is there
// but could not be listed whole.
bool collect_secret_folder(const std::string& folder, std::vector<std::pair<dev_t, ino_t>>& out) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    bool whole = true;
    for (int entries = 0;; ++entries) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            whole = errno == 0;
            break;
        }
        if (entries >= kMaxEntries) {
            whole = false;
            break;
        }
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) out.emplace_back(info.st_dev, info.st_ino);
    }
    ::closedir(listing);
    return whole;
}

}  // namespace

bool SecretSnapshot::holds(const struct stat& info) const {
    if (unsure) return true;
    for (const auto& [dev, ino] : files) {
        if (info.st_dev == dev && info.st_ino == ino) return true;
    }
    return false;
}

SecretSnapshot take_secret_snapshot(const std::vector<std::string>& secret_folders, const SecretFileList& secret_files) {
    SecretSnapshot snapshot;
    look_with_process_rights([&] {
        for (const std::string& folder : secret_folders) {
            if (!collect_secret_folder(folder, snapshot.files)) snapshot.unsure = true;
        }
        if (!secret_files) return true;
        for (const std::string& path : secret_files()) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) {
                // As search_secret_file: what this process cannot reach, its user cannot have linked.
                if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) snapshot.unsure = true;
                continue;
            }
            if (S_ISREG(info.st_mode)) snapshot.files.emplace_back(info.st_dev, info.st_ino);
        }
        return true;
    });
    return snapshot;
}

std::optional<FileAnswer> refuse_secret_file(const FileSandbox& sandbox, const struct stat& opened) {
    // A file with one name has only the name admission let through.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink <= 1) return std::nullopt;
    if (sandbox.secret_folders.empty() && !sandbox.secret_files) return std::nullopt;
    Look look;
    look_with_process_rights([&] {
        look = search_secrets(sandbox, opened);
        return look.result != Search::NotThere;
    });
    if (look.result == Search::NotThere) return std::nullopt;
    if (look.result == Search::Found) {
        // Admitted with the caller's own rights, as a request naming it would be.
        if (PathAdmission own = admit_path(sandbox, look.own_path); !own) return bad_path_answer(own.error());
    }
    return bad_path_answer("not_served");
}

}  // namespace telvoro
