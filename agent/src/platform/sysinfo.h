#pragma once
// The system information reader: host facts, processor usage, load averages,
// memory and swap, mounted volumes, interface counters and the process table.
// On Linux everything comes from /proc and /sys under a root folder that tests
// replace with a fixture tree; each file has one small parser of its own.
//
// Usage figures are differences between two refreshes: the first refresh of a
// reader only sets the baseline and reports 0.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro::platform {

struct HostFacts {
    std::optional<std::string> hostname;
    std::optional<std::string> os_type;     // the kernel's system type ("Linux")
    std::optional<std::string> os_version;  // the system's product version
    std::optional<std::string> kernel;      // the kernel release
};

// The system type to report when the kernel does not say.
std::string_view default_os_type();

// All in bytes.
struct MemoryInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::uint64_t used = 0;  // total minus available, 0 when available exceeds total
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

// The 1-, 5- and 15-minute load averages.
using LoadAverage = std::array<double, 3>;

struct VolumeInfo {
    std::string device;  // as listed ("/dev/sda1", "tmpfs")
    std::string mount;   // mount point, escapes decoded
    std::string fs;      // file system name
    std::uint64_t total = 0;
    std::uint64_t available = 0;  // available to unprivileged users
    bool removable = false;
};

struct InterfaceCounters {
    std::string name;
    std::uint64_t rx_total = 0;  // the interface's counters
    std::uint64_t tx_total = 0;
    std::uint64_t rx_delta = 0;  // since the previous refresh; 0 when a counter went back
    std::uint64_t tx_delta = 0;
};

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_pct = 0;            // of one processor over the time between refreshes
    std::uint64_t mem_bytes = 0;  // resident memory
};

// Total and available bytes of a mounted file system; none when it cannot be asked.
struct VolumeSpace {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
using VolumeSpaceProbe = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;

// statvfs of the path.
std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& path);

struct SysinfoSources {
    std::filesystem::path root = "/";
    // Asked with the mount point under `root`.
    VolumeSpaceProbe space = statvfs_space;
    // Bytes per memory page, for the process table; 0 asks the system.
    std::uint64_t page_size = 0;
};

// ---- parsers, one per file; each takes the file's text ----

// /proc/stat: the aggregate "cpu" line's time counters and the number of "cpuN" lines.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
struct ProcStat {
    std::optional<CpuTimes> all;
    std::uint64_t cores = 0;
};
ProcStat parse_proc_stat(std::string_view text);

// /proc/meminfo (values in kB, converted to bytes with saturation).
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// /proc/loadavg.
std::optional<LoadAverage> parse_loadavg(std::string_view text);

// /proc/net/dev: name and total counters of each interface, in file order.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// /proc/mounts (or /proc/self/mounts): device, mount point and file system of
// each line, sizes left 0.
std::vector<VolumeInfo> parse_mounts(std::string_view text);

// /proc/<pid>/stat: the name and the user plus system time in clock ticks.
struct ProcessStat {
    std::string name;
    std::uint64_t cpu_ticks = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// /proc/<pid>/statm: resident pages.
std::optional<std::uint64_t> parse_statm_resident(std::string_view text);

// /proc/cpuinfo: a "flags" (or "Features") line lists "hypervisor".
bool parse_cpuinfo_hypervisor(std::string_view text);

// /etc/os-release: VERSION_ID, unquoted.
std::optional<std::string> parse_os_release_version(std::string_view text);

// ---- the reader ----

// Host facts (hostname, system type, release, product version).
HostFacts read_host_facts(const SysinfoSources& sources = {});

// The host name, trimmed; none when unreadable or empty.
std::optional<std::string> read_hostname(const SysinfoSources& sources = {});

// Memory and swap; none when unreadable.
std::optional<MemoryInfo> read_memory(const SysinfoSources& sources = {});

// The processor says it runs under a hypervisor.
bool read_hypervisor_flag(const SysinfoSources& sources = {});

// Load averages; zeros when unreadable.
LoadAverage read_load_average(const SysinfoSources& sources = {});

// The mounted volumes in the order the system lists them, with their sizes
// and removable flag; a volume whose size cannot be asked is left out.
std::vector<VolumeInfo> read_volumes(const SysinfoSources& sources = {});

// The refreshing part: keeps the previous counters so that usage and rates
// cover the time between two refreshes. Not shared between threads.
class SystemReader {
public:
    explicit SystemReader(SysinfoSources sources = {});

    // Processor usage of the whole machine since the previous refresh, percent.
    void refresh_cpu();
    [[nodiscard]] float cpu_usage() const { return cpu_usage_; }
    [[nodiscard]] std::uint64_t cpu_count() const { return cores_; }

    void refresh_memory();
    [[nodiscard]] const MemoryInfo& memory() const { return memory_; }

    // Every process with its usage since the previous refresh and its memory.
    void refresh_processes();
    [[nodiscard]] const std::vector<ProcessInfo>& processes() const { return processes_; }

    // Counters and the bytes since the previous refresh; interfaces no
    // longer listed are dropped.
    void refresh_networks();
    [[nodiscard]] const std::vector<InterfaceCounters>& networks() const { return networks_; }

    [[nodiscard]] const SysinfoSources& sources() const { return sources_; }

private:
    SysinfoSources sources_;
    std::optional<CpuTimes> cpu_before_;
    float cpu_usage_ = 0;
    std::uint64_t cores_ = 0;
    MemoryInfo memory_;
    // Processor time of the whole machine at the last process refresh, and of each process.
    std::optional<CpuTimes> process_cpu_before_;
    std::map<std::uint32_t, std::uint64_t> process_ticks_;
    std::vector<ProcessInfo> processes_;
    std::vector<InterfaceCounters> networks_;
};

}  // namespace telvoro::platform
