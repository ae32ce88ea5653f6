#pragma once
// The agent's secrets under another name. A hard link to the device's key
// planted in a served folder is the key itself; admission only sees a path,
// so what a file operation has opened is judged by its device and inode.

#include <sys/stat.h>

#include <optional>

#include "host/files/file_answer.h"
#include "host/files/path_admission.h"

namespace telvoro {

// 400 "bad_path" "not_served", as for the folder itself, when the open file
// (`opened`, from fstat of its descriptor) is one of the files directly in
// the sandbox's secret folders. Only a regular file with more than one name is
// looked up. A folder that is there but cannot be searched refuses every such
// file; a missing one has nothing to hide.
std::optional<FileAnswer> refuse_secret_file(const FileSandbox& sandbox, const struct stat& opened);

}  // namespace telvoro
