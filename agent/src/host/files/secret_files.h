#pragma once
// The agent's secrets under another name. A hard link to the device's key
// planted in a served folder is the key itself; admission only sees a path,
// so what a file operation has opened is judged by its device and inode.

#include <sys/stat.h>

#include <optional>

#include "host/files/file_answer.h"
#include "host/files/path_admission.h"

namespace telvoro {

// The answer for the open file (`opened`, from fstat of its descriptor) when
// it is one of the sandbox's secrets (a file directly in one of its secret
// folders, or one of its secret files): the refusal its own path gets from
// admission, 400 "bad_path" with the reason word ("not_served" should its own
// path be admitted). Only a regular file with more than one name is looked
// up. A secret folder that is there but cannot be searched, or a secret file
// that cannot be looked at for any other reason than being missing or out of
// this process's reach, refuses every such file with "not_served".
std::optional<FileAnswer> refuse_secret_file(const FileSandbox& sandbox, const struct stat& opened);

}  // namespace telvoro
