#include "core/atomic_write.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"

namespace telvoro {

namespace fs = std::filesystem;

Status write_file_atomically(const fs::path& target, std::string_view bytes, bool owner_only) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));

    // The process id in the name keeps two agents (old and new during an update)
    // off each other's temporary file; a failed write leaves it behind.
    const fs::path temp = parent / generated_file_name(".", utf8_lossy(target.filename().string()),
                                                       fmt::format(".{}.tmp", ::getpid()), file_name_limit(parent));
    const mode_t mode = owner_only ? 0600 : 0666;
    return replace_file_via_temp(target, temp, bytes, {.mode = mode, .sync = platform::full_sync});
}

Status write_file_atomically_default(const fs::path& target, std::string_view bytes) {
    return write_file_atomically(target, bytes, false);
}

Status write_json_file(const fs::path& target, const OrderedJson& value) {
    return write_file_atomically_default(target, to_pretty_json(value));
}

Status write_json_file(const fs::path& target, const Json& value) {
    return write_file_atomically_default(target, to_pretty_json(value));
}

}  // namespace telvoro
