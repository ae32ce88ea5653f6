#pragma once
// The account a file operation acts for, and acting with its rights.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/files/file_answer.h"
#include "host/files/path_admission.h"
#include "platform/home_owner.h"
#include "platform/run_as_owner.h"

namespace telvoro {

struct FileAccount {
    std::string name;         // shown in log lines
    std::string security_id;  // only drive-style hosts have one
    std::string home;         // the first served root and the place of the trash
};

// The account of the router's file routes: USER ("user" when unset) and the
// host's home folder.
FileAccount router_file_account(const std::string& home);

// run_file_operation for the account: its home folder is the first root and
// holds the trash.
FileAnswer run_account_file_operation(const FileHostDescription& description, const FileAccount& account,
                                      const std::string& method, const std::string& operation,
                                      const QueryMap& query, const Json& body);

// The same, then for a "POST" one log line naming the caller, the account,
// the operation and its paths by short hashes only, and the answer's status.
FileAnswer run_sandboxed_file_task(const FileHostDescription& description, const FileAccount& account,
                                   const std::string& method, const std::string& operation,
                                   const QueryMap& query, const Json& body,
                                   const std::optional<std::string>& caller_user_id);

// "path#…", "from#…", "to#…" in that order for the parameters given: the key
// and the first 6 bytes of the value's SHA-256 in hex.
std::vector<std::string> param_log_tokens(const Json& body, const QueryMap& query);

// Runs `look` with the process's own file-system rights, inside a RunAsOwner
// too, and then puts the thread's identity back: only for looking into the
// agent's own folders, never for making or changing anything.
bool look_with_process_rights(const std::function<bool()>& look);

// 500 "io" for a file operation that could not take the owner's identity.
FileAnswer run_as_refusal(const Error& error);

// Makes `folder` below the owner's home, each missing level the owner's: in a
// folder the owner may write, as the owner; in one of root's that nobody else
// may change (the install's folders in the home), by root through that
// folder's descriptor and handed to the owner, as nothing can be swapped in
// there meanwhile. No level may be a link. `exclusive`: the last level must
// not exist yet (EEXIST), for a folder that is claimed by making it. Without
// an owner, the folders are made with the process's own rights.
Status make_owner_folders(const std::optional<HomeOwner>& owner, const std::filesystem::path& folder,
                          bool exclusive = false);

}  // namespace telvoro
