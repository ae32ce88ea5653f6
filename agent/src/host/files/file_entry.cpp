#include "host/files/file_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/text.h"

namespace telvoro {

namespace {

std::int64_t mtime_millis(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

Json entry_json(const struct stat& own, const struct stat& shown, std::string_view path) {
    const bool dir = S_ISDIR(shown.st_mode);
    const std::string_view name = last_component(path, true);
    return Json{
        {"attrs", ""},
        {"dir", dir},
        {"link", S_ISLNK(own.st_mode)},
        {"mode", shown.st_mode & 07777},
        {"mtime", mtime_millis(shown)},
        {"name", utf8_lossy(name.empty() ? path : name)},
        {"path", utf8_lossy(path)},
        {"size", dir ? 0 : static_cast<std::uint64_t>(std::max<off_t>(shown.st_size, 0))},
    };
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<Json> describe_entry_at(int dir_fd, const std::string& name, const std::string& path) {
    struct stat own {};
    if (::fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    struct stat shown = own;
    if (S_ISLNK(own.st_mode)) {
        struct stat target {};
        if (::fstatat(dir_fd, name.c_str(), &target, 0) == 0) shown = target;
    }
    return entry_json(own, shown, path);
}

Result<Json> describe_entry(const std::string& path) { return describe_entry_at(AT_FDCWD, path, path); }

namespace {

// What a listing keeps of one entry until it is written: its facts, and its
// name and sort key as places in one shared buffer of text (the key is the
// name itself when lower-casing changes nothing). Kept small: a folder may
// hold hundreds of thousands of entries.
struct ListedEntry {
    std::uint32_t name_at = 0;
    std::uint32_t key_at = 0;
    std::uint16_t name_size = 0;
    std::uint16_t key_size = 0;
    std::uint16_t mode = 0;
    bool dir = false;
    bool link = false;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

struct Listing {
    std::string text;  // lossy names and lower-cased keys, one after the other
    std::vector<ListedEntry> entries;

    std::string_view name(const ListedEntry& e) const { return std::string_view(text).substr(e.name_at, e.name_size); }
    std::string_view key(const ListedEntry& e) const { return std::string_view(text).substr(e.key_at, e.key_size); }

    // The bytes of `text` an entry of that name takes.
    static std::size_t text_bytes(std::string_view raw_name) {
        const std::string name = utf8_lossy(raw_name);
        const std::string key = lower_case_text(name);
        return name.size() + (key != name ? key.size() : 0);
    }

    // False when the shared buffer would pass what its 32-bit places address.
    bool add(ListedEntry entry, std::string_view raw_name) {
        const std::string name = utf8_lossy(raw_name);
        const std::string key = lower_case_text(name);
        if (name.size() > UINT16_MAX || key.size() > UINT16_MAX ||
            text.size() + name.size() + key.size() > UINT32_MAX) {
            return false;
        }
        entry.name_at = static_cast<std::uint32_t>(text.size());
        entry.name_size = static_cast<std::uint16_t>(name.size());
        text += name;
        entry.key_at = entry.name_at;
        entry.key_size = entry.name_size;
        if (key != name) {
            entry.key_at = static_cast<std::uint32_t>(text.size());
            entry.key_size = static_cast<std::uint16_t>(key.size());
            text += key;
        }
        entries.push_back(entry);
        return true;
    }
};

std::optional<ListedEntry> listed_entry(int dir_fd, const char* name) {
    struct stat own {};
    if (::fstatat(dir_fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    struct stat shown = own;
    if (S_ISLNK(own.st_mode)) {
        struct stat target {};
        if (::fstatat(dir_fd, name, &target, 0) == 0) shown = target;
    }
    ListedEntry entry;
    entry.dir = S_ISDIR(shown.st_mode);
    entry.link = S_ISLNK(own.st_mode);
    entry.mode = static_cast<std::uint16_t>(shown.st_mode & 07777);
    entry.mtime = mtime_millis(shown);
    entry.size = entry.dir ? 0 : static_cast<std::uint64_t>(std::max<off_t>(shown.st_size, 0));
    return entry;
}

// One entry as entry_json writes it; `path_start` is the folder's path text
// as an open JSON string ending in "/".
void append_entry(std::string& out, const Listing& listing, const ListedEntry& e, std::string_view path_start) {
    out += R"({"attrs":"","dir":)";
    out += e.dir ? "true" : "false";
    out += R"(,"link":)";
    out += e.link ? "true" : "false";
    out += R"(,"mode":)";
    out += std::to_string(static_cast<unsigned>(e.mode));
    out += R"(,"mtime":)";
    out += std::to_string(e.mtime);
    out += R"(,"name":)";
    append_json_string(out, listing.name(e));
    out += R"(,"path":)";
    out += path_start;
    const std::size_t name_start = out.size();
    append_json_string(out, listing.name(e));
    out.erase(name_start, 1);  // the name continues the path's string
    out += R"(,"size":)";
    out += std::to_string(e.size);
    out += '}';
}

// The folder's path as an open JSON string ending in "/", which each
// entry's name continues, and the text after the last entry.
std::pair<std::string, std::string> listing_frame(std::string_view folder_text) {
    const std::string folder = utf8_lossy(folder_text);
    std::string path_start;
    append_json_string(path_start, join_path(folder, "", true));
    path_start.pop_back();  // left open for each entry's name
    std::string tail = R"(],"path":)";
    append_json_string(tail, folder);
    tail += '}';
    return {std::move(path_start), std::move(tail)};
}

constexpr std::string_view kListingHead = R"({"entries":[)";

// The answer's body a window at a time, over a listing sorted already.
BodyMaker listing_pieces(std::shared_ptr<const Listing> listing, std::string path_start, std::string tail) {
    return [listing = std::move(listing), path_start = std::move(path_start), tail = std::move(tail)] {
        auto next = std::make_shared<std::size_t>(0);
        return json_list_pieces(
            std::string(kListingHead),
            [listing, next, path_start]() -> std::optional<std::string> {
                if (*next >= listing->entries.size()) return std::nullopt;
                std::string text;
                append_entry(text, *listing, listing->entries[(*next)++], path_start);
                return text;
            },
            tail);
    };
}

}  // namespace

struct DirListing::State {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string path_start;
    std::string tail;
    Listing listing;
    // The entries' text as the answer writes them, counted as each is read,
    // so the answer's length is known without making it first.
    std::size_t entries_bytes = 0;
    std::string scratch;
    bool read_whole = false;
    // What a first pass over the names found.
    std::size_t counted_entries = 0;
    std::size_t counted_text = 0;
    bool size_from_count = false;
};

DirListing::DirListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirListing::DirListing(DirListing&&) noexcept = default;
DirListing& DirListing::operator=(DirListing&&) noexcept = default;
DirListing::~DirListing() = default;

Result<DirListing> DirListing::open(UniqueFd folder, std::string folder_text) {
    auto state = std::make_unique<State>();
    state->dir.reset(::fdopendir(folder.get()));
    if (!state->dir) return std::unexpected(Error::from_errno(errno));
    folder.release();  // the DIR owns it now
    std::tie(state->path_start, state->tail) = listing_frame(folder_text);
    return DirListing(std::move(state));
}

bool DirListing::count_some(std::size_t count) {
    State& s = *state_;
    for (std::size_t read = 0; read < count; ++read) {
        const dirent* item = ::readdir(s.dir.get());
        if (item == nullptr) {
            ::rewinddir(s.dir.get());
            s.size_from_count = true;
            return true;
        }
        const std::string_view raw = item->d_name;
        if (raw == "." || raw == "..") continue;
        ++s.counted_entries;
        s.counted_text += Listing::text_bytes(raw);
    }
    return false;
}

std::size_t DirListing::counted_memory() const {
    const State& s = *state_;
    // Each entry kept, and as much again in the sort's buffer at most.
    return s.counted_entries * 2 * sizeof(ListedEntry) + s.counted_text;
}

Result<bool> DirListing::read_some(std::size_t count) {
    State& s = *state_;
    if (s.read_whole) return true;
    if (s.size_from_count) {
        // Sized once from the count, when reading starts and its memory is
        // held: growth would leave up to half unused.
        s.size_from_count = false;
        s.listing.entries.reserve(s.counted_entries);
        s.listing.text.reserve(std::min<std::size_t>(s.counted_text, UINT32_MAX));
    }
    for (std::size_t read = 0; read < count; ++read) {
        const dirent* item = ::readdir(s.dir.get());
        if (item == nullptr) {
            s.read_whole = true;
            s.dir.reset();
            return true;
        }
        const std::string_view raw = item->d_name;
        if (raw == "." || raw == "..") continue;
        auto entry = listed_entry(::dirfd(s.dir.get()), item->d_name);
        if (!entry) continue;
        if (!s.listing.add(*entry, raw)) return std::unexpected(Error::from_errno(EFBIG));
        s.scratch.clear();
        append_entry(s.scratch, s.listing, s.listing.entries.back(), s.path_start);
        s.entries_bytes += s.scratch.size();
    }
    return false;
}

std::size_t DirListing::body_length() const {
    const State& s = *state_;
    const std::size_t count = s.listing.entries.size();
    return kListingHead.size() + s.entries_bytes + (count > 0 ? count - 1 : 0) + s.tail.size();
}

Result<BodyMaker> DirListing::finish_pieces() {
    State& s = *state_;
    if (!s.read_whole) return fail("the folder is not read whole");
    auto listing = std::make_shared<Listing>(std::move(s.listing));
    // Growth left up to half of each unused; give it back before the answer is made.
    listing->entries.shrink_to_fit();
    listing->text.shrink_to_fit();
    std::stable_sort(listing->entries.begin(), listing->entries.end(),
                     [&listing](const ListedEntry& a, const ListedEntry& b) {
                         if (a.dir != b.dir) return a.dir;
                         return listing->key(a) < listing->key(b);
                     });
    return listing_pieces(std::move(listing), s.path_start, s.tail);
}

Result<std::string> DirListing::finish() {
    auto maker = finish_pieces();
    if (!maker) return std::unexpected(maker.error());
    std::string text;
    const BodyPieces pieces = (*maker)();
    while (pieces(text, SIZE_MAX)) {
    }
    return text;
}

Result<std::string> list_dir_json(UniqueFd folder, std::string_view folder_text) {
    auto listing = DirListing::open(std::move(folder), std::string(folder_text));
    if (!listing) return std::unexpected(listing.error());
    auto whole = listing->read_some(SIZE_MAX);
    if (!whole) return std::unexpected(whole.error());
    return listing->finish();
}

namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Result<DigestCtx> new_sha256() {
    DigestCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: no digest");
    return ctx;
}

// Feeds up to `bytes` more of `fd` into the digest: the hex digits at the
// end of the file, none while there is more.
Result<std::optional<std::string>> digest_some(int fd, EVP_MD_CTX* ctx, std::vector<unsigned char>& buffer,
                                               std::uint64_t bytes) {
    std::uint64_t taken = 0;
    while (taken < bytes) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (got == 0) {
            Sha256Digest digest{};
            unsigned int length = 0;
            EVP_DigestFinal_ex(ctx, digest.data(), &length);
            return std::optional<std::string>(hex_lower(digest));
        }
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
        taken += static_cast<std::uint64_t>(got);
    }
    return std::optional<std::string>();
}

}  // namespace

struct FileHashing::State {
    UniqueFd file;
    DigestCtx ctx;
    std::vector<unsigned char> buffer;
};

FileHashing::FileHashing(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileHashing::FileHashing(FileHashing&&) noexcept = default;
FileHashing& FileHashing::operator=(FileHashing&&) noexcept = default;
FileHashing::~FileHashing() = default;

Result<FileHashing> FileHashing::start(UniqueFd file) {
    auto ctx = new_sha256();
    if (!ctx) return std::unexpected(ctx.error());
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    state->ctx = std::move(*ctx);
    state->buffer.resize(kFileReadStep);
    return FileHashing(std::move(state));
}

Result<std::optional<std::string>> FileHashing::step(std::uint64_t bytes) {
    return digest_some(state_->file.get(), state_->ctx.get(), state_->buffer, bytes);
}

Result<std::string> sha256_of_fd(int fd) {
    auto ctx = new_sha256();
    if (!ctx) return std::unexpected(ctx.error());
    std::vector<unsigned char> buffer(kFileReadStep);
    auto digest = digest_some(fd, ctx->get(), buffer, UINT64_MAX);
    if (!digest) return std::unexpected(digest.error());
    return std::move(**digest);
}

Result<std::string> sha256_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    return sha256_of_fd(fd.get());
}

}  // namespace telvoro
