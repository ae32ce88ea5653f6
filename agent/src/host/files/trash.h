#pragma once
// Deletes move into a trash folder in the account's home instead of removing.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"

namespace telvoro {

inline constexpr std::string_view kTrashFolderName = ".telvoro-trash";

// POST "delete" of an admitted path: moved (a symbolic link as a link) into
// <home>/.telvoro-trash under "<seconds>-<n>-<name>"; answers
// {"ok":true,"trash": the new path}.
FileAnswer delete_admitted(const FileSandbox& sandbox, const std::string& home, const std::string& path,
                           const Clock& clock);

}  // namespace telvoro
