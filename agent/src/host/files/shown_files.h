#pragma once
// Files the agent reads from folders anyone on the device may write (the AI
// tools' own, v1 projects) and then shows a caller. A tool run by the user can
// put a link there to the device's key; such a file is judged as the file
// routes judge it: no secret under any name, and nothing of the folders
// never served reached through a link. A reader bound to the folder it reads
// (within) acts as the home's owner and opens its files beneath the folder's
// descriptor, the kernel resolving the rest: no link out of the folder, no
// "..", no /proc link into another process or mount namespace, so nothing
// needs judging by its name once open. A refused file reads as unreadable.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_pick.h"
#include "host/files/path_admission.h"

namespace telvoro {

class RunAsOwner;

class ShownFiles {
public:
    // Judges nothing: for a host that keeps no secret.
    ShownFiles() = default;
    // The paths the description never serves and its secrets.
    explicit ShownFiles(const FileHostDescription& description);

    // Readers bound by within() act with the file-system rights of the owner
    // of `home` (when the agent runs as root), as the file routes do.
    void act_as_owner_of(const std::filesystem::path& home);

    // The same judge for a reader of `folder`: a file is opened beneath the
    // folder, a link followed only while it stays inside (the folder may
    // itself be a link, and is then where it leads, unless that is in /proc).
    // `own_file`, when given, is one file beside the folder, opened in the
    // folder's parent and never through a link of its own. A path that is
    // neither beneath `folder` nor `own_file` is refused.
    ShownFiles within(const std::filesystem::path& folder, const std::filesystem::path& own_file = {}) const;

    // Whether a file with more than one name is shown. A text shown as it
    // stands refuses one: a hard link planted in the folder is no file of it.
    // A document parsed for a few members reads one (a backup made with hard
    // links hides nothing).
    enum class Names { One, Any };

    // The file opened as base/files' one reader opens it (never waits, only a
    // regular file), then judged. A refused file fails with EACCES, as one the
    // agent may not read; a missing one with ENOENT.
    Result<UniqueFd> open(const std::filesystem::path& path, Names names = Names::One) const;
    // The whole file as a text, at most `max_bytes` (EFBIG when larger).
    Result<std::string> read(const std::filesystem::path& path, std::size_t max_bytes) const;
    // At most `length` bytes of a document from `offset`; fewer when the file is shorter.
    Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t length) const;

    // A folder beneath a bound reader's folder (or that folder itself), opened
    // to be listed as the home's owner: one the owner may not list fails with
    // EACCES, one reached through a link out of the folder with EXDEV. An
    // unbound reader opens `path` as it stands, still as the owner.
    Result<UniqueFd> open_listing(const std::filesystem::path& path) const;

    // The home owner's file-system rights on this thread while the guard
    // lives; the agent's own when no owner was named. For a walk that looks
    // at a listed folder's entries as the owner would.
    Result<RunAsOwner> act_as_owner() const;

    // Replaces the file at `path` (beneath a bound reader's folder) with
    // `bytes` through a temporary file beside it, as the home's owner: made
    // there with the owner's rights, never through a link out of the folder.
    Status replace(const std::filesystem::path& path, std::string_view bytes) const;

    // The members at `paths` of the file, a JSON document of at most
    // `max_bytes`, read in steps (base/json_pick); none when it cannot be
    // read, is refused, is too large or is no JSON object.
    std::optional<nlohmann::json> read_json_members(const std::filesystem::path& path, std::size_t max_bytes,
                                                    const std::vector<JsonPath>& paths,
                                                    JsonPickOptions options = {}) const;

    // True when the open file `fd` (fstat `info`), asked for as `asked`, may
    // not be shown: it lies in a folder never served that `asked` is not in,
    // or, when a link led to it or it has more than one name, it is a secret.
    bool refuses(int fd, const struct stat& info, const std::filesystem::path& asked) const;

private:
    struct NotServed {
        std::string given;      // absolute, as the host names it
        std::string canonical;  // links resolved
    };
    struct Secrets;
    struct Owner;
    // A bound reader's folder and own file, absolute as given.
    struct Inside {
        std::string folder;
        std::string own_file;
    };

    Result<UniqueFd> open_inside(const Inside& inside, const std::string& asked, int flags) const;
    Result<UniqueFd> open_folder(const std::string& folder) const;
    Status refused_by_kind(const struct stat& info, Names names) const;

    std::vector<NotServed> not_served_;
    std::optional<Inside> inside_;
    std::shared_ptr<Owner> owner_;
    // Looked at once, when the first file needs it, and shared by copies.
    std::shared_ptr<Secrets> secrets_;
};

// Why `error`, from a ShownFiles reader, refused a file, in words that name
// the cause (a second name, a file the agent does not show); the system's
// words for any other error.
std::string shown_error_words(const Error& error);

}  // namespace telvoro
