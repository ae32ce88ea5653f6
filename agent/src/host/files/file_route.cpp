#include "host/files/file_route.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "host/files/file_api.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesPrefix = "/files/v1";

// A non-empty body read as JSON; null when there is none or it is not JSON.
Json body_json(std::string_view body) {
    if (body.empty()) return Json();
    auto parsed = parse_json(body);
    return parsed ? std::move(*parsed) : Json();
}

// True when `text` is absolute with no empty, "." or ".." component and no
// trailing slash: then it is its own absolute, normal form.
bool plainly_normal(std::string_view text) {
    if (!text.starts_with('/')) return false;
    if (text.size() == 1) return true;
    text.remove_prefix(1);
    while (true) {
        const std::size_t end = std::min(text.find('/'), text.size());
        const std::string_view part = text.substr(0, end);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == text.size()) return true;
        text.remove_prefix(end + 1);
    }
}

// Runs for every file request: the usual, already normal path skips the
// lexical rework, which costs more than the rest of a small request.
std::string absolute_text(const fs::path& path) {
    if (plainly_normal(path.native())) return path.native();
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

// The properties file's folder, unless that folder holds the home itself
// (a properties file kept directly in the home): then only the file.
fs::path properties_not_served(const fs::path& properties, const fs::path& home) {
    const fs::path folder = properties.parent_path();
    return path_within(absolute_text(home), absolute_text(folder), true) ? properties : folder;
}

}  // namespace

std::string file_route_operation(std::string_view path) {
    if (!path.starts_with(kFilesPrefix)) return {};
    path.remove_prefix(kFilesPrefix.size());
    if (!path.starts_with('/')) return {};
    path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return std::string(path);
}

FileRouteResult serve_file_route(const FileHostDescription& description, const FileAccount& account,
                                 const FileRouteRequest& request) {
    const std::string method = to_upper_ascii(request.method);
    const std::string operation = file_route_operation(request.path);
    if (operation == "content" && method == "GET") {
        auto opened = open_download(description, account, request.query, request.range);
        if (opened) return std::move(*opened);
        return std::move(opened.error());
    }
    if (operation == "content" && method == "PUT") {
        return upload_file_part(description, account, request.query, request.body);
    }
    FileStart started =
        start_file_operation(FileJob{description, account, method, operation, request.query, body_json(request.body)});
    if (auto* steps = std::get_if<FileSteps>(&started)) return std::move(*steps);
    if (auto* listing = std::get_if<ListingSteps>(&started)) return std::move(*listing);
    return std::get<FileAnswer>(std::move(started));
}

RouterNotServed router_not_served_paths(const fs::path& home, const fs::path& state_dir, const InstallLayout* layout,
                                        const std::optional<std::string>& executable) {
    RouterNotServed not_served;
    const auto add = [&not_served](const fs::path& path) {
        if (!path.empty()) not_served.paths.push_back(absolute_text(path));
    };
    for (const char* name : {".telvorodata", "zurazizavuziv", ".pelworthaidata", "zaduredazerozero"}) add(home / name);
    add(state_dir);
    if (executable && !executable->empty()) add(fs::path(*executable).parent_path());
    if (layout != nullptr) {
        for (const fs::path* folder :
             {&layout->identity_dir, &layout->client_dir, &layout->shared_dir, &layout->virtualip_dir}) {
            add(*folder);
        }
        if (!layout->properties_file.empty()) {
            add(properties_not_served(layout->properties_file, home));
            not_served.secret_files = {absolute_text(layout->properties_file)};
        }
        if (!layout->identity_dir.empty()) {
            not_served.secret_folders = {absolute_text(layout->identity_dir),
                                         absolute_text(layout->identity_dir / "cloudcerts")};
        }
    }
    return not_served;
}

FileHostDescription describe_router_file_host(RouterNotServed not_served,
                                              std::function<std::vector<fs::path>()> more_secret_files) {
    FileHostDescription description;
    description.not_served = std::move(not_served.paths);
    description.secret_folders = std::move(not_served.secret_folders);
    if (!not_served.secret_files.empty() || more_secret_files) {
        description.secret_files = [files = std::move(not_served.secret_files), more = std::move(more_secret_files)] {
            std::vector<std::string> all = files;
            if (more) {
                for (const fs::path& path : more()) {
                    if (!path.empty()) all.push_back(absolute_text(path));
                }
            }
            return all;
        };
    }
    description.further_roots = [] { return std::vector<std::string>{}; };
    description.slash_style = true;
    description.os_name = std::string(platform::system_name());
    return description;
}

}  // namespace telvoro
