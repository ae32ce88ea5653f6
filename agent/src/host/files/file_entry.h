#pragma once
// How the file API describes a path, lists a folder and hashes a file.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Folders first, then by lower-cased name byte by byte; a stable order.
void sort_entries(std::vector<Json>& entries);

// Every entry of the folder, sorted; an entry that cannot be described
// (one that vanished while the folder was read) is left out.
Result<std::vector<Json>> list_dir_entries(const std::string& folder);
Result<std::vector<Json>> list_dir_entries(UniqueFd folder, std::string_view folder_text);

// 64 lower-case hex digits, or the read error.
Result<std::string> sha256_file(const std::string& path);
Result<std::string> sha256_of_fd(int fd);

}  // namespace telvoro
