/*
 * Deletes by renaming the item into a per-home trash folder, so nothing is copied or erased here.
 * The checks run first, so a refused request never creates the trash folder. After them the folder
 * is made or reused, and numbered names are tried until one is free. Source and trash are both
 * addressed through open directory descriptors, and failures of the system calls come back as 500
 * "io".
 */
#include "host/files/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "host/files/beneath.h"

namespace telvoro {

namespace {

FileAnswer io_failure(std::string_view what, int err) {
    return file_api_error(500, "io", fmt::format("{}: {}", what, io_error_words(err)));
}

// The look-ups and the move go through the descriptor; the text only builds the path given in the
// answer.
struct TrashFolder {
    UniqueFd fd;
    std::string text;
};

// <home>/.telvoro-trash, made when missing; opened without following a link,
// so a link planted in its place cannot carry deleted files elsewhere.
std::expected<TrashFolder, FileAnswer> open_trash(const FileSandbox& sandbox, const std::string& home) {
    // If either resolving or canonicalizing fails, the home path is used as given.
    const std::string canonical_home =
        sandbox.resolve(home).and_then([](const std::string& text) { return canonical_text(text); }).value_or(home);
    const std::string text = join_path(canonical_home, kTrashFolderName, true);
    auto anchored = anchor_beneath(sandbox, text);
    if (!anchored) return std::unexpected(io_failure("trash", anchored.error().sys_errno));
    // EEXIST counts as success, so an earlier trash folder is reused; whether the entry really is
    // a directory is settled by O_DIRECTORY in the open below.
    if (::mkdirat(anchored->dir.get(), anchored->name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(io_failure("trash", errno));
    }
    auto fd = open_at(*anchored, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(io_failure("trash", fd.error().sys_errno));
    return TrashFolder{std::move(*fd), text};
}

// Returns 0 or the errno, so the caller can tell a taken name (EEXIST), worth another try, from a
// real failure.
int move_without_replacing(const AnchoredPath& from, int folder, const std::string& name) {
    if (::renameat2(from.dir.get(), from.name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return errno;
    // A file system without the no-replace rename: the candidate was checked free.
    return ::renameat(from.dir.get(), from.name.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

FileAnswer delete_admitted(const FileSandbox& sandbox, const std::string& home, const std::string& path,
                           const Clock& clock) {
    if (is_sandbox_root(sandbox, path)) return file_api_error(400, "bad_path", "a root cannot be deleted");
    if (auto refused = refuse_not_served(sandbox, path)) return *refused;
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored || !stat_at(*anchored, false)) return file_api_error(404, "not_found", "path");
    if (!sandbox.slash_style) return file_api_error(500, "io", "move to the Recycle Bin: unsupported");

    auto trash = open_trash(sandbox, home);
    if (!trash) return trash.error();
    // Only the trash name is made valid UTF-8; the move still uses the source's own name.
    std::string name = utf8_lossy(last_component(path, true));
    if (name.empty()) name = "item";

    // Two deletes of "a.txt" at second 1700000000 give "1700000000-0-a.txt", then
    // "1700000000-1-a.txt".
    for (int n = 0; n < 100; ++n) {
        const std::int64_t seconds = std::max<std::int64_t>(clock.now_unix(), 0);
        // A long name is shortened so the entry fits the file system's name limit.
        const std::string candidate =
            generated_file_name(fmt::format("{}-{}-", seconds, n), name, "", file_name_limit(trash->fd.get()));
        struct stat taken {};
        if (::fstatat(trash->fd.get(), candidate.c_str(), &taken, 0) == 0) continue;
        const int err = move_without_replacing(*anchored, trash->fd.get(), candidate);
        if (err == EEXIST) continue;  // taken between the look and the move
        // This includes EXDEV: an item on another file system than the trash stays where it is.
        if (err != 0) return io_failure("move to the trash", err);
        return {200, Json{{"ok", true}, {"trash", join_path(trash->text, candidate, true)}}};
    }
    return file_api_error(500, "io", "no free trash name");
}

}  // namespace telvoro
