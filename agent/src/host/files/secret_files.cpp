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

// The files directly in the folder; the folder is the one configured, so a
// link to it is followed.
Search search_secret_folder(const std::string& folder, const struct stat& wanted) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Search::NotThere : Search::Unsure;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return Search::Unsure;
    }
    Search result = Search::NotThere;
    for (int entries = 0;; ++entries) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) result = Search::Unsure;  // the listing broke off
            break;
        }
        if (entries >= kMaxEntries) {
            result = Search::Unsure;
            break;
        }
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISREG(info.st_mode) && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino) {
            result = Search::Found;
            break;
        }
    }
    ::closedir(listing);
    return result;
}

}  // namespace

std::optional<FileAnswer> refuse_secret_file(const FileSandbox& sandbox, const struct stat& opened) {
    // A file with one name has only the name admission let through.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink <= 1 || sandbox.secret_folders.empty()) return std::nullopt;
    const bool secret = look_with_process_rights([&] {
        for (const std::string& folder : sandbox.secret_folders) {
            if (search_secret_folder(folder, opened) != Search::NotThere) return true;
        }
        return false;
    });
    if (!secret) return std::nullopt;
    return bad_path_answer("not_served");
}

}  // namespace telvoro
