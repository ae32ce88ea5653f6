#pragma once
// What the router of the agent's host needs from the file API: the host's
// description, the paths it never serves, and one call per file request
// (after the router has admitted the caller, answered "hello" and checked
// the caller's file access). Blocking; the router runs it on its pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "core/layout.h"
#include "host/files/file_answer.h"
#include "host/files/file_api.h"
#include "host/files/path_admission.h"
#include "host/files/run_as.h"
#include "host/files/transfers.h"

namespace telvoro {

struct FileRouteRequest {
    std::string method;                // as received; compared upper-cased
    std::string path;                  // "/files/v1/<operation>", not decoded
    QueryMap query;                    // decoded
    std::optional<std::string> range;  // the "range" header
    std::string body;                  // raw bytes
};

// A JSON answer, a download whose head and bytes the router sends, or an
// operation the router runs in steps (see start_file_operation).
using FileRouteResult = std::variant<FileAnswer, DownloadState, FileSteps, ListingSteps>;

// The path after "/files/v1/" with trailing "/" removed; "" for "/files/v1".
std::string file_route_operation(std::string_view path);

// GET "content" a download, PUT "content" an upload part, every other
// request (delete included, into the file API's own trash) an operation of
// run_file_operation.
FileRouteResult serve_file_route(const FileHostDescription& description, const FileAccount& account,
                                 const FileRouteRequest& request);

struct RouterNotServed {
    std::vector<std::string> paths;
    // The identity folder and its key folder, whose files are refused under
    // any other name too (FileHostDescription::secret_folders).
    std::vector<std::string> secret_folders;
    // The properties file, refused under any other name too.
    std::vector<std::string> secret_files;
};

// The paths the router never serves: the home's data folders, the state
// folder, the running program's folder, and, with an install layout, its
// identity (with the device's private key), client, shared and virtual-IP
// folders and the folder of the properties file. Each is made absolute.
RouterNotServed router_not_served_paths(const std::filesystem::path& home, const std::filesystem::path& state_dir,
                                        const InstallLayout* layout, const std::optional<std::string>& executable);

// The home folder as the one root, slash style, this system's name. The
// secret files are the install's and those `more_secret_files` names (the
// host context's, see HostContext::secret_files).
FileHostDescription describe_router_file_host(
    RouterNotServed not_served,
    std::function<std::vector<std::filesystem::path>()> more_secret_files = {});

}  // namespace telvoro
