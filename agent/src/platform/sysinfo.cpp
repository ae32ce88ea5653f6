// The Linux system information reader over /proc and /sys.

#include "platform/sysinfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/text.h"

namespace telvoro::platform {

namespace fs = std::filesystem;

namespace {

// Counters can go backwards, for instance after a reset; unsigned subtraction would then wrap to a
// huge number.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A one-line kernel value, trimmed; none when unreadable or empty.
std::optional<std::string> read_value(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    std::string_view value = trim(*text);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// An absolute path of the system seen under the reader's root.
fs::path under_root(const SysinfoSources& sources, std::string_view absolute) {
    // The leading slash must go, since joining a path with an absolute one drops the left side:
    // root / "/home" would be "/home". For "/" nothing remains, and the root itself is returned.
    fs::path relative = fs::path(absolute).relative_path();
    return relative.empty() ? sources.root : sources.root / relative;
}

// Whether the block device behind `device` ("/dev/sdb1") says it is removable;
// a partition asks its whole disk.
bool is_removable_device(const SysinfoSources& sources, std::string_view device) {
    if (!device.starts_with("/dev/")) return false;
    std::error_code ec;
    // /dev/mapper and /dev/disk/by-* names are links to the kernel's name.
    fs::path resolved = fs::weakly_canonical(under_root(sources, device), ec);
    // Following the links turns a mapper name into the kernel's own, such as dm-0, which is the
    // name listed under sys/class/block. On error the name is taken from the path as given.
    std::string name = (ec ? fs::path(device) : resolved).filename().string();
    if (name.empty()) return false;
    // The class entry is a link into the device tree, where a partition's directory lies inside
    // its disk's: for .../sdb/sdb1 the parent is sdb, which holds the flag.
    fs::path block = fs::canonical(sources.root / "sys/class/block" / name, ec);
    if (ec) return false;
    auto flag = read_value(block / "removable");
    if (!flag && fs::exists(block / "partition", ec))
        flag = read_value(block.parent_path() / "removable");
    return flag == "1";
}

std::uint64_t page_size_of(const SysinfoSources& sources) {
    // A page size set in the sources wins over the running system's.
    if (sources.page_size != 0) return sources.page_size;
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// `cores` is written only when the file could be read, so callers set it to 0 beforehand.
std::optional<CpuTimes> read_cpu_times(const SysinfoSources& sources, std::uint64_t* cores) {
    auto text = read_file(sources.root / "proc/stat");
    if (!text) return std::nullopt;
    ProcStat stat = parse_proc_stat(*text);
    if (cores != nullptr) *cores = stat.cores;
    return stat.all;
}

// The numeric entries of /proc.
std::vector<std::uint32_t> list_pids(const SysinfoSources& sources) {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    // An error while listing ends the loop, and the pids found so far are returned.
    for (fs::directory_iterator it(sources.root / "proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        auto pid = parse_u64_saturating(it->path().filename().string());
        // A number too large for a pid is skipped, not cut down to 32 bits, where it could pass
        // for another process.
        if (pid && *pid <= std::numeric_limits<std::uint32_t>::max()) {
            pids.push_back(static_cast<std::uint32_t>(*pid));
        }
    }
    return pids;
}

}  // namespace

std::string_view default_os_type() {
#ifdef __APPLE__
    return "Darwin";
#else
    return "Linux";
#endif
}

std::optional<VolumeSpace> statvfs_space(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Block counts are in units of f_frsize; f_bsize stands in when that is 0. For example, 1000
    // blocks of 4096 bytes give 4096000.
    std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return VolumeSpace{.total = saturating_mul(info.f_blocks, unit),
                       .available = saturating_mul(info.f_bavail, unit)};
}

HostFacts read_host_facts(const SysinfoSources& sources) {
    HostFacts facts;
    fs::path kernel = sources.root / "proc/sys/kernel";
    facts.hostname = read_hostname(sources);
    facts.os_type = read_value(kernel / "ostype");
    facts.kernel = read_value(kernel / "osrelease");
    auto release = read_file(sources.root / "etc/os-release");
    // The second path is tried only when the first cannot be read, not when it lacks a version.
    if (!release) release = read_file(sources.root / "usr/lib/os-release");
    if (release) facts.os_version = parse_os_release_version(*release);
    return facts;
}

std::optional<std::string> read_hostname(const SysinfoSources& sources) {
    return read_value(sources.root / "proc/sys/kernel/hostname");
}

std::optional<MemoryInfo> read_memory(const SysinfoSources& sources) {
    auto text = read_file(sources.root / "proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
}

bool read_hypervisor_flag(const SysinfoSources& sources) {
    auto text = read_file(sources.root / "proc/cpuinfo");
    return text && parse_cpuinfo_hypervisor(*text);
}

LoadAverage read_load_average(const SysinfoSources& sources) {
    auto text = read_file(sources.root / "proc/loadavg");
    if (!text) return {};
    return parse_loadavg(*text).value_or(LoadAverage{});
}

std::vector<VolumeInfo> read_volumes(const SysinfoSources& sources) {
    auto text = read_file(sources.root / "proc/mounts");
    if (!text) return {};
    std::vector<VolumeInfo> volumes;
    for (VolumeInfo& volume : parse_mounts(*text)) {
        auto space =
            sources.space ? sources.space(under_root(sources, volume.mount)) : std::nullopt;
        // A volume whose space cannot be told is left out, so without a `space` function the list
        // is empty.
        if (!space) continue;
        volume.total = space->total;
        volume.available = space->available;
        volume.removable = is_removable_device(sources, volume.device);
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

SystemReader::SystemReader(SysinfoSources sources) : sources_(std::move(sources)) {}

// Usage is the busy share of the ticks since the previous successful read, so the first call gives
// 0. If total goes from 1000 to 1400 and busy from 300 to 400, the result is 100 * 100 / 400 = 25
// percent.
void SystemReader::refresh_cpu() {
    std::uint64_t cores = 0;
    auto now = read_cpu_times(sources_, &cores);
    cores_ = cores;
    // The old baseline stays, so the next successful read measures over the longer interval.
    if (!now) {
        cpu_usage_ = 0;
        return;
    }
    cpu_usage_ = 0;
    if (cpu_before_) {
        std::uint64_t total = sub_or_zero(now->total, cpu_before_->total);
        std::uint64_t busy = sub_or_zero(now->busy, cpu_before_->busy);
        // Two reads within the same tick leave no interval to divide by; usage then stays 0.
        if (total > 0) {
            cpu_usage_ = saturating_cast<float>(static_cast<double>(busy) * 100.0 /
                                                static_cast<double>(total));
        }
    }
    cpu_before_ = now;
}

void SystemReader::refresh_memory() {
    memory_ = read_memory(sources_).value_or(MemoryInfo{});
}

// Compares each process's ticks with those of the previous call, scaled so that 100 percent is one
// processor. With 4 cores and 800 machine ticks passed, one processor had 200, so a process that
// used 100 shows 50 percent, and one with several busy threads can exceed 100. The baseline is
// separate from refresh_cpu's, so either can be called without shortening the other's interval.
void SystemReader::refresh_processes() {
    std::uint64_t cores = 0;
    auto machine = read_cpu_times(sources_, &cores);
    // The machine's ticks are summed over its processors; one processor's
    // share of the interval is the sum divided by their number.
    double ticks_per_cpu = 0;
    if (machine && process_cpu_before_ && cores > 0) {
        ticks_per_cpu =
            static_cast<double>(sub_or_zero(machine->total, process_cpu_before_->total)) /
            static_cast<double>(cores);
    }
    const std::uint64_t page_size = page_size_of(sources_);

    std::map<std::uint32_t, std::uint64_t> ticks_now;
    std::vector<ProcessInfo> processes;
    for (std::uint32_t pid : list_pids(sources_)) {
        fs::path dir = sources_.root / "proc" / std::to_string(pid);
        auto stat_text = read_file(dir / "stat");
        auto stat = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
        if (!stat) continue;  // gone since the listing
        ProcessInfo info{.pid = pid, .name = std::move(stat->name)};
        // A process whose statm cannot be read is still listed, just without a memory figure.
        if (auto statm = read_file(dir / "statm")) {
            info.mem_bytes = saturating_mul(parse_statm_resident(*statm).value_or(0), page_size);
        }
        // A pid not seen last time has no baseline and keeps the default percentage. A tick count
        // lower than before, as when a pid was reused, gives 0.
        if (auto before = process_ticks_.find(pid);
            before != process_ticks_.end() && ticks_per_cpu > 0) {
            double used = static_cast<double>(sub_or_zero(stat->cpu_ticks, before->second));
            info.cpu_pct = saturating_cast<float>(used * 100.0 / ticks_per_cpu);
        }
        ticks_now[pid] = stat->cpu_ticks;
        processes.push_back(std::move(info));
    }
    // Replacing the whole map drops the pids that have ended, so it does not grow with every
    // process ever seen.
    process_ticks_ = std::move(ticks_now);
    if (machine) process_cpu_before_ = machine;
    processes_ = std::move(processes);
}

// Matches interfaces by name, since their order and number may change between reads. A total going
// from 5000 to 7500 gives a delta of 2500, and one that fell gives 0. An interface with no earlier
// entry keeps the delta it was parsed with.
void SystemReader::refresh_networks() {
    auto text = read_file(sources_.root / "proc/net/dev");
    std::vector<InterfaceCounters> now =
        text ? parse_net_dev(*text) : std::vector<InterfaceCounters>{};
    for (InterfaceCounters& counters : now) {
        for (const InterfaceCounters& before : networks_) {
            if (before.name != counters.name) continue;
            counters.rx_delta = sub_or_zero(counters.rx_total, before.rx_total);
            counters.tx_delta = sub_or_zero(counters.tx_total, before.tx_total);
            break;
        }
    }
    // Stored only after the comparison, as the old list is the baseline. An unreadable file leaves
    // it empty, and the next call then has nothing to compare with.
    networks_ = std::move(now);
}

}  // namespace telvoro::platform
