// Finding the helper binary, asking it for its features, the report listener
// and the local networks it is told to leave alone.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "core/companions.h"
#include "vip/kept_manifest.h"
#include "vip/varnet_client.h"

namespace telvoro::vip {

namespace {

constexpr std::string_view kHelperFile = "telvoro-vip";

// Interfaces of tunnels and VPNs: their networks are not local.
constexpr std::array<std::string_view, 9> kTunnelPrefixes = {"tel", "tun", "utun", "wg", "tap",
                                                             "ppp", "ipsec", "zt", "tailscale"};

// Path, size and modification time together identify one version of a helper file. Only one entry
// is kept, so asking about another path replaces it.
struct FeatureCacheEntry {
    fs::path path;
    off_t size = 0;
    timespec mtime{};
    std::vector<std::string> features;
};

std::mutex& feature_cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<FeatureCacheEntry>& feature_cache() {
    static std::optional<FeatureCacheEntry> entry;
    return entry;
}

std::string dotted(std::uint32_t address) {
    // Expects host byte order, highest octet first: 0xC0A80105 becomes 192.168.1.5.
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// The first line that parses as JSON decides, so blank lines and plain log text before it are
// skipped. If that line is not an object with a "features" array, the result is empty and later
// lines are not looked at.
std::vector<std::string> features_of_output(std::string_view output) {
    for (auto line : split(output, '\n')) {
        auto parsed = parse_json(trim(line));
        if (!parsed) continue;
        std::vector<std::string> features;
        if (parsed->is_object()) {
            if (auto it = parsed->find("features"); it != parsed->end() && it->is_array()) {
                for (const auto& item : *it) {
                    if (item.is_string()) features.push_back(item.get<std::string>());
                }
            }
        }
        return features;
    }
    return {};
}

}  // namespace

fs::path build_varnet_helper_path(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return (folder.empty() ? fs::path(".") : folder) / kHelperFile;
}

// Tries the override, then the staged copy, then the installed one, and returns the first that
// passes its checks. A missing candidate leaves `refusal` alone, so a refused staged copy followed
// by an absent installed one still reports why the staged copy was refused. "not installed"
// remains only when none of them exists.
std::expected<fs::path, std::string> locate_varnet_helper(const std::optional<std::string>& override_path,
                                                          const fs::path& state_dir, const HelperVerify& verify,
                                                          const fs::path& installed_dir) {
    const fs::path staged = build_varnet_helper_path(staged_vipd_path(state_dir));
    std::vector<fs::path> candidates;
    if (override_path) candidates.emplace_back(*override_path);
    candidates.push_back(staged);
    candidates.push_back(installed_dir / kHelperFile);

    std::string refusal = "not installed";
    for (const auto& candidate : candidates) {
        const CompanionFile checked = check_companion_file(candidate);
        if (checked == CompanionFile::Missing) continue;
        if (checked == CompanionFile::Refused) {
            refusal = fmt::format("{} is a link, not executable or writable by others", candidate.string());
            continue;
        }
        if (auto allowed = may_run_with_agent_rights(candidate); !allowed) {
            refusal = fmt::format("{} passed over: {}", candidate.string(), allowed.error().message);
            continue;
        }
        // Only the staged path goes through `verify`. The comparison is by path, so an override
        // that names the staged file is verified as well. Without a verify function the staged
        // copy is refused, not let through.
        if (candidate == staged) {
            Status verified = verify ? verify(candidate) : Status(fail("no check of the kept manifest is available"));
            if (!verified) {
                refusal = fmt::format("{} is refused (R-9): {}", candidate.string(), verified.error().message);
                continue;
            }
        }
        return candidate;
    }
    return std::unexpected(refusal);
}

// The returned descriptor is already bound and listening, so no other process can take the port
// before the helper connects. Close-on-exec keeps the listener from being inherited by programs
// the agent starts.
Result<LocalListener> probe_free_local_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    socklen_t length = sizeof address;
    // Port 0 let the system choose at bind time, so the actual number has to be read back from the
    // socket.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(Error::from_errno(errno));
    }
    return LocalListener{std::move(fd), ntohs(address.sin_port)};
}

std::vector<std::string> local_prefixes(const std::vector<InterfaceAddress>& addresses) {
    std::vector<std::string> prefixes;
    for (const auto& entry : addresses) {
        // Names are matched by their beginning, so wg0 and utun3 both count as tunnels.
        const bool tunnel = std::ranges::any_of(
            kTunnelPrefixes, [&](std::string_view prefix) { return entry.interface.starts_with(prefix); });
        const std::uint32_t first_octet = entry.address >> 24;
        const bool link_local = (entry.address >> 16) == ((169u << 8) | 254u);
        if (tunnel || first_octet == 127 || link_local) continue;
        std::string text = fmt::format("{}/{}", dotted(entry.address & entry.netmask), std::popcount(entry.netmask));
        // Two interfaces on the same network, such as cable and wireless, give the same text,
        // which is kept once at its first position.
        if (std::ranges::find(prefixes, text) == prefixes.end()) prefixes.push_back(std::move(text));
    }
    return prefixes;
}

std::vector<InterfaceAddress> system_interface_addresses() {
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    // A failed listing gives an empty result, which callers cannot tell from a machine without
    // IPv4 addresses.
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, so the null tests come before the
        // family is read, and the family is checked before the casts to sockaddr_in below.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        // The name is copied into a std::string and the numbers are converted to host order, so
        // nothing in `found` points into the list once it is freed.
        found.push_back({entry->ifa_name ? entry->ifa_name : "", ntohl(address->sin_addr.s_addr),
                         ntohl(mask->sin_addr.s_addr)});
    }
    ::freeifaddrs(list);
    return found;
}

// The cache lock is held while the helper runs, so a second caller waits, up to `limit`, and then
// finds the answer cached instead of starting another process. A file that cannot be read by stat
// gives no features and leaves the cache as it was.
std::vector<std::string> query_helper_features(const fs::path& helper, std::chrono::milliseconds limit) {
    struct stat st {};
    if (::stat(helper.c_str(), &st) != 0) return {};
    std::lock_guard lock(feature_cache_mutex());
    auto& cached = feature_cache();
    if (cached && cached->path == helper && cached->size == st.st_size && cached->mtime.tv_sec == st.st_mtim.tv_sec &&
        cached->mtime.tv_nsec == st.st_mtim.tv_nsec) {
        return cached->features;
    }
    SpawnOptions options;
    options.program = helper.string();
    options.args = {"--features"};
    // A helper that does not answer in time is killed and stays featureless
    // until its file changes.
    auto run = run_piped(options, {}, limit);
    std::vector<std::string> features;
    if (run && !run->timed_out) features = features_of_output(run->out);
    // The size and time were read before the run. If the file is replaced meanwhile, the next stat
    // no longer matches this entry and the new file is asked again. Empty answers are cached too.
    cached = FeatureCacheEntry{helper, st.st_size, st.st_mtim, features};
    return features;
}

}  // namespace telvoro::vip
