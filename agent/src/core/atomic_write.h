#pragma once
// Replacing a file whole, so a reader sees the old content or the new, never a torn file.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace telvoro {

// Writes ".<name>.<pid>.tmp" beside the target, syncs it and renames it over the
// target; the parent chain is created first. The temporary file has mode 0600
// when owner_only is set, else 0666 (both before the umask). On failure the
// target is untouched and the error is the operating system's.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes, bool owner_only);
Status write_file_atomically_default(const std::filesystem::path& target, std::string_view bytes);

// The value pretty-printed (two-blank indent, no final line end), written as above.
Status write_json_file(const std::filesystem::path& target, const nlohmann::ordered_json& value);
Status write_json_file(const std::filesystem::path& target, const nlohmann::json& value);

}  // namespace telvoro
