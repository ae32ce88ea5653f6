/*
 * Runs one file API job: finds the operation by method and name, enters the home owner's identity,
 * builds the sandbox, admits the path parameters and acts. The functions here that take an
 * admitted path anchor it beneath its root again and work from the descriptor they get. Listing
 * and hashing exist only as steps, made by start_listing and start_hashing. start_file_operation
 * hands those steps to its caller, while list_admitted and hash_admitted drive them to the end
 * through finish_file_operation, so both ways share one implementation.
 */
#include "host/files/file_api.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/text.h"
#include "host/files/beneath.h"
#include "host/files/file_entry.h"
#include "host/files/secret_files.h"
#include "host/files/transfers.h"
#include "host/files/trash.h"

namespace telvoro {

namespace {

using Operation = std::function<FileAnswer(const FileJob&, const FileSandbox&)>;

// Runs `act` on the admitted "path" parameter, or answers the refusal.
FileAnswer with_path(const FileJob& job, const FileSandbox& sandbox,
                     const std::function<FileAnswer(const std::string&)>& act) {
    // A refused path ends here, so act never sees text that admission has not passed.
    PathAdmission path = path_param(sandbox, job.body, job.query, "path");
    if (!path) return bad_path_answer(path.error());
    return act(*path);
}

FileAnswer roots_operation(const FileJob& job, const FileSandbox&) {
    Json roots = Json::array();
    for (const SandboxRoot& root : list_sandbox_roots(job.description, job.account.home)) {
        // File names are arbitrary bytes but JSON text must be UTF-8, hence the lossy conversion
        // on the way out.
        roots.push_back(Json{{"label", root.label}, {"path", utf8_lossy(root.path)}});
    }
    return {200, Json{{"home", utf8_lossy(job.account.home)}, {"roots", std::move(roots)}}};
}

FileAnswer rename_operation(const FileJob& job, const FileSandbox& sandbox) {
    // "from" is judged before "to", so when both are bad the answer gives the reason for "from".
    PathAdmission from = path_param(sandbox, job.body, job.query, "from");
    if (!from) return bad_path_answer(from.error());
    PathAdmission to = path_param(sandbox, job.body, job.query, "to");
    if (!to) return bad_path_answer(to.error());
    return rename_admitted(sandbox, *from, *to);
}

FileAnswer chmod_operation(const FileJob& job, const FileSandbox& sandbox) {
    return with_path(job, sandbox, [&](const std::string& path) {
        // The mode is read after the path is admitted: with both wrong, the caller hears about the
        // path.
        const auto mode = parse_octal_mode(param_text(job.body, job.query, "mode"));
        if (!mode) return file_api_error(400, "bad_request", "mode is octal");
        return chmod_admitted(sandbox, path, *mode);
    });
}

FileAnswer commit_operation(const FileJob& job, const FileSandbox& sandbox) {
    return with_path(job, sandbox, [&](const std::string& path) {
        bool replace = false;
        std::optional<std::string> sha256;
        // Both options are read from the JSON body alone, not from the query. A value of the wrong
        // type is passed over, so "replace": "true" as a string leaves replace false.
        if (job.body.is_object()) {
            if (auto it = job.body.find("replace"); it != job.body.end() && it->is_boolean()) replace = it->get<bool>();
            if (auto it = job.body.find("sha256"); it != job.body.end() && it->is_string()) sha256 = it->get<std::string>();
        }
        return commit_admitted(sandbox, path, replace, sha256);
    });
}

// An operation that needs nothing but its admitted "path".
Operation on_path(FileAnswer (*act)(const FileSandbox&, const std::string&)) {
    // The function pointer is captured by value because the closure stays in the table long after
    // this call has returned.
    return [act](const FileJob& job, const FileSandbox& sandbox) {
        return with_path(job, sandbox, [&](const std::string& path) { return act(sandbox, path); });
    };
}

// Built once, on the first call. The keys are views of string literals, so they stay valid, and a
// lookup needs no copies of the job's strings. The method is part of the key: POST "list" is not
// found.
const std::map<std::pair<std::string_view, std::string_view>, Operation>& operations() {
    static const std::map<std::pair<std::string_view, std::string_view>, Operation> table = {
        {{"GET", "roots"}, roots_operation},
        {{"GET", "list"}, on_path(list_admitted)},
        {{"GET", "stat"}, on_path(stat_admitted)},
        {{"GET", "hash"}, on_path(hash_admitted)},
        {{"GET", "item"}, on_path(upload_item_admitted)},
        {{"POST", "commit"}, commit_operation},
        {{"POST", "mkdir"}, on_path(mkdir_admitted)},
        {{"POST", "rename"}, rename_operation},
        {{"POST", "chmod"}, chmod_operation},
        {{"POST", "delete"},
         [](const FileJob& job, const FileSandbox& sandbox) {
             return with_path(job, sandbox, [&](const std::string& path) {
                 return delete_admitted(sandbox, job.account.home, path, job.clock ? *job.clock : real_clock());
             });
         }},
    };
    return table;
}


}  // namespace

namespace {

// Each step acts as the home's owner, as the whole operation would; with no
// home the caller already does.
std::optional<FileAnswer> as_owner(const std::string& home, const std::function<std::optional<FileAnswer>()>& act) {
    if (home.empty()) return act();
    // Entered anew for each step, because the run_as of start_file_operation goes out of scope
    // when that function returns. The local keeps it until act is done.
    auto run_as = RunAsOwner::enter(home);
    if (!run_as) return run_as_refusal(run_as.error());
    return act();
}

FileStart start_listing(const FileSandbox& sandbox, const std::string& path, std::string home) {
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored) return io_error_answer(anchored.error(), "list");
    auto folder = open_at(*anchored, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!folder) return io_error_answer(folder.error(), "list");
    auto listing = DirListing::open(std::move(*folder), path);
    if (!listing) return io_error_answer(listing.error(), "list");
    // std::function needs a target it can copy, so the listing sits behind a shared pointer. That
    // also makes count and read work on the same listing, which lives as long as either of them
    // does.
    auto held = std::make_shared<DirListing>(std::move(*listing));
    // Counting reads names alone from what is open: it needs no identity.
    auto count = [held]() -> std::optional<std::size_t> {
        // None means that names are left and the caller must call again; the number comes only
        // once the count is complete.
        if (!held->count_some(kListStepEntries)) return std::nullopt;
        return held->counted_memory();
    };
    return ListingSteps{count, [held, home = std::move(home)]() {
        return as_owner(home, [&held]() -> std::optional<FileAnswer> {
            auto whole = held->read_some(kListStepEntries);
            // The result has two levels: the outer one is an error that ends the listing, the
            // inner one tells whether the folder has been read to its end.
            if (!whole) return io_error_answer(whole.error(), "list");
            if (!*whole) return std::nullopt;
            // Sized as it was read, and written a window at a time from the
            // entries kept: its text is never whole.
            const std::size_t length = held->body_length();
            auto pieces = held->finish_pieces();
            if (!pieces) return io_error_answer(pieces.error(), "list");
            FileAnswer answer;
            answer.pieces = std::move(*pieces);
            answer.pieces_length = length;
            return answer;
        });
    }};
}

FileStart start_hashing(const FileSandbox& sandbox, const std::string& path) {
    auto anchored = anchor_beneath(sandbox, path);
    // A missing folder on the way gets the same answer as a missing file or something that is not
    // a regular file, so the caller cannot tell these apart.
    if (!anchored && is_absent_error(anchored.error().sys_errno)) return file_api_error(404, "not_found", "not a file");
    if (!anchored) return io_error_answer(anchored.error(), "hash");
    // Non-blocking, so a FIFO planted there cannot hold the worker.
    auto file = open_at(*anchored, O_RDONLY | O_NONBLOCK);
    if (!file && is_absent_error(file.error().sys_errno)) return file_api_error(404, "not_found", "not a file");
    if (!file) return io_error_answer(file.error(), "hash");
    struct stat info {};
    // Checked on the open descriptor, so the file judged is the very one hashed. Folders, FIFOs
    // and devices end here.
    if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return file_api_error(404, "not_found", "not a file");
    }
    // Judged by the metadata of the open file and not by its name, and before a byte of it is
    // read.
    if (auto refused = refuse_secret_file(sandbox, info)) return *refused;
    auto hashing = FileHashing::start(std::move(*file));
    if (!hashing) return io_error_answer(hashing.error(), "hash");
    // Reading what is open needs no identity: the steps run as they are.
    auto held = std::make_shared<FileHashing>(std::move(*hashing));
    return FileSteps([held]() -> std::optional<FileAnswer> {
        // One call reads at most kHashStepBytes, 8 MiB, so a file of 20 MiB takes at least three
        // calls. None from the step means that there is more to do.
        auto digest = held->step(kHashStepBytes);
        if (!digest) return io_error_answer(digest.error(), "hash");
        if (!*digest) return std::nullopt;
        return FileAnswer{200, Json{{"sha256", **digest}}};
    });
}

}  // namespace

FileAnswer finish_file_operation(FileStart start) {
    // An operation that was already finished, or refused at the start, has no steps to run.
    if (auto* answer = std::get_if<FileAnswer>(&start)) return std::move(*answer);
    // Here nothing is held in turn: a listing is not counted first.
    const FileSteps& step =
        std::holds_alternative<FileSteps>(start) ? std::get<FileSteps>(start) : std::get<ListingSteps>(start).read;
    // Ends when a step gives an answer, and a failure is an answer as well.
    for (;;) {
        if (auto answer = step()) return std::move(*answer);
    }
}

FileStart start_file_operation(const FileJob& job) {
    const bool list = job.operation == "list";
    // Everything but GET "list" and GET "hash" runs to its end right here and comes back as a
    // finished answer. Unknown operations go the same way and get their 404 there.
    if (job.method != "GET" || (!list && job.operation != "hash")) return run_file_operation(job);
    auto run_as = RunAsOwner::enter(job.account.home);
    if (!run_as) return run_as_refusal(run_as.error());
    // Built after the identity is entered, in the same order as in run_file_operation, so sandbox
    // and admission see the file system as the owner does.
    const FileSandbox sandbox = build_file_sandbox(job.description, job.account.home);
    PathAdmission path = path_param(sandbox, job.body, job.query, "path");
    if (!path) return bad_path_answer(path.error());
    // The listing takes the home along because its read steps enter the identity again. Hashing
    // does not need it, as it only reads a file that is already open.
    return list ? start_listing(sandbox, *path, job.account.home) : start_hashing(sandbox, *path);
}

FileAnswer run_file_operation(const FileJob& job) {
    // Looked up before the identity is entered, so an unknown operation is answered without that
    // work.
    const auto found = operations().find({job.method, job.operation});
    if (found == operations().end()) return file_api_error(404, "not_found", "no such operation");
    // Must stay in scope until the operation returns, since the sandbox, the admission and the act
    // itself rely on it.
    auto run_as = RunAsOwner::enter(job.account.home);
    if (!run_as) return run_as_refusal(run_as.error());
    const FileSandbox sandbox = build_file_sandbox(job.description, job.account.home);
    return found->second(job, sandbox);
}

PathAdmission path_param(const FileSandbox& sandbox, const Json& body, const QueryMap& query,
                         const std::string& key) {
    return admit_path(sandbox, param_text(body, query, key));
}

std::optional<mode_t> parse_octal_mode(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    mode_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // "644" goes 6, 52, 420, which is 0644.
        value = value * 8 + static_cast<mode_t>(c - '0');
        // Checked after each digit, so the value is at most 07777 before the next multiplication
        // and cannot overflow. "10000" is refused at its fifth digit, while extra leading zeros do
        // no harm.
        if (value > 07777) return std::nullopt;
    }
    return value;
}

FileAnswer list_admitted(const FileSandbox& sandbox, const std::string& path) {
    // The empty home keeps the read steps from entering the owner's identity a second time:
    // run_file_operation holds it around this call.
    return finish_file_operation(start_listing(sandbox, path, {}));
}

FileAnswer stat_admitted(const FileSandbox& sandbox, const std::string& path) {
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored) return io_error_answer(anchored.error(), "stat");
    // The entry is looked up by folder descriptor and last name; the full path is passed beside
    // them.
    auto entry = describe_entry_at(anchored->dir.get(), anchored->name, path);
    if (!entry) return io_error_answer(entry.error(), "stat");
    return {200, std::move(*entry)};
}

FileAnswer hash_admitted(const FileSandbox& sandbox, const std::string& path) {
    return finish_file_operation(start_hashing(sandbox, path));
}

FileAnswer mkdir_admitted(const FileSandbox& sandbox, const std::string& path) {
    if (auto refused = refuse_not_served(sandbox, path)) return *refused;
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored) return io_error_answer(anchored.error(), "mkdir");
    // Asking for a folder that is already there succeeds, so a repeated request is harmless. Links
    // are followed, so a link to a folder counts as one.
    if (auto info = stat_at(*anchored, true); info && S_ISDIR(info->st_mode)) return ok_answer();
    // Looks at the name itself, so a dangling link also counts as taken.
    if (stat_at(*anchored, false)) return file_api_error(409, "exists", "a file has that name");
    // The process's umask cuts 0777 down. If the name appears after the checks, mkdirat fails with
    // EEXIST, which io_error_answer turns into 409 as well.
    if (::mkdirat(anchored->dir.get(), anchored->name.c_str(), 0777) != 0) return io_error_answer(errno, "mkdir");
    return ok_answer();
}

FileAnswer rename_admitted(const FileSandbox& sandbox, const std::string& from, const std::string& to) {
    if (is_sandbox_root(sandbox, from)) return file_api_error(400, "bad_path", "a root cannot be renamed");
    if (auto refused = refuse_not_served(sandbox, from)) return *refused;
    // The target is checked like the source, because a rename changes both places.
    if (auto refused = refuse_not_served(sandbox, to)) return *refused;
    auto source = anchor_beneath(sandbox, from);
    if (!source) return io_error_answer(source.error(), "rename");
    auto target = anchor_beneath(sandbox, to);
    if (!target) return io_error_answer(target.error(), "rename");
    // The second look does not follow links, so a dangling link can still be renamed.
    if (!stat_at(*source, true) && !stat_at(*source, false)) return file_api_error(404, "not_found", "from");
    if (stat_at(*target, true)) return file_api_error(409, "exists", "to");
    // The kernel refuses to replace, so a file slipped in after the check survives.
    int done = ::renameat2(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str(),
                           RENAME_NOREPLACE);
    // EINVAL is also what moving a folder into its own subfolder gives. The plain rename then
    // fails the same way, and its error is the one answered.
    if (done != 0 && errno == EINVAL && stat_at(*source, false)) {
        // A file system without the no-replace rename; the check above stands.
        done = ::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str());
    }
    if (done != 0) return io_error_answer(errno, "rename");
    return ok_answer();
}

FileAnswer chmod_admitted(const FileSandbox& sandbox, const std::string& path, mode_t mode) {
    if (auto refused = refuse_not_served(sandbox, path)) return *refused;
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored) return io_error_answer(anchored.error(), "chmod");
    // The mode belongs to the file, not to the name: the file is held, judged
    // and changed through what is held, so nothing can be swapped in between.
    auto held = open_at(*anchored, O_PATH);
    // Opening with O_PATH needs no permission on the file itself, so an owner can give a file with
    // mode 0000 its bits back.
    if (!held) return io_error_answer(held.error(), "chmod");
    struct stat info {};
    if (::fstat(held->get(), &info) != 0) return io_error_answer(errno, "chmod");
    // Never through a link: one there now is dangling or was put there after admission.
    if (S_ISLNK(info.st_mode)) return io_error_answer(ENOENT, "chmod");
    // Uses the metadata taken from the held descriptor and has to come before the change, so a
    // refused file keeps its mode.
    if (auto refused = refuse_secret_file(sandbox, info)) return *refused;
    if (auto changed = change_mode_held(held->get(), mode); !changed) return io_error_answer(changed.error(), "chmod");
    return ok_answer();
}

}  // namespace telvoro
