#pragma once
// The Device Lumo state folder: where it is, the files it holds, how they are
// written (whole, mode 0600) and read (regular files only, size capped).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "devicelumo/device_key.h"

namespace telvoro::devicelumo {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultStateDir = "/var/lib/telvoro-devicelumo";

struct PendingEnrolment {
    std::string lobby_code;
    std::string name;
    std::vector<std::string> tags;
};

struct LumoIdentity {
    std::string device_id;
    std::string company;
    std::string install_id;
    std::string public_key;
    std::uint64_t enrolled_at = 0;
};

// The option's value when not blank, else TELVORO_DEVICELUMO_STATE_DIR, else the default.
fs::path resolve_state_dir(const std::optional<std::string>& option);

Status create_state_dir(const fs::path& dir);

// Replaces the file atomically with mode 0600 through ".<name>.tmp<pid>".
Status write_state_file(const fs::path& path, std::string_view bytes);
Status write_json_state_file(const fs::path& path, const OrderedJson& value);
Status write_status_json(const fs::path& state_dir, const OrderedJson& document);

// The bytes of a regular file of at most `cap` bytes, opened without waiting
// (a FIFO or a folder in its place is an error, not a hang) and without
// following a link at the path: the folder's files are the service's own, and
// the operator's commands, run as root, must not read elsewhere through them.
inline constexpr std::size_t kMaxStateFileBytes = 4 << 20;
Result<std::string> read_state_bytes(const fs::path& path, std::size_t cap = kMaxStateFileBytes);
std::optional<Json> read_json_file(const fs::path& path);

// Group or other bits on an existing file: set it to 0600 and say so.
void repair_file_mode(const fs::path& path);

Result<DeviceKey> read_device_key_file(const fs::path& state_dir);
std::optional<DeviceKey> read_device_key(const fs::path& state_dir);
Status write_device_key(const fs::path& state_dir, const DeviceKey& key);

std::optional<LumoIdentity> read_identity_file(const fs::path& state_dir);
Status write_identity_file(const fs::path& state_dir, const LumoIdentity& identity);
std::optional<PendingEnrolment> read_enrol_file(const fs::path& state_dir);
Status write_enrol_file(const fs::path& state_dir, const PendingEnrolment& pending);
void remove_enrol_file(const fs::path& state_dir);
// device.key, identity.json, enrol.json and config.json; install_id, status.json and audit.log stay.
void remove_state_files(const fs::path& state_dir);
// The files that hold a secret: the key's seed, the pending Device Lobby
// Code, and the last config with its targets' inbound ids.
std::vector<fs::path> secret_state_files(const fs::path& state_dir);

bool is_valid_install_id(std::string_view text);
bool is_lobby_code(std::string_view text);
std::vector<std::string> parse_lumo_tags(std::string_view text);


}  // namespace telvoro::devicelumo
