/*
 * Builds a JSON description of this machine from a host file tree and a few injected callbacks.
 * collect_device_facts asks the sources one after another and adds a member only when its source
 * gave a usable answer, while kind and os fall through a chain of checks that ends in a default.
 * File checks go through the root in FactsSources, so a fixture tree can replace the real one. The
 * overload without arguments wires in the running system, and nothing is cached between calls.
 */
#include "devicelumo/facts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/text.h"
#include "core/fingerprint.h"
#include "core/options.h"
#include "devicelumo/state_files.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace telvoro::devicelumo {

namespace {

// Searched for as substrings of lower-cased text, so an entry with a capital letter could not
// match.
constexpr std::array<std::string_view, 14> kVmMarkers{
    "kvm",       "qemu", "vmware", "virtualbox", "xen",       "hyper-v", "virtual machine", "amazon ec2",
    "google compute engine", "openstack", "bochs", "parallels", "droplet", "hetzner vserver"};

// A file that cannot be read gives empty text, so callers need no check. The leading slashes must
// go because joining an absolute path would replace host.root instead of extending it.
std::string read_text_or_empty(const platform::HostRoot& host, std::string_view absolute) {
    while (absolute.starts_with('/')) absolute.remove_prefix(1);
    // System files, which may be links (/etc/os-release usually is).
    return read_file(host.root / absolute, {.max_bytes = 1 << 20}).value_or(std::string());
}

// The callback cannot stop the walk, so a caller that wants only the first match has to ignore
// later lines itself.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    for (std::string_view line : split(text, '\n')) f(line);
}

// The container test runs first because a container can see the DMI files of the machine below it
// and would otherwise be reported as vm or bare_metal.
std::string machine_kind(const FactsSources& s) {
    const bool container = platform::detect_container(s.host) || (s.in_container && s.in_container());
    if (container) return platform::detect_kubernetes(s.host) ? "kubernetes" : "docker";
    if (platform::system_name() != "linux") return "other";
    // Unreadable files add nothing but the separators, so without DMI data no marker matches and
    // the hypervisor flag decides alone.
    const std::string dmi = to_lower_ascii(read_text_or_empty(s.host, "/sys/class/dmi/id/sys_vendor") + " " +
                                           read_text_or_empty(s.host, "/sys/class/dmi/id/product_name") + " " +
                                           read_text_or_empty(s.host, "/sys/class/dmi/id/board_vendor"));
    const bool vm = std::ranges::any_of(kVmMarkers, [&](std::string_view m) { return dmi.find(m) != dmi.npos; });
    if (vm || platform::read_hypervisor_flag({.root = s.host.root})) return "vm";
    return "bare_metal";
}

// Removes every such quote at both ends, matched in pairs or not.
std::string_view strip_all(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

std::string os_text(const FactsSources& s) {
    std::string found;
    for_each_line(read_text_or_empty(s.host, "/etc/os-release"), [&](std::string_view line) {
        // The prefix is 12 characters long, hence substr(12). An empty value leaves found empty,
        // so a later PRETTY_NAME line may still fill it.
        if (!found.empty() || !line.starts_with("PRETTY_NAME=")) return;
        std::string_view value = trim(line.substr(12));
        value = trim(strip_all(strip_all(value, '"'), '\''));
        if (!value.empty()) found = first_utf8_chars(value, 120);
    });
    if (!found.empty()) return found;
    auto facts = platform::read_host_facts(platform::SysinfoSources{.root = s.host.root});
    if (facts.os_version && !trim(*facts.os_version).empty()) return *facts.os_version;
    return std::string(platform::system_name());
}

}  // namespace

// IPv4 only. The kernel picks a source address when the socket is connected and getsockname reads
// it back; with no route to the peer the connect fails and there is no address.
std::optional<std::string> outward_local_address() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &peer.sin_addr);
    // Connecting a UDP socket sends nothing; it only picks the route.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    const std::uint32_t host_order = ntohl(local.sin_addr.s_addr);
    if (host_order == 0 || (host_order >> 24) == 127) return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size()) == nullptr) return std::nullopt;
    return std::string(text.data());
}

FactsSources system_facts_sources() {
    return FactsSources{
        .host = {},
        .in_container = is_in_container,
        .cpu_count = []() -> std::optional<std::uint64_t> {
            // sysconf returns -1 on failure, which the cast would turn into a huge count.
            const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
            if (n <= 0) return std::nullopt;
            return static_cast<std::uint64_t>(n);
        },
        .local_ip = outward_local_address,
    };
}

Json collect_device_facts(const FactsSources& s) {
    Json facts = Json::object();
    if (const auto host = platform::read_hostname({.root = s.host.root})) facts["hostname"] = first_utf8_chars(*host, 120);
    facts["kind"] = machine_kind(s);
    facts["os"] = os_text(s);
    // An unset callback counts as no answer, since calling an empty std::function throws.
    if (auto n = s.cpu_count ? s.cpu_count() : std::nullopt; n && *n > 0) facts["cpu_count"] = *n;
    // Below 1048576 bytes the division would report 0, so the member is left out. 8589934592 bytes
    // become 8192.
    if (auto mem = platform::read_memory({.root = s.host.root}); mem && mem->total >= 1048576) {
        facts["ram_mb"] = mem->total / 1048576;
    }
    if (auto ip = s.local_ip ? s.local_ip() : std::nullopt) facts["local_ip"] = *ip;
    facts["agent_version"] = kAgentVersion;
    return facts;
}

Json collect_device_facts() { return collect_device_facts(system_facts_sources()); }

}  // namespace telvoro::devicelumo
