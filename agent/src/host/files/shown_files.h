#pragma once
// Files the agent reads from folders anyone on the device may write (the AI
// tools' own, v1 projects) and then shows a caller. A tool run by the user can
// put a link there to the device's key; such a file is judged as the file
// routes judge it: no secret under any name, and nothing of the folders
// never served reached through a link. A reader bound to the folder it reads
// (within) is shown only what lies inside that folder. A refused file reads
// as unreadable.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_pick.h"
#include "host/files/path_admission.h"

namespace telvoro {

class ShownFiles {
public:
    // Judges nothing: for a host that keeps no secret.
    ShownFiles() = default;
    // The paths the description never serves and its secrets.
    explicit ShownFiles(const FileHostDescription& description);

    // The same judge for a reader of `folder`: a file is shown only when the
    // opened file itself lies inside the folder (a link is followed only while
    // it stays inside; the folder may itself be a link, and is then where it
    // leads), has no other name, and is no file of /proc. `own_file`, when
    // given, is one file beside the folder that is shown at its own place too
    // (the place its folder leads to), never through a link of its own.
    ShownFiles within(const std::filesystem::path& folder, const std::filesystem::path& own_file = {}) const;

    // The file opened as base/files' one reader opens it (never waits, only a
    // regular file, links followed), then judged. A refused file fails with
    // EACCES, as one the agent may not read.
    Result<UniqueFd> open(const std::filesystem::path& path) const;
    // The whole file, at most `max_bytes` (EFBIG when larger).
    Result<std::string> read(const std::filesystem::path& path, std::size_t max_bytes) const;
    // At most `length` bytes from `offset`; fewer when the file is shorter.
    Result<std::string> read_range(const std::filesystem::path& path, std::uint64_t offset,
                                   std::uint64_t length) const;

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
    // Where a bound reader's files may lie: real paths, resolved when bound;
    // empty when the folder is not there (then nothing is shown).
    struct Inside {
        std::string folder;
        std::string own_file;
    };

    bool outside(int fd, const struct stat& info) const;

    std::vector<NotServed> not_served_;
    std::optional<Inside> inside_;
    // Looked at once, when the first file needs it, and shared by copies.
    std::shared_ptr<Secrets> secrets_;
};

}  // namespace telvoro
