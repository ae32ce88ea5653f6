#pragma once
// A folder of the home listed as the home's owner could list it: opened with
// the owner's rights beneath the folder a ShownFiles reader is bound to (no
// link out of it, nothing of a folder only root may read), its entries read a
// few at a time as they are asked for, so a folder of any size costs a small
// buffer. A walk that needs its names in an order takes them in windows: each
// pass over the folder keeps only the next few after the last one given.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "host/files/shown_files.h"
#include "platform/folder_entries.h"

namespace telvoro {

class ShownFolder {
public:
    struct Entry {
        std::string name;
        unsigned char type = 0;  // the d_type the listing gave (DT_UNKNOWN: not told)
    };

    // A folder with no entries.
    ShownFolder();
    ~ShownFolder();
    ShownFolder(ShownFolder&&) noexcept;
    ShownFolder& operator=(ShownFolder&&) noexcept;

    // `folder` as `reader` opens folders to list them (ShownFiles::open_listing).
    static Result<ShownFolder> open(const ShownFiles& reader, const std::filesystem::path& folder);

    // The next entry, "." and ".." left out; none at the end, or once the
    // folder could not be read further.
    std::optional<Entry> next();
    // Back to the first entry; false when the folder cannot be read again.
    bool rewind();

    // An entry's status as the owner sees it: a link followed when `follow`.
    // `name` may go deeper ("a/b"), the owner's rights judging every step.
    [[nodiscard]] std::optional<struct stat> status(const std::string& name, bool follow) const;
    // Whether the entry is a folder: a link followed when `follow`.
    [[nodiscard]] bool is_folder(const Entry& entry, bool follow) const;

private:
    ShownFiles reader_;
    UniqueFd fd_;
    platform::FolderEntries entries_;
};

// The names of a folder in the order `less` gives, at most `window` of them
// held at once: every `window` names cost one more pass over the folder.
// Names `wanted` refuses are never held. A stop ends the walk.
class OrderedNames {
public:
    using Less = std::function<bool(const std::string&, const std::string&)>;
    using Wanted = std::function<bool(std::string_view)>;

    OrderedNames(ShownFolder folder, Less less, Wanted wanted, std::size_t window, std::stop_token stop = {});

    // The next name in order; none at the end, at a stop, or when the folder
    // could not be read again for the next window.
    std::optional<std::string> next();
    // Whether the walk ended early (a stop or a folder that failed on a later pass).
    [[nodiscard]] bool cut_short() const { return cut_short_; }
    // The folder walked, to look at a name it gave.
    [[nodiscard]] const ShownFolder& folder() const { return folder_; }

private:
    bool fill();

    ShownFolder folder_;
    Less less_;
    Wanted wanted_;
    std::size_t window_;
    std::stop_token stop_;
    std::vector<std::string> batch_;  // the window, in order
    std::size_t given_ = 0;
    std::optional<std::string> last_;
    bool first_pass_ = true;
    bool last_window_ = false;
    bool cut_short_ = false;
};

}  // namespace telvoro
