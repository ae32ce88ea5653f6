/*
 * Removes one SSH key from the machine: it learns the key from the public key file, rewrites the
 * given authorized_keys files without the lines that carry it, and then deletes the key files. The
 * order matters, because the public key file is the only source for what to drop. The same line
 * parser reads both sides, so lines are compared by type and blob alone. A file is rewritten in
 * memory first and swapped in by a rename within a folder held open throughout.
 */
#include "app/ssh_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/file_open.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kKeyPrefixes = {"ssh-", "ecdsa-", "sk-"};
constexpr std::array<std::string_view, 3> kKeyFiles = {"UserCert.key", "UserCert.pem",
                                                        "UserCert.pub"};
// Only a name that is already taken uses up a try; another error ends the attempt at once.
constexpr int kTempNameTries = 8;

// The failure as printed: the kind of the system error in words.
Error io_error(int err) { return Error{std::string(io_error_words(err)), err}; }
std::unexpected<Error> io_failure(int err) { return std::unexpected(io_error(err)); }

// Byte length of the Unicode white-space character at the start of valid
// UTF-8 text, 0 when it starts with something else.
std::size_t white_space_length(std::string_view s) {
    // The text must not be empty, since the first byte is read unchecked; the splitter calls this
    // only while bytes remain.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && byte(1) == 0x80) {                              // U+2000..200A, 2028, 2029, 202F
        const unsigned char b = byte(2);
        if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The tokens are views into `text`, which must outlive them. Runs of blanks yield no empty tokens:
// "  a  b" gives "a" and "b".
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t blank = white_space_length(text.substr(i));
        if (blank == 0) {
            if (start == std::string_view::npos) start = i;
            // One byte at a time is enough: in valid UTF-8 the continuation bytes (0x80 to 0xBF)
            // never equal a lead byte tested above, so no blank is found inside a character.
            ++i;
            continue;
        }
        if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
        i += blank;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

struct PathParts {
    std::string folder;
    std::string name;  // empty: the path names no file
};

// "/a/b/keys" gives "/a/b" and "keys", "keys" gives "." and "keys", "/keys" gives "/" and "keys".
// "a/", "a/." and "a/.." give an empty name, which the caller refuses.
PathParts split_path(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string folder;
    if (slash == std::string_view::npos) folder = ".";
    else if (slash == 0) folder = "/";
    else folder = std::string(path.substr(0, slash));
    if (name == "." || name == "..") name = {};
    return {std::move(folder), std::string(name)};
}

// The key of the first line of "UserCert.pub" that has one.
std::optional<AuthorizedKey> read_device_public_key(const fs::path& key_dir) {
    const auto text = read_text_file(key_dir / "UserCert.pub");
    // An unreadable file and one without a key line look the same to the caller, which reports
    // both as an unknown public key.
    if (!text) return std::nullopt;
    for (std::string_view line : split(*text, '\n')) {
        if (auto key = parse_authorized_keys_line(line)) return key;
    }
    return std::nullopt;
}

// Every line but those admitting `key`, each kept with its "\n" (a last line
// without one stays as it is); the count of the dropped lines.
std::pair<std::string, std::uint64_t> drop_key_lines(std::string_view text, const AuthorizedKey& key) {
    std::string kept;
    std::uint64_t dropped = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // The length takes in the "\n", so kept lines are copied byte for byte and a "\r" before
        // it survives too.
        const std::size_t length = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(0, length);
        text.remove_prefix(length);
        // A line without a key parses to nothing, which never equals `key`, so blank lines and
        // plain remarks are kept.
        if (parse_authorized_keys_line(line) == key) {
            ++dropped;
        } else {
            kept.append(line);
        }
    }
    return {std::move(kept), dropped};
}

std::string random_temp_name() {
    const auto bytes = random_bytes(8);
    std::uint64_t value = 0;
    // The first byte ends up highest, and the padding to 16 hex digits gives names of one fixed
    // length.
    for (std::uint8_t b : bytes) value = (value << 8) | b;
    return fmt::format(".telvoro-agent.{:016x}.tmp", value);
}

// Fills the open temporary file and gives it the replaced file's owner and mode.
Status fill_temp_file(int fd, std::string_view text, const struct stat& original) {
    if (auto written = write_all(fd, text); !written) return io_failure(written.error().sys_errno);
    if (::fchown(fd, original.st_uid, original.st_gid) != 0) {
        const int err = errno;
        // An owner who may not hand the file to its group still gets it back.
        if (::geteuid() != original.st_uid) return io_failure(err);
    }
    // This comes after the change of owner, which can clear the set-id bits. The mask strips the
    // file type: 0100600 becomes 0600.
    if (::fchmod(fd, original.st_mode & 07777) != 0) return io_failure(errno);
    // The contents must reach the disk before the rename, or a crash could leave the name pointing
    // at an incomplete file.
    if (auto synced = platform::full_sync(fd); !synced) return io_failure(synced.error().sys_errno);
    return {};
}

// Replaces `name` in the open folder with `text`, through a temporary file
// beside it and a rename, so the file is never seen half written.
Status replace_in_folder(int dir_fd, const std::string& name, std::string_view text,
                         const struct stat& original) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        temp = random_temp_name();
        // O_EXCL makes sure the file is a new one, and mode 0600 keeps its text private until the
        // original's owner and mode are applied.
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        if (errno != EEXIST) return io_failure(errno);
    }
    if (fd < 0) return fail("no free temporary name");

    Status done = fill_temp_file(fd, text, original);
    const int closed = ::close(fd);
    // Saved at once, before another call can overwrite errno. The descriptor is closed even when
    // filling failed, and an earlier error wins over a close error. EINTR is ignored because the
    // data has already been synced.
    const int close_error = errno;
    if (done && closed != 0 && close_error != EINTR) done = io_failure(close_error);
    if (done && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) done = io_failure(errno);
    // Up to a successful rename the original is untouched, so a failure only has the temporary
    // file to clear away.
    if (!done) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return done;
    }
    (void)platform::full_sync(dir_fd);
    return {};
}

// `skipped` means there was nothing to change (no file, or no matching line), `refused` a path
// that is left alone and listed, `cleaned` a replaced file. Real failures travel as the error of
// the Result instead.
enum class Outcome { skipped, refused, cleaned };

// One authorized_keys file: its key lines dropped; the count in `dropped`.
Result<Outcome> clean_keys_file(const std::string& path, const AuthorizedKey& key,
                                std::uint64_t& dropped) {
    const PathParts parts = split_path(path);
    if (parts.name.empty()) return Outcome::refused;
    const auto open_refusal = [](int err) -> Result<Outcome> {
        if (err == ENOENT) return Outcome::skipped;
        // O_NOFOLLOW reports a link as ELOOP, but together with O_DIRECTORY Linux reports ENOTDIR,
        // so both count as a refusal.
        if (err == ENOTDIR || err == ELOOP) return Outcome::refused;
        return io_failure(err);
    };
    // The read and the rename both go through this descriptor, so they hit the same folder even if
    // its path is changed meanwhile.
    const UniqueFd dir(::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return open_refusal(errno);
    // The open never waits, so a FIFO planted at the name cannot hold the command up.
    auto file = open_regular_file_at(dir.get(), parts.name, {.follow_links = false});
    if (!file) {
        const int err = file.error().sys_errno;
        return err == EISDIR || err == EINVAL ? Outcome::refused : open_refusal(err);
    }
    struct stat original {};
    // Taken from the open descriptor, so owner and mode belong to the very file being read.
    if (::fstat(file->get(), &original) != 0) return io_failure(errno);

    // The extra byte tells a file of exactly the limit, which passes, from a longer one. Without
    // it a cut-off text would be written back as the whole file.
    auto text = read_all(file->get(), kMaxReadFileBytes + 1);
    if (!text) return io_failure(text.error().sys_errno);
    if (text->size() > kMaxReadFileBytes) return io_failure(EFBIG);
    // The white-space splitter relies on valid UTF-8, so other content ends the run before
    // anything is written.
    if (!is_valid_utf8(*text)) return fail("invalid data");
    file->reset();
    auto [kept, count] = drop_key_lines(*text, key);
    // Without a match the file is not rewritten at all.
    if (count == 0) return Outcome::skipped;
    if (auto replaced = replace_in_folder(dir.get(), parts.name, kept, original); !replaced) {
        return std::unexpected(replaced.error());
    }
    // Set only once the replacement is in place, so a failed rewrite reports no dropped lines.
    dropped = count;
    return Outcome::cleaned;
}

// Deletes the "UserCert.*" files (a link itself, never what it leads to).
Result<std::vector<std::string>> remove_key_files(const fs::path& key_dir) {
    std::vector<std::string> removed;
    for (std::string_view name : kKeyFiles) {
        const fs::path path = key_dir / name;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) {
            // A missing file or folder is no error, so a repeated run succeeds with an empty list.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return io_failure(errno);
        }
        if (::unlink(path.c_str()) != 0) return io_failure(errno);
        removed.push_back(path.string());
    }
    return removed;
}

}  // namespace

std::optional<AuthorizedKey> parse_authorized_keys_line(std::string_view line) {
    const auto tokens = split_white_space(line);
    // For "no-pty ssh-ed25519 AAAA note" the match is at index 1, giving type "ssh-ed25519" and
    // blob "AAAA".
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool is_type = std::ranges::any_of(
            kKeyPrefixes, [&](std::string_view prefix) { return tokens[i].starts_with(prefix); });
        if (!is_type) continue;
        if (i + 1 == tokens.size()) return std::nullopt;
        return AuthorizedKey{std::string(tokens[i]), std::string(tokens[i + 1])};
    }
    return std::nullopt;
}

Json to_json(const SshKeyCleanup& cleanup) {
    Json cleaned = Json::array();
    for (const CleanedKeysFile& entry : cleanup.authorized_keys_cleaned) {
        cleaned.push_back(Json{{"file", entry.file}, {"lines", entry.lines}});
    }
    return Json{{"authorized_keys_cleaned", std::move(cleaned)},
                {"public_key_unknown", cleanup.public_key_unknown},
                {"refused_links", cleanup.refused_links},
                {"removed_files", cleanup.removed_files}};
}

Result<SshKeyCleanup> delete_self_ssh_key(const fs::path& key_dir,
                                          const std::vector<std::string>& authorized_keys_files) {
    SshKeyCleanup result;
    const auto key = read_device_public_key(key_dir);
    result.public_key_unknown = !key;
    // With the key unknown no authorized_keys file is opened, yet the key files are still deleted
    // below.
    if (key) {
        for (const std::string& path : authorized_keys_files) {
            std::uint64_t dropped = 0;
            auto outcome = clean_keys_file(path, *key, dropped);
            // Returning here keeps the key files, so a later run can still read the key; files
            // cleaned before the failure then count as skipped.
            if (!outcome) return std::unexpected(outcome.error());
            if (*outcome == Outcome::refused) result.refused_links.push_back(path);
            if (*outcome == Outcome::cleaned) {
                result.authorized_keys_cleaned.push_back({.file = path, .lines = dropped});
            }
        }
    }
    auto removed = remove_key_files(key_dir);
    if (!removed) return std::unexpected(removed.error());
    result.removed_files = std::move(*removed);
    return result;
}

}  // namespace telvoro
