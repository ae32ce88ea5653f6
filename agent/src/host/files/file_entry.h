#pragma once
// How the file API describes a path, lists a folder and hashes a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/answer_body.h"
#include "host/files/beneath.h"

namespace telvoro {

// Files are read this much at a time, so memory stays flat for any size.
inline constexpr std::size_t kFileReadStep = 262144;

// {"attrs","dir","link","mode","mtime","name","path","size"} of a path. A
// symbolic link is described by what it points to when that can be read,
// else by its own metadata; "link" is true either way.
Result<Json> describe_entry(const std::string& path);
// The same for the entry `name` of an open folder; `path` is the entry's
// full text, written as "path", its last component as "name".
Result<Json> describe_entry_at(int dir_fd, const std::string& name, const std::string& path);

// The answer of "list" as compact JSON text, {"entries":[...],"path":...},
// the same bytes as the tree of describe_entry values would give. Entries come
// folders first, then by lower-cased name byte by byte, in a stable order; an
// entry that cannot be described (one that vanished while the folder was read)
// is left out. Only each entry's facts and name are held until the sort, and
// the text is sized before it is written, so memory stays near the answer's size.
Result<std::string> list_dir_json(UniqueFd folder, std::string_view folder_text);

// list_dir_json a slice at a time, so a folder of any size is read in short
// steps; the answer is the same bytes.
class DirListing {
public:
    static Result<DirListing> open(UniqueFd folder, std::string folder_text);
    DirListing(DirListing&&) noexcept;
    DirListing& operator=(DirListing&&) noexcept;
    ~DirListing();

    // Counts up to `count` more names, keeping none, so what the entries will
    // hold is known before they are read; true once the folder is counted
    // whole, when reading starts again from its first name. Run to the end
    // before read_some, or not at all.
    bool count_some(std::size_t count);
    // What the entries counted hold at most while they are read, sorted and
    // written: a folder that grew since holds somewhat more.
    [[nodiscard]] std::size_t counted_memory() const;
    // Reads up to `count` more entries; true once the folder is read whole.
    Result<bool> read_some(std::size_t count);
    // The answer's text, once the folder is read whole.
    Result<std::string> finish();
    // The same made a window at a time, as often as asked: the listing is
    // kept, its text never whole. Leaves this listing empty.
    Result<BodyMaker> finish_pieces();
    // The answer's length in bytes, once the folder is read whole, before
    // finish_pieces.
    [[nodiscard]] std::size_t body_length() const;

private:
    struct State;
    explicit DirListing(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The SHA-256 of an open file, read a step at a time.
class FileHashing {
public:
    static Result<FileHashing> start(UniqueFd file);
    FileHashing(FileHashing&&) noexcept;
    FileHashing& operator=(FileHashing&&) noexcept;
    ~FileHashing();

    // Reads up to `bytes` more (in kFileReadStep reads); the 64 hex digits
    // once the end is reached, none while there is more, or the read error.
    Result<std::optional<std::string>> step(std::uint64_t bytes);

private:
    struct State;
    explicit FileHashing(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// 64 lower-case hex digits, or the read error.
Result<std::string> sha256_file(const std::string& path);
Result<std::string> sha256_of_fd(int fd);

}  // namespace telvoro
