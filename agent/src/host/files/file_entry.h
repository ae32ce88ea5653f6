#pragma once
// How the file API describes a path, lists a folder and hashes a file.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/files/beneath.h"

namespace telvoro {

// Files are read this much at a time, so memory stays flat for any size.
inline constexpr std::size_t kFileReadStep = 262144;

// {"attrs","dir","link","mode","mtime","name","path","size"} of a path. A
// symbolic link is described by what it points to when that can be read,
// else by its own metadata; "link" is true either way.
Result<Json> describe_entry(const std::string& path);
// The same for the entry `name` of an open folder; `path` is the entry's
// full text, written as "path", its last component as "name".
Result<Json> describe_entry_at(int dir_fd, const std::string& name, const std::string& path);

// The answer of "list" as compact JSON text, {"entries":[...],"path":...},
// the same bytes as the tree of describe_entry values would give. Entries come
// folders first, then by lower-cased name byte by byte, in a stable order; an
// entry that cannot be described (one that vanished while the folder was read)
// is left out. Only each entry's facts and name are held until the sort, and
// the text is sized before it is written, so memory stays near the answer's size.
Result<std::string> list_dir_json(UniqueFd folder, std::string_view folder_text);

// 64 lower-case hex digits, or the read error.
Result<std::string> sha256_file(const std::string& path);
Result<std::string> sha256_of_fd(int fd);

}  // namespace telvoro
