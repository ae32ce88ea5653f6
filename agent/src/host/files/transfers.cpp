#include "host/files/transfers.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "host/files/file_entry.h"
#include "host/files/secret_files.h"

namespace telvoro {

namespace {

constexpr std::string_view kPartSuffix = ".telpart";

FileAnswer not_a_file() { return file_api_error(404, "not_found", "not a file"); }
FileAnswer no_upload_part() { return file_api_error(404, "not_found", "no upload part"); }
FileAnswer part_in_the_way() { return file_api_error(409, "exists", "the upload part is not a file"); }
FileAnswer part_busy() { return file_api_error(409, "busy", "the upload part is locked by another writer"); }


bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The part beside the target, admitted like any path. A part whose canonical
// form is another path (a symbolic link planted there) is refused.
std::expected<AnchoredPath, FileAnswer> anchor_part(const FileSandbox& sandbox, const std::string& target,
                                                     const FileAnswer& when_linked) {
    const std::string part = upload_part_path(target);
    PathAdmission admitted = admit_path(sandbox, part);
    if (!admitted) return std::unexpected(bad_path_answer(admitted.error()));
    if (*admitted != part) return std::unexpected(when_linked);
    auto anchored = anchor_beneath(sandbox, part);
    if (!anchored) return std::unexpected(io_error_answer(anchored.error(), "part"));
    return std::move(*anchored);
}

FileAnswer offset_mismatch(std::uint64_t size) {
    FileAnswer answer = file_api_error(409, "offset", "offset is not the part's size");
    answer.body["size"] = size;
    return answer;
}

// The existing part opened for appending, none when there is no part yet,
// or the answer to give instead.
std::expected<std::optional<UniqueFd>, FileAnswer> open_existing_part(const AnchoredPath& part,
                                                                      std::uint64_t offset) {
    auto fd = open_at(part, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd) return std::optional<UniqueFd>(std::move(*fd));
    const int err = fd.error().sys_errno;
    if (err == ENOENT) return std::optional<UniqueFd>();
    if (err == ELOOP || err == ENXIO || err == EISDIR) return std::unexpected(part_in_the_way());
    if (offset != 0) return std::unexpected(offset_mismatch(0));
    return std::unexpected(io_error_answer(err, "part"));
}

enum class Claim { Held, Gone };

bool work_is_ending() { return stop_requested() || work_stop_requested(); }

// One pause between tries of the lock; false when the work is to end. On the
// system's clock a stop signal ends it at once; a clock that moves only when
// told ends it when moved past the pause.
bool pause_for_lock(const Clock& clock, std::chrono::milliseconds pause) {
    if (!clock.moves_only_when_told()) {
        pollfd stop{stop_wake_fd(), POLLIN, 0};
        (void)::poll(&stop, stop.fd < 0 ? 0 : 1, static_cast<int>(pause.count()));
        return !work_is_ending();
    }
    struct Pause {
        std::mutex lock;
        std::condition_variable over;
        bool done = false;
    };
    auto waited = std::make_shared<Pause>();
    const std::uint64_t wake = clock.add_wake(clock.now() + pause, [waited] {
        std::lock_guard guard(waited->lock);
        waited->done = true;
        waited->over.notify_all();
    });
    std::unique_lock guard(waited->lock);
    waited->over.wait(guard, [&] { return waited->done; });
    guard.unlock();
    clock.remove_wake(wake);
    return !work_is_ending();
}

// Takes the part's lock by `give_up`; false when it stayed held.
std::expected<bool, FileAnswer> lock_part(int fd, const Clock& clock, std::chrono::milliseconds pause,
                                          MonoTime give_up) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(io_error_answer(errno, "part"));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - clock.now());
        if (left.count() <= 0 || !pause_for_lock(clock, std::min(left, pause))) return false;
    }
}

// Locks the part for this writer and checks that it ends at the offset, so
// two parts sent for the same offset cannot both append. A part removed while
// we waited for its lock (a writer whose body never came made it) is Gone.
std::expected<Claim, FileAnswer> claim_part(int fd, std::uint64_t offset, const Clock& clock,
                                            std::chrono::milliseconds pause, MonoTime give_up) {
    auto locked = lock_part(fd, clock, pause, give_up);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) return std::unexpected(part_busy());
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(io_error_answer(errno, "part"));
    if (!S_ISREG(info.st_mode)) return std::unexpected(part_in_the_way());
    if (info.st_nlink == 0) return Claim::Gone;
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (size != offset) return std::unexpected(offset_mismatch(size));
    return Claim::Held;
}

// Read into per receive: small enough to stay in the processor's cache
// between the read from the socket and the write to the file.
constexpr std::size_t kReceiveBufferBytes = 128 * 1024;

// Waits until the socket has `events`, up to `deadline`; false when it did not.
bool wait_for_socket(int socket_fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watched{socket_fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready > 0) return (watched.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool digests_match(std::string_view computed, std::string_view given) {
    return to_lower_ascii(trim(given)) == computed;
}

}  // namespace

std::string upload_part_path(std::string_view target) {
    const std::size_t cut = target.rfind('/');
    if (cut == std::string_view::npos) return std::string(target) + std::string(kPartSuffix);
    const std::string folder(target.substr(0, cut == 0 ? 1 : cut));
    // A target whose name is near the limit gets a shortened part name that fits.
    return std::string(target.substr(0, cut + 1)) +
           generated_file_name("", target.substr(cut + 1), kPartSuffix, file_name_limit(folder));
}

std::optional<std::uint64_t> parse_range_offset(std::string_view header) {
    std::string_view text = trim(header);
    if (!text.starts_with("bytes=")) return std::nullopt;
    text.remove_prefix(6);
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || !trim(text.substr(dash + 1)).empty()) return std::nullopt;
    return parse_u64_decimal(trim(text.substr(0, dash)));
}

DownloadOpening open_download(const FileHostDescription& description, const FileAccount& account,
                              const QueryMap& query, std::optional<std::string_view> range) {
    auto run_as = RunAsOwner::enter(account.home);
    if (!run_as) return std::unexpected(run_as_refusal(run_as.error()));
    const FileSandbox sandbox = build_file_sandbox(description, account.home);
    PathAdmission path = admit_path(sandbox, param_text(Json(), query, "path"));
    if (!path) return std::unexpected(bad_path_answer(path.error()));
    return open_download_admitted(sandbox, *path, range);
}

DownloadOpening open_download_admitted(const FileSandbox& sandbox, const std::string& path,
                                       std::optional<std::string_view> range) {
    auto anchored = anchor_beneath(sandbox, path);
    if (!anchored && is_absent_error(anchored.error().sys_errno)) return std::unexpected(not_a_file());
    if (!anchored) return std::unexpected(io_error_answer(anchored.error(), "open"));
    auto fd = open_at(*anchored, O_RDONLY | O_NONBLOCK);
    if (!fd && is_absent_error(fd.error().sys_errno)) return std::unexpected(not_a_file());
    if (!fd) return std::unexpected(io_error_answer(fd.error(), "open"));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(io_error_answer(errno, "stat"));
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_file());
    if (auto refused = refuse_secret_file(sandbox, info)) return std::unexpected(std::move(*refused));

    DownloadState state;
    state.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (range) {
        if (auto offset = parse_range_offset(*range)) {
            state.ranged = true;
            state.offset = *offset;
        }
    }
    if (state.offset > state.size) {
        return std::unexpected(file_api_error(416, "offset", fmt::format("the file has {} bytes", state.size)));
    }
    if (::lseek(fd->get(), static_cast<off_t>(state.offset), SEEK_SET) < 0) {
        return std::unexpected(io_error_answer(errno, "seek"));
    }
    state.remaining = state.size - state.offset;
    state.file = std::make_shared<DownloadFile>();
    state.file->fd = std::move(*fd);
    return state;
}

std::string download_head(const DownloadState& state) {
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nAccept-Ranges: "
        "bytes\r\nCache-Control: no-store\r\nConnection: close\r\n",
        state.ranged ? 206 : 200, state.ranged ? "Partial Content" : "OK", state.remaining);
    if (state.ranged) {
        const std::uint64_t last = std::max(state.offset, state.size == 0 ? 0 : state.size - 1);
        head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", state.offset, last, state.size);
    }
    head += "\r\n";
    return head;
}

Result<std::string> read_download_chunk(DownloadFile& file, std::size_t count) {
    std::lock_guard lock(file.lock);
    std::string bytes(count, '\0');
    for (;;) {
        const ssize_t got = ::read(file.fd.get(), bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return bytes;
        }
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

SendStep send_download_bytes(DownloadFile& file, int socket_fd, std::uint64_t count,
                             std::chrono::milliseconds patience, std::chrono::milliseconds in_all) {
    const auto give_up = std::chrono::steady_clock::now() + std::max(patience, in_all);
    const auto wait_for_room = [&] {
        return wait_for_socket(socket_fd, POLLOUT, std::min(std::chrono::steady_clock::now() + patience, give_up));
    };
    std::lock_guard lock(file.lock);
    SendStep step;
    bool waited_in_vain = false;
    while (step.sent < count) {
        // The file's own position moves with what was sent, as with reads.
        const std::uint64_t asked = count - step.sent;
        const ssize_t got = ::sendfile(socket_fd, file.fd.get(), nullptr, static_cast<std::size_t>(asked));
        if (got > 0) {
            step.sent += static_cast<std::uint64_t>(got);
            // Less than asked: the socket is full (or the file ended, which
            // the next call tells), so wait for room before asking again.
            waited_in_vain = static_cast<std::uint64_t>(got) < asked && !wait_for_room();
            continue;
        }
        if (got == 0) return {step.sent, SendStop::End};
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!waited_in_vain && wait_for_room()) continue;
            return {step.sent, SendStop::WouldBlock};
        }
        const bool unsupported = step.sent == 0 && (errno == EINVAL || errno == ENOSYS);
        return {step.sent, unsupported ? SendStop::Unsupported : SendStop::End};
    }
    return step;
}

FileAnswer upload_file_part(const FileHostDescription& description, const FileAccount& account,
                            const QueryMap& query, std::string_view body) {
    auto run_as = RunAsOwner::enter(account.home);
    if (!run_as) return run_as_refusal(run_as.error());
    const FileSandbox sandbox = build_file_sandbox(description, account.home);
    PathAdmission target = admit_path(sandbox, param_text(Json(), query, "path"));
    if (!target) return bad_path_answer(target.error());
    const auto offset = query.find("offset");
    return upload_part_admitted(sandbox, *target, offset == query.end() ? "" : offset->second, body);
}

FileAnswer upload_part_admitted(const FileSandbox& sandbox, const std::string& target,
                                std::string_view offset_text, std::string_view body, const PartLockWait& wait) {
    auto part = open_upload_part_admitted(sandbox, target, offset_text, wait);
    if (!part) return std::move(part.error());
    store_part_bytes(*part, body);
    return finish_upload_part(std::move(*part));
}

UploadOpening open_upload_part(const FileHostDescription& description, const FileAccount& account,
                               const QueryMap& query) {
    auto run_as = RunAsOwner::enter(account.home);
    if (!run_as) return std::unexpected(run_as_refusal(run_as.error()));
    const FileSandbox sandbox = build_file_sandbox(description, account.home);
    PathAdmission target = admit_path(sandbox, param_text(Json(), query, "path"));
    if (!target) return std::unexpected(bad_path_answer(target.error()));
    const auto offset = query.find("offset");
    auto part = open_upload_part_admitted(sandbox, *target, offset == query.end() ? "" : offset->second);
    if (part) part->home = account.home;
    return part;
}

UploadOpening open_upload_part_admitted(const FileSandbox& sandbox, const std::string& target,
                                        std::string_view offset_text, const PartLockWait& wait) {
    if (auto refused = refuse_not_served(sandbox, target)) return std::unexpected(*refused);
    auto anchored = anchor_beneath(sandbox, target);
    if (!anchored) return std::unexpected(io_error_answer(anchored.error(), "part"));
    if (auto info = stat_at(*anchored, true); info && S_ISDIR(info->st_mode)) {
        return std::unexpected(file_api_error(409, "exists", "a folder has that name"));
    }
    const auto offset = parse_u64_decimal(offset_text);
    if (!offset) return std::unexpected(file_api_error(400, "bad_request", "offset"));
    auto part = anchor_part(sandbox, target, part_in_the_way());
    if (!part) return std::unexpected(std::move(part.error()));

    // One patience for every round, however many it takes.
    const Clock& clock = wait.clock ? *wait.clock : real_clock();
    const MonoTime give_up = clock.now() + wait.patience;
    // Created exclusively: a part made at the same moment by another request
    // is opened as existing in the next round and checked under its lock.
    for (int round = 0; round < 3; ++round) {
        auto existing = open_existing_part(*part, *offset);
        if (!existing) return std::unexpected(std::move(existing.error()));
        UniqueFd fd;
        const bool created = !*existing;
        if (!created) {
            fd = std::move(**existing);
            // Appending would write into the secret itself.
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0) return std::unexpected(io_error_answer(errno, "part"));
            if (auto refused = refuse_secret_file(sandbox, info)) return std::unexpected(std::move(*refused));
        } else {
            if (*offset != 0) return std::unexpected(offset_mismatch(0));
            auto made = open_at(*part, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
            if (!made && made.error().sys_errno == EEXIST) continue;
            if (!made) return std::unexpected(io_error_answer(made.error(), "part"));
            fd = std::move(*made);
        }
        auto claim = claim_part(fd.get(), *offset, clock, wait.pause, give_up);
        if (!claim) return std::unexpected(std::move(claim.error()));
        if (*claim == Claim::Gone) continue;
        UploadPart opened;
        opened.path = std::move(*part);
        opened.fd = std::move(fd);
        opened.offset = *offset;
        opened.created = created;
        return opened;
    }
    return std::unexpected(io_error_answer(EEXIST, "part"));
}

void store_part_bytes(UploadPart& part, std::string_view bytes) {
    if (part.write_error != 0 || bytes.empty()) return;
    if (auto wrote = write_all(part.fd.get(), bytes); !wrote) {
        part.write_error = wrote.error().sys_errno != 0 ? wrote.error().sys_errno : EIO;
        return;
    }
    part.stored += bytes.size();
}

ReceiveStep receive_part_bytes(UploadPart& part, int socket_fd, std::uint64_t count,
                               std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (!part.buffer) part.buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferBytes);
    ReceiveStep step;
    while (step.received < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - step.received, kReceiveBufferBytes));
        const ssize_t got = ::recv(socket_fd, part.buffer.get(), want, MSG_DONTWAIT);
        if (got > 0) {
            store_part_bytes(part, std::string_view(part.buffer.get(), static_cast<std::size_t>(got)));
            step.received += static_cast<std::uint64_t>(got);
            continue;
        }
        if (got == 0) return {step.received, ReceiveStop::Closed};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_for_socket(socket_fd, POLLIN, deadline)) continue;
            return {step.received, ReceiveStop::WouldBlock};
        }
        return {step.received, ReceiveStop::Failed};
    }
    return step;
}

FileAnswer finish_upload_part(UploadPart part) {
    part.fd.reset();  // lets the next part's writer in
    if (part.write_error != 0) return io_error_answer(part.write_error, "write");
    return {200, Json{{"size", part.offset + part.stored}}};
}

void abandon_upload_part(UploadPart part) {
    auto run_as = RunAsOwner::enter(part.home);
    // Only while the part's name still holds this file: a part renamed away
    // meanwhile (a commit) is left as it is.
    struct stat held {};
    auto named = stat_at(part.path, false);
    if (::fstat(part.fd.get(), &held) != 0 || !named || !same_file(*named, held)) return;
    if (part.created && ::unlinkat(part.path.dir.get(), part.path.name.c_str(), 0) == 0) return;
    while (::ftruncate(part.fd.get(), static_cast<off_t>(part.offset)) != 0 && errno == EINTR) {
    }
}

FileAnswer upload_item_admitted(const FileSandbox& sandbox, const std::string& target) {
    std::uint64_t size = 0;
    if (auto part = anchor_part(sandbox, target, part_in_the_way())) {
        if (auto info = stat_at(*part, false); info && S_ISREG(info->st_mode)) {
            size = static_cast<std::uint64_t>(std::max<off_t>(info->st_size, 0));
        }
    }
    return {200, Json{{"size", size}}};
}

FileAnswer commit_admitted(const FileSandbox& sandbox, const std::string& target, bool replace,
                           const std::optional<std::string>& sha256) {
    if (auto refused = refuse_not_served(sandbox, target)) return *refused;
    auto part = anchor_part(sandbox, target, no_upload_part());
    if (!part) return part.error().status == 400 ? part.error() : no_upload_part();
    // Held by descriptor, so what is hashed is what the checks saw.
    auto held = open_at(*part, O_PATH);
    if (!held) return no_upload_part();
    struct stat part_info {};
    if (::fstat(held->get(), &part_info) != 0 || !S_ISREG(part_info.st_mode)) return no_upload_part();
    // Its digest would be the secret's.
    if (auto refused = refuse_secret_file(sandbox, part_info)) return *refused;

    auto destination = anchor_beneath(sandbox, target);
    if (!destination) return io_error_answer(destination.error(), "commit");
    if (auto info = stat_at(*destination, true); info && (S_ISDIR(info->st_mode) || !replace)) {
        return file_api_error(409, "exists", "the target exists");
    }

    if (sha256) {
        auto reader = open_at(*part, O_RDONLY | O_NONBLOCK);
        if (!reader) return io_error_answer(reader.error(), "hash");
        struct stat read_info {};
        if (::fstat(reader->get(), &read_info) != 0 || !same_file(read_info, part_info)) return no_upload_part();
        auto digest = sha256_of_fd(reader->get());
        if (!digest) return io_error_answer(digest.error(), "hash");
        if (!digests_match(*digest, *sha256)) return file_api_error(422, "sha256_mismatch", "the part is kept");
    }

    if (auto now = stat_at(*part, false); !now || !same_file(*now, part_info)) return no_upload_part();
    int done = ::renameat2(part->dir.get(), part->name.c_str(), destination->dir.get(),
                           destination->name.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (done != 0 && errno == EINVAL && !replace) {
        // A file system without the no-replace rename; the check above stands.
        done = ::renameat(part->dir.get(), part->name.c_str(), destination->dir.get(), destination->name.c_str());
    }
    if (done != 0) return io_error_answer(errno, "commit");
    return ok_answer();
}

}  // namespace telvoro
