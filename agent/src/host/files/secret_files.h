#pragma once
// The agent's secrets under another name. A hard link to the device's key
// planted in a served folder is the key itself; admission only sees a path,
// so what a file operation has opened is judged by its device and inode.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// Every secret at one moment, for a reader that judges many files: the device
// and inode of each file directly in a secret folder and of each secret file.
// `unsure` when one could not be looked at (as refuse_secret_file refuses
// everything then): a file judged against it is then taken for a secret.
struct SecretSnapshot {
    std::vector<std::pair<dev_t, ino_t>> files;
    bool unsure = false;

    bool holds(const struct stat& info) const;
};
SecretSnapshot take_secret_snapshot(const std::vector<std::string>& secret_folders, const SecretFileList& secret_files);

}  // namespace telvoro
