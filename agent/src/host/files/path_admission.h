#pragma once
// Which paths the file API may touch: the served roots of one request, the
// paths never served, and the admission of a caller's path text to one
// canonical path inside them.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro {

// Paths of files that hold a key, a credential or a secret; may read the disk.
using SecretFileList = std::function<std::vector<std::string>()>;

// What a host serves through its file API.
struct FileHostDescription {
    std::vector<std::string> not_served;                     // never served, nor anything below
    std::function<std::vector<std::string>()> further_roots;  // served besides the home folder
    bool slash_style = true;                                  // false: drive-letter paths
    std::string os_name;                                      // reported by the hello answer
    // Folders whose own files are secrets (the identity and its key folder):
    // not served, and a file directly in one is refused under another name too.
    std::vector<std::string> secret_folders;
    // Further files that hold a key, a credential or a secret, refused under
    // another name too. Asked only when a file with more than one name is
    // judged, so a request for any other file pays nothing for it.
    SecretFileList secret_files;
};

struct SandboxRoot {
    std::string path;
    std::string label;
};

// The canonical text of a path through the file system, or none when it
// cannot be resolved.
using PathResolver = std::function<std::optional<std::string>(const std::string&)>;

// realpath(3): symbolic links followed, the path must exist.
std::optional<std::string> resolve_real_path(const std::string& path);

struct FileSandbox {
    std::vector<std::string> roots;       // canonicalised when built
    std::vector<std::string> not_served;  // canonicalised when built
    bool slash_style = true;
    PathResolver resolve = resolve_real_path;
    std::vector<std::string> secret_folders;  // as given; see FileHostDescription
    SecretFileList secret_files;              // as given; see FileHostDescription
};

// The served roots in order: the home folder labelled "Home", then the
// further roots labelled with their text. A root that is not an absolute,
// existing folder (a missing HOME falls back to ".") is dropped with one
// warning, so the working folder is never served by accident.
std::vector<SandboxRoot> list_sandbox_roots(const FileHostDescription& description, const std::string& home);

// The sandbox of one request; built afresh every time, nothing is cached.
FileSandbox build_file_sandbox(const FileHostDescription& description, const std::string& home);

FileSandbox new_file_sandbox(const std::vector<std::string>& roots, const std::vector<std::string>& not_served,
                             bool slash_style, PathResolver resolve = resolve_real_path);

// A reason word ("empty", "outside_roots", ...) when the path is refused.
using PathAdmission = std::expected<std::string, std::string_view>;

// The canonical path text the caller's text stands for, inside the roots and
// outside the paths never served. Callers act on this text, never on theirs.
// In slash style a name over 255 bytes, or a path the system cannot take
// (PATH_MAX counts the closing NUL), is refused "too_long", given or resolved.
PathAdmission admit_path(const FileSandbox& sandbox, std::string_view text);

// The caller's text checked and normalised without touching the file system
// ("//a//b/" gives "/a/b"; "c:/x" gives "C:\x"), lengths included.
PathAdmission normalise_path(std::string_view text, bool slash_style);

// True when the path is the root or lies below it, whole components compared
// (drive style ignores case).
bool path_within(std::string_view path, std::string_view root, bool slash_style);

bool is_sandbox_root(const FileSandbox& sandbox, std::string_view path);

// True when an admitted path is, holds or lies inside a path never served.
// Admission already refuses the last; an operation that changes the disk
// (rename, delete, chmod, mkdir, upload, commit) refuses all three, so a folder
// holding the identity or the state cannot be moved to where it is served.
bool touches_not_served(const FileSandbox& sandbox, std::string_view admitted);

// A resolved path as text: lossy UTF-8, a verbatim "\\?\" prefix removed from
// a drive path; none for any other "\\" path.
std::optional<std::string> canonical_text(std::string_view canonical);

// Components of a path text, empty ones dropped.
std::vector<std::string_view> path_components(std::string_view path, bool slash_style);

// The last component of a path text; empty for a root.
std::string_view last_component(std::string_view path, bool slash_style);

// The path joined with one more component, with one separator between.
std::string join_path(std::string_view path, std::string_view name, bool slash_style);

// Lower case by the full Unicode tables where the system has them (ASCII otherwise).
std::string lower_case_text(std::string_view utf8);

}  // namespace telvoro
