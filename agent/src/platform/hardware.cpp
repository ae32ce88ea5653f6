/*
 * Reads identifiers of the machine's hardware and decides whether the process runs in a container.
 * File lookups go through a HostRoot, whose root is put before each path and whose env answers for
 * variables, so the same code can examine another tree. Files that cannot be read count as no
 * identifier or as no sign of a container, not as failures. in_container keeps its first answer
 * for the life of the process.
 */
#include "platform/hardware.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "platform/programs.h"

namespace telvoro::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kRuntimeNames{"docker", "podman",     "oci",
                                                        "containerd", "crio", "cri-o"};
constexpr std::array<std::string_view, 6> kCgroupMarkers{"docker", "containerd", "kubepods",
                                                         "libpod", "podman",     "crio"};
constexpr std::array<std::string_view, 4> kMountMarkers{"/docker/", "containerd",
                                                        "/containers/storage/", "/var/lib/kubelet"};

// Joining an absolute path would replace the root, so leading slashes go first: root "/tmp/h" with
// "/proc/1/cgroup" gives "/tmp/h/proc/1/cgroup".
fs::path under(const HostRoot& host, std::string_view absolute) {
    while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
    return host.root / absolute;
}

// The file's bytes; none when it cannot be read.
std::optional<std::string> file_text(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// An unreadable or missing file reads as empty.
std::string read_text_or_empty(const HostRoot& host, std::string_view absolute) {
    return read_file(under(host, absolute)).value_or(std::string{});
}

bool path_exists(const HostRoot& host, std::string_view absolute) {
    std::error_code ec;
    return fs::exists(under(host, absolute), ec);
}

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        // With no newline left, substr(0, npos) is the whole rest, so an unfinished last line is
        // still passed on. A text that ends in a newline yields no extra empty line.
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

bool contains_any(std::string_view text, std::span<const std::string_view> markers) {
    return std::ranges::any_of(markers, [&](std::string_view m) { return text.find(m) != text.npos; });
}

// The third part of a cgroup line split at ':' into at most three parts.
bool cgroup_line_has_marker(std::string_view line) {
    auto first = line.find(':');
    if (first == line.npos) return false;
    auto second = line.find(':', first + 1);
    if (second == line.npos) return false;
    // Further colons stay in this last part, the cgroup's path. "0::/kubepods/x" is searched as
    // "/kubepods/x", while a marker among the controller names before it does not count.
    return contains_any(line.substr(second + 1), kCgroupMarkers);
}

// The fifth field of a mountinfo line is the mount point. "36 35 0:32 / / rw - overlay overlay
// rw,lowerdir=/var/lib/docker/x" passes: its fields[4] is "/", the type is overlay and "/docker/"
// occurs. An overlay mounted elsewhere, as on a host that runs containers, does not.
bool mount_line_is_container_root(std::string_view line) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (true) {
        auto start = rest.find_first_not_of(" \t\r\v\f");
        if (start == rest.npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\r\v\f");
        fields.push_back(rest.substr(0, end));
        if (end == rest.npos) break;
        rest.remove_prefix(end);
    }
    return fields.size() >= 5 && fields[4] == "/" && line.find(" - overlay ") != line.npos &&
           contains_any(line, kMountMarkers);
}

// Presence is what counts: a variable set to an empty value is set.
bool env_is_set(const HostRoot& host, std::string_view name) { return host.env(name).has_value(); }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The bytes come back as the file holds them, a line end included.
std::optional<std::string> read_board_serial(const HostRoot& host) {
    return file_text(under(host, "/sys/class/dmi/id/board_serial"));
}

std::optional<std::string> read_firmware_uuid(const HostRoot& host) {
    return file_text(under(host, "/sys/class/dmi/id/product_uuid"));
}

std::optional<std::string> read_network_adapter_address(const HostRoot& host) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(under(host, "/sys/class/net"), ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(it->path());
    }
    // A directory lists its entries in no fixed order; sorting by name makes the same set of
    // adapters give the same choice each time.
    std::ranges::sort(names, [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    for (const auto& dir : names) {
        // Virtual interfaces (lo, bridges, tunnels) have no device entry.
        std::error_code dev_ec;
        if (!fs::exists(fs::symlink_status(dir / "device", dev_ec))) continue;
        // The first adapter with a device entry decides: if its address cannot be read the result
        // is none, and no later adapter is tried.
        return file_text(dir / "address");
    }
    return std::nullopt;
}

std::vector<HardwareIdSource> hardware_id_sources(const HostRoot& host) {
#ifdef __APPLE__
    (void)host;
    return {{"firmware uuid", [] { return read_macos_platform_uuid(); }}};
#else
    // Each source holds its own copy of host, so it can be called after the argument is gone.
    // Nothing is read until then.
    return {
        {"board serial", [host] { return read_board_serial(host); }},
        {"firmware uuid", [host] { return read_firmware_uuid(host); }},
        {"network adapter", [host] { return read_network_adapter_address(host); }},
    };
#endif
}

// A line such as "IOPlatformUUID" = "AB-12", quotes included, gives AB-12. The first match is
// kept; for_each_line cannot be stopped early, so later lines are passed over.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view text) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (found) return;
        auto eq = line.find('=');
        if (eq == line.npos) return;
        if (strip_quotes(trim(line.substr(0, eq))) != "IOPlatformUUID") return;
        found = std::string(strip_quotes(trim(line.substr(eq + 1))));
    });
    return found;
}

std::optional<std::string> read_macos_platform_uuid() {
    auto run = run_named_program("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
    if (!run) return std::nullopt;
    return parse_ioreg_platform_uuid(run->out);
}

bool is_container_runtime_name(std::string_view name) {
    return std::ranges::find(kRuntimeNames, name) != kRuntimeNames.end();
}

bool detect_kubernetes(const HostRoot& host) {
    return env_is_set(host, "KUBERNETES_SERVICE_HOST") ||
           read_text_or_empty(host, "/proc/1/cgroup").find("kubepods") != std::string::npos;
}

bool detect_container(const HostRoot& host) {
    if (detect_kubernetes(host) || path_exists(host, "/var/run/secrets/kubernetes.io")) return true;

    bool found = false;
    for_each_line(read_text_or_empty(host, "/proc/1/cgroup"),
                  [&](std::string_view line) { found = found || cgroup_line_has_marker(line); });
    if (found) return true;
    for_each_line(read_text_or_empty(host, "/proc/self/mountinfo"),
                  [&](std::string_view line) { found = found || mount_line_is_container_root(line); });
    if (found) return true;

    if (path_exists(host, "/run/.containerenv")) return true;
    const std::string named = read_text_or_empty(host, "/run/systemd/container");
    // Here the whole name must match, after trimming and lowering: "Docker" with a line end
    // counts, "docker-x" does not. The cgroup and mount markers above match anywhere in their
    // text.
    if (is_container_runtime_name(to_lower_ascii(trim(named)))) return true;
    auto var = host.env("container");
    return var && is_container_runtime_name(to_lower_ascii(trim(*var)));
}

bool in_container() {
#ifdef __APPLE__
    return false;
#else
    // Detected at the first call, which the language makes safe between threads; a later change in
    // files or environment is not noticed.
    static const bool found = detect_container();
    return found;
#endif
}

}  // namespace telvoro::platform
