#pragma once
// Removing the earlier agent's own SSH key: its "UserCert.*" files and the
// authorized_keys lines that admit it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace telvoro {

// What identifies a key in an authorized_keys line: its type and its blob.
struct AuthorizedKey {
    std::string type;
    std::string blob;
    bool operator==(const AuthorizedKey&) const = default;
};

// The first token beginning with "ssh-", "ecdsa-" or "sk-" and the token after
// it; the options in front and the comment behind do not matter. Nothing when
// no token matches or the match is the last token.
std::optional<AuthorizedKey> parse_authorized_keys_line(std::string_view line);

struct CleanedKeysFile {
    std::string file;  // as given on the command line
    std::uint64_t lines = 0;
};

struct SshKeyCleanup {
    std::vector<CleanedKeysFile> authorized_keys_cleaned;
    bool public_key_unknown = false;
    std::vector<std::string> refused_links;
    std::vector<std::string> removed_files;
};

// Keys in ascending order, as printed.
Json to_json(const SshKeyCleanup& cleanup);

// Drops the key of "UserCert.pub" in `key_dir` from each authorized_keys file
// (a link, a file in a linked folder or anything but a regular file is left
// alone and listed as refused; a missing file is skipped), then deletes the
// "UserCert.*" files. A rewritten file keeps its owner, group and mode and is
// replaced whole. The error text is the failure's kind in words; what was
// changed before it stays changed.
Result<SshKeyCleanup> delete_self_ssh_key(const std::filesystem::path& key_dir,
                                          const std::vector<std::string>& authorized_keys_files);

}  // namespace telvoro
