/*
 * Lists an automation's runs and a run's files, and opens single files for reading. The listings
 * first act as the owner of the store folder and come back empty when that fails. A requested path
 * is first checked as text by run_file_components, then open_run_file walks it from the run folder
 * one descriptor at a time. Opening and reading are separate steps, so a caller can learn of a
 * refusal before any content is read; read_run_file does both in one call.
 */
#include "automation/runs/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "automation/model/store.h"
#include "automation/runs/run_record.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

ApiError no_such_file() { return ApiError{404, "AUTOMATION-NOT-FOUND", "no such file in this run"}; }

bool ends_with_html(std::string_view path) {
    const std::string lower = to_lower_ascii(path);
    return lower.ends_with(".html") || lower.ends_with(".htm");
}

// The first 1 MiB and whether more followed.
std::pair<std::string, bool> read_capped(int fd) {
    // The extra byte tells a full file from a cut one: 1048576 bytes fill the limit and are not
    // truncated, while 1048577 make `got` exceed it.
    std::string bytes(kMaxRunFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, and the bytes read so far are still
        // returned.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    const bool truncated = got > kMaxRunFileBytes;
    bytes.resize(std::min(got, kMaxRunFileBytes));
    return {std::move(bytes), truncated};
}

}  // namespace

std::vector<Json> list_runs(const fs::path& runs_dir, std::string_view automation_id, std::size_t limit) {
    // Listed and read as the home's owner, looked up once for the walk.
    const auto acting = act_in_store_folder(runs_dir);
    if (!acting) return {};
    return list_run_records(runs_dir, automation_id, limit);
}

void list_run_files(const fs::path& run_folder, const fs::path& folder, int depth, std::vector<Json>& list) {
    // The run folder itself is depth 0, so a/b/c/d/file is listed (d is depth 4) but a folder
    // inside d is not entered. The entry count is tested on entering a folder; one already being
    // read is listed to its end.
    if (depth > kMaxRunFileDepth || list.size() >= kMaxRunFileEntries) return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        // Judged without following links: a link is neither a directory nor a regular file here,
        // so it is left out and cannot lead the walk elsewhere or into a loop.
        const fs::file_status status = it->symlink_status(status_ec);
        if (status_ec) continue;
        if (fs::is_directory(status)) {
            list_run_files(run_folder, it->path(), depth + 1, list);
        } else if (fs::is_regular_file(status)) {
            std::error_code size_ec;
            const auto size = fs::file_size(it->path(), size_ec);
            if (size_ec) continue;
            // Relative to the run folder, not to the folder being read, so a nested file appears
            // as "a/b.txt".
            list.push_back(Json{{"path", it->path().lexically_relative(run_folder).generic_string()}, {"size", size}});
        }
    }
}

std::vector<Json> run_files_sorted(const fs::path& run_folder) {
    std::vector<Json> files;
    const auto acting = act_in_store_folder(run_folder);
    if (!acting) return files;
    list_run_files(run_folder, run_folder, 0, files);
    // Directory iteration has no defined order; sorting gives the same list for the same files.
    std::ranges::stable_sort(files, [](const Json& a, const Json& b) {
        return text_member(a, "path") < text_member(b, "path");
    });
    return files;
}

std::optional<std::vector<std::string>> run_file_components(std::string_view path) {
    if (path.empty() || path.size() > kMaxRunFilePathBytes) return std::nullopt;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
    if (path.front() == '/') return std::nullopt;
    std::vector<std::string> components;
    bool first = true;
    // Empty and later "." parts are dropped, so "a//b/./c" gives a, b, c. A ".." refuses the whole
    // path wherever it stands, and "./a" is refused for its leading ".".
    for (const std::string_view part : split(path, '/')) {
        if (part == "..") return std::nullopt;
        if (part == "." && first) return std::nullopt;
        first = false;
        if (part.empty() || part == ".") continue;
        components.emplace_back(part);
    }
    if (components.empty()) return std::nullopt;
    return components;
}

std::variant<OpenedRunFile, ApiError> open_run_file(const fs::path& run_folder, std::string_view path) {
    const auto components = run_file_components(path);
    if (!components) return bad_request("path must be a relative path inside the run's folder");
    // As the home's owner: a run folder the owner linked elsewhere shows
    // nothing the owner could not read.
    const auto acting = act_in_store_folder(run_folder);
    if (!acting) return no_such_file();
    std::error_code ec;
    // Links in the path of the run folder itself are followed here, once; the no-follow rule
    // starts with the components below it.
    const fs::path canonical = fs::canonical(run_folder, ec);
    if (ec) return no_such_file();
    UniqueFd dir(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return no_such_file();
    // Folder by folder without following links: nothing the run swaps in can
    // lead the read outside its folder.
    for (std::size_t i = 0; i + 1 < components->size(); ++i) {
        UniqueFd next(::openat(dir.get(), (*components)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return no_such_file();
        dir = std::move(next);
    }
    const std::string& name = components->back();
    struct stat info {};
    // Checked before opening too: opening a device or a FIFO may act on it.
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return no_such_file();
    }
    OpenedRunFile opened;
    // Chosen from the requested name, not the content, and set before opening so that a file that
    // cannot be opened still carries its type.
    opened.content_type = ends_with_html(path) ? "text/html; charset=utf-8" : "text/plain; charset=utf-8";
    // A second name may be any file of the run's user, the device key among
    // them; judged on the opened file, as delivery judges what a run left.
    auto file = open_regular_file_at(dir.get(), name, {.follow_links = false, .single_link = true});
    if (!file) {
        switch (file.error().sys_errno) {
            case ELOOP: case ENOENT: case ENOTDIR: case EISDIR: case EINVAL: case EMLINK: return no_such_file();
            default: return opened;  // a regular file that cannot be opened reads as empty
        }
    }
    // Shared ownership keeps the descriptor open for as long as a copy of the answer exists.
    opened.fd = std::make_shared<UniqueFd>(std::move(*file));
    return opened;
}

RunFileText read_opened_run_file(const OpenedRunFile& opened) {
    RunFileText answer;
    answer.content_type = opened.content_type;
    if (!opened.fd) return answer;
    // Reading moves the descriptor's offset, so a second call on the same opened file continues
    // where the first stopped instead of starting over.
    auto [bytes, truncated] = read_capped(opened.fd->get());
    answer.text = utf8_lossy(bytes);
    answer.truncated = truncated;
    return answer;
}

std::variant<RunFileText, ApiError> read_run_file(const fs::path& run_folder, std::string_view path) {
    auto opened = open_run_file(run_folder, path);
    if (auto* refused = std::get_if<ApiError>(&opened)) return *refused;
    return read_opened_run_file(std::get<OpenedRunFile>(opened));
}

}  // namespace telvoro
