/*
 * Measures the device once and turns the result into JSON in two shapes. The collector refreshes
 * one reader before and after a pause, so that counters can be read as change over a known
 * interval, then passes the reader's lists through helpers that filter, sort and trim them into
 * plain records. The finished snapshot holds its own data, and either serializer can run on it
 * afterwards: one builds a value with sorted keys, the other a record that keeps the order of
 * assignment. The two spell out the same fields separately, so a field added to the snapshot has
 * to be added to both.
 */
#include "host/monitor/snapshot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "core/options.h"
#include "platform/platform.h"
#include "platform/uptime.h"

namespace telvoro {

namespace {

constexpr std::size_t kMaxProcesses = 10;

// Pseudo and layered file systems say nothing about the device's storage.
constexpr auto kHiddenFileSystems = std::to_array<std::string_view>({
    "autofs",     "binfmt_misc", "bpf",     "cgroup",    "cgroup2",    "configfs",
    "debugfs",    "devfs",       "devpts",  "devtmpfs",  "efivarfs",   "fuse.gvfsd-fuse",
    "fuse.lxcfs", "fuse.portal", "fusectl", "hugetlbfs", "mqueue",     "nsfs",
    "overlay",    "proc",        "pstore",  "ramfs",     "rpc_pipefs", "securityfs",
    "squashfs",   "sysfs",       "tmpfs",   "tracefs",
});

// Catches volumes whose file system type looks ordinary, such as an ext4 mount inside a
// container's storage. Entries carry no trailing slash, because is_under expects the slash right
// after the root: "/run/" would match neither "/run" nor "/run/lock".
constexpr auto kHiddenMountRoots = std::to_array<std::string_view>({
    "/proc",
    "/sys",
    "/dev",
    "/run",
    "/snap",
    "/tmp/snap-private-tmp",
    "/var/lib/docker/overlay2",
    "/var/lib/containers/storage/overlay",
    "/var/snap",
});

// Compares whole path components, not bare prefixes: "/dev/shm" is under "/dev" because its
// character at index 4 is a slash, while "/developer" has an "e" there and is not.
bool is_under(std::string_view mount, std::string_view root) {
    return mount == root ||
           (mount.starts_with(root) && mount.size() > root.size() && mount[root.size()] == '/');
}

// The interval must be above zero. With the collector's 0.5 seconds, 1500 bytes become 3000 per
// second; the fraction of a byte is dropped.
std::uint64_t per_second(std::uint64_t bytes, double interval_s) {
    return saturating_cast<std::uint64_t>(static_cast<double>(bytes) / interval_s);
}

// Missing text becomes an explicit null, so the key stays in the output and readers can tell
// "unknown" from an empty string.
OrderedJson ordered_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

Json sorted_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// JSON has no way to write NaN or infinity. The type is a parameter because both serializers need
// the same rule for their own JSON type.
template <class J>
J finite_or_null(double value) {
    return std::isfinite(value) ? J(value) : J(nullptr);
}

// Keeps the float's value at 64-bit precision, which shows digits the shortest form hides;
// monitor_snapshot_record uses that shortest form instead.
Json widened(float value) { return Json(json_f32(value)); }

}  // namespace

// Either test alone hides a volume: a tmpfs on "/home" falls to its type, an ext4 volume on
// "/var/snap/data" to its mount point. Types must match exactly, including case. The root "/" is
// under none of the hidden roots, so only its type can hide it.
bool is_reportable_volume(const platform::VolumeInfo& volume) {
    if (std::ranges::find(kHiddenFileSystems, volume.fs) != kHiddenFileSystems.end()) return false;
    return std::ranges::none_of(
        kHiddenMountRoots, [&](std::string_view root) { return is_under(volume.mount, root); });
}

// "lo" must match whole, so that a name like "lora0" is kept. The "lo0" prefix also covers names
// that continue after it, and the search that ignores case finds descriptive names such as
// "Loopback Pseudo-Interface 1".
bool is_loopback_interface(std::string_view name) {
    return name == "lo" || name.starts_with("lo0") ||
           to_lower_ascii(name).find("loopback") != std::string::npos;
}

std::vector<MonitorProcess> top_processes(const std::vector<platform::ProcessInfo>& processes) {
    std::vector<MonitorProcess> records;
    records.reserve(processes.size());
    for (const platform::ProcessInfo& process : processes) {
        records.push_back({.pid = process.pid,
                           .name = utf8_lossy(process.name),
                           .cpu_pct = process.cpu_pct,
                           .mem_bytes = process.mem_bytes});
    }
    // Total order, so not-a-number values still give one order.
    std::ranges::stable_sort(records, [](const MonitorProcess& a, const MonitorProcess& b) {
        // A positive result means the first process is busier and goes ahead, which gives the
        // descending order.
        auto by_cpu = std::strong_order(a.cpu_pct, b.cpu_pct);
        if (by_cpu != 0) return by_cpu > 0;
        // Reached only on equal load: of two processes at 5.0 percent, the one with 300 MB
        // precedes the one with 200 MB. If memory is equal too, the stable sort keeps the reader's
        // order.
        return a.mem_bytes > b.mem_bytes;
    });
    // The size test is needed because resize would pad a shorter list with blank records of pid 0.
    if (records.size() > kMaxProcesses) records.resize(kMaxProcesses);
    return records;
}

// The interval must be the one over which the reader's deltas were counted. Only the deltas are
// scaled; the totals pass through as they are.
std::vector<MonitorInterface> interface_records(
    const std::vector<platform::InterfaceCounters>& interfaces, double interval_s) {
    std::vector<MonitorInterface> records;
    for (const platform::InterfaceCounters& counters : interfaces) {
        if (is_loopback_interface(counters.name)) continue;
        records.push_back({.iface = utf8_lossy(counters.name),
                           .rx_bps = per_second(counters.rx_delta, interval_s),
                           .tx_bps = per_second(counters.tx_delta, interval_s),
                           .rx_total = counters.rx_total,
                           .tx_total = counters.tx_total});
    }
    // Interfaces of the same name are all kept, in the reader's order, unlike volumes that share a
    // mount point.
    std::ranges::stable_sort(records, {}, &MonitorInterface::iface);
    return records;
}

std::vector<MonitorDisk> disk_records(const std::vector<platform::VolumeInfo>& volumes) {
    std::vector<MonitorDisk> records;
    for (const platform::VolumeInfo& volume : volumes) {
        if (!is_reportable_volume(volume)) continue;
        records.push_back({.mount = utf8_lossy(volume.mount),
                           .fs = utf8_lossy(volume.fs),
                           .total = volume.total,
                           .available = volume.available,
                           .removable = volume.removable});
    }
    // Stable, so the volume listed first under a mount point is the one kept.
    std::ranges::stable_sort(records, {}, &MonitorDisk::mount);
    // unique compares neighbours only, so it depends on the sort above. For "/", "/data", "/data"
    // it keeps the first two and returns the leftover tail, which still has to be erased.
    auto duplicates = std::ranges::unique(records, {}, &MonitorDisk::mount);
    records.erase(duplicates.begin(), duplicates.end());
    return records;
}

MonitorSnapshot collect_monitor_snapshot(const std::filesystem::path& state_dir) {
    return collect_monitor_snapshot(state_dir, MonitorSources{});
}

MonitorSnapshot collect_monitor_snapshot(const std::filesystem::path& state_dir,
                                         const MonitorSources& sources) {
    platform::SystemReader reader(sources.system);
    // The first round only sets the baseline for the differences. Memory is left out because a
    // single reading is enough for it.
    reader.refresh_cpu();
    reader.refresh_processes();
    reader.refresh_networks();

    if (sources.sleep) {
        sources.sleep(kMonitorPause);
    } else {
        std::this_thread::sleep_for(kMonitorPause);
    }

    // The second round closes the interval. It must use the same reader, which holds the baseline.
    reader.refresh_cpu();
    reader.refresh_memory();
    reader.refresh_processes();
    reader.refresh_networks();

    MonitorSnapshot snapshot;
    snapshot.agent_version = kAgentVersion;
    snapshot.processes = top_processes(reader.processes());
    // The divisor is the nominal pause, 0.5 seconds, not a measured time, so a replaced sleep
    // leaves it unchanged: a delta of 4096 bytes gives 8192 per second.
    const double interval_s = std::chrono::duration<double>(kMonitorPause).count();
    snapshot.net = interface_records(reader.networks(), interval_s);
    snapshot.disks = disk_records(platform::read_volumes(sources.system));

    snapshot.cpu.load = platform::read_load_average(sources.system);
    // Read after the pause, so the time stamps the end of the measurement. It must be set before
    // the host facts below, since the uptime is worked out from it.
    const std::int64_t now = sources.now_unix ? sources.now_unix() : real_clock().now_unix();
    snapshot.at = saturating_cast<std::uint64_t>(now);

    platform::HostFacts facts = platform::read_host_facts(sources.system);
    // The strings are moved out, so facts must not be read after this. Only the system type has a
    // fallback; a missing hostname, version or kernel stays empty and is reported as null.
    snapshot.host = {.hostname = std::move(facts.hostname),
                     .os = facts.os_type.value_or(std::string(platform::default_os_type())),
                     .os_version = std::move(facts.os_version),
                     .kernel = std::move(facts.kernel),
                     .arch = std::string(platform::processor_name()),
                     .uptime_s = platform::uptime_seconds(snapshot.at, sources.system.root)};
    snapshot.cpu.cores = reader.cpu_count();
    snapshot.cpu.usage_pct = reader.cpu_usage();
    const platform::MemoryInfo& memory = reader.memory();
    // Swap in use is derived from total and free. With 2048 total and 512 free it is 1536; when
    // free is not below total it is 0, because the unsigned subtraction would otherwise wrap to a
    // huge number.
    snapshot.memory = {.total = memory.total,
                       .used = memory.used,
                       .available = memory.available,
                       .swap_total = memory.swap_total,
                       .swap_used = memory.swap_total > memory.swap_free
                                        ? memory.swap_total - memory.swap_free
                                        : 0};

    snapshot.hourly = read_monitor_hours(state_dir).hours;
    return snapshot;
}

Json monitor_snapshot_value(const MonitorSnapshot& s) {
    // Json keeps its keys sorted, so every level comes out in byte order.
    Json value = Json::object();
    value["schema"] = s.schema;
    value["at"] = s.at;
    value["agent_version"] = s.agent_version;
    // A braced list made up of pairs that start with a string becomes an object, here and in the
    // lists below.
    value["host"] = {{"hostname", sorted_text(s.host.hostname)},
                     {"os", s.host.os},
                     {"os_version", sorted_text(s.host.os_version)},
                     {"kernel", sorted_text(s.host.kernel)},
                     {"arch", s.host.arch},
                     {"uptime_s", s.host.uptime_s}};
    Json load = Json::array();
    for (double average : s.cpu.load) load.push_back(finite_or_null<Json>(average));
    value["cpu"] = {
        {"cores", s.cpu.cores}, {"usage_pct", widened(s.cpu.usage_pct)}, {"load", load}};
    value["memory"] = {{"total", s.memory.total},
                       {"used", s.memory.used},
                       {"available", s.memory.available},
                       {"swap_total", s.memory.swap_total},
                       {"swap_used", s.memory.swap_used}};
    // Created as an array up front, like the other lists, so a device with no entries yields []
    // and not null.
    Json disks = Json::array();
    for (const MonitorDisk& d : s.disks) {
        disks.push_back({{"mount", d.mount},
                         {"fs", d.fs},
                         {"total", d.total},
                         {"available", d.available},
                         {"removable", d.removable}});
    }
    value["disks"] = std::move(disks);
    Json net = Json::array();
    for (const MonitorInterface& n : s.net) {
        net.push_back({{"iface", n.iface},
                       {"rx_bps", n.rx_bps},
                       {"tx_bps", n.tx_bps},
                       {"rx_total", n.rx_total},
                       {"tx_total", n.tx_total}});
    }
    value["net"] = std::move(net);
    Json processes = Json::array();
    for (const MonitorProcess& p : s.processes) {
        processes.push_back({{"pid", p.pid},
                             {"name", p.name},
                             {"cpu_pct", widened(p.cpu_pct)},
                             {"mem_bytes", p.mem_bytes}});
    }
    value["processes"] = std::move(processes);
    Json hourly = Json::array();
    for (const HourEntry& entry : s.hourly) hourly.push_back(hour_entry_value(entry));
    value["hourly"] = std::move(hourly);
    return value;
}

Result<Json> write_monitor_snapshot(const std::filesystem::path& state_dir) {
    return write_monitor_snapshot(state_dir, MonitorSources{});
}

// Nothing is stored, despite the name: the value is only returned. No step here produces an error,
// so the Result holds a value; the caller's thread is blocked for the measuring pause.
Result<Json> write_monitor_snapshot(const std::filesystem::path& state_dir,
                                    const MonitorSources& sources) {
    return monitor_snapshot_value(collect_monitor_snapshot(state_dir, sources));
}

// The order of the assignments is the order of the printed members, so moving a line changes the
// output. Each nested object is filled first and then moved into its place.
OrderedJson monitor_snapshot_record(const MonitorSnapshot& s) {
    OrderedJson record = OrderedJson::object();
    record["schema"] = s.schema;
    record["at"] = s.at;
    record["agent_version"] = s.agent_version;
    OrderedJson host = OrderedJson::object();
    host["hostname"] = ordered_text(s.host.hostname);
    host["os"] = s.host.os;
    host["os_version"] = ordered_text(s.host.os_version);
    host["kernel"] = ordered_text(s.host.kernel);
    host["arch"] = s.host.arch;
    host["uptime_s"] = s.host.uptime_s;
    record["host"] = std::move(host);
    OrderedJson cpu = OrderedJson::object();
    cpu["cores"] = s.cpu.cores;
    // The shortest form that still identifies the 32-bit float: 12.3 prints as 12.3, where the
    // widened value would show 12.300000190734863.
    cpu["usage_pct"] = json_f32_shortest(s.cpu.usage_pct);
    cpu["load"] = OrderedJson::array();
    for (double average : s.cpu.load) cpu["load"].push_back(finite_or_null<OrderedJson>(average));
    record["cpu"] = std::move(cpu);
    OrderedJson memory = OrderedJson::object();
    memory["total"] = s.memory.total;
    memory["used"] = s.memory.used;
    memory["available"] = s.memory.available;
    memory["swap_total"] = s.memory.swap_total;
    memory["swap_used"] = s.memory.swap_used;
    record["memory"] = std::move(memory);
    OrderedJson disks = OrderedJson::array();
    for (const MonitorDisk& d : s.disks) {
        OrderedJson disk = OrderedJson::object();
        disk["mount"] = d.mount;
        disk["fs"] = d.fs;
        disk["total"] = d.total;
        disk["available"] = d.available;
        disk["removable"] = d.removable;
        disks.push_back(std::move(disk));
    }
    record["disks"] = std::move(disks);
    OrderedJson net = OrderedJson::array();
    for (const MonitorInterface& n : s.net) {
        OrderedJson iface = OrderedJson::object();
        iface["iface"] = n.iface;
        iface["rx_bps"] = n.rx_bps;
        iface["tx_bps"] = n.tx_bps;
        iface["rx_total"] = n.rx_total;
        iface["tx_total"] = n.tx_total;
        net.push_back(std::move(iface));
    }
    record["net"] = std::move(net);
    OrderedJson processes = OrderedJson::array();
    for (const MonitorProcess& p : s.processes) {
        OrderedJson process = OrderedJson::object();
        process["pid"] = p.pid;
        process["name"] = p.name;
        process["cpu_pct"] = json_f32_shortest(p.cpu_pct);
        process["mem_bytes"] = p.mem_bytes;
        processes.push_back(std::move(process));
    }
    record["processes"] = std::move(processes);
    // Gets the record itself and the key, and comes last so that the hourly records follow all the
    // live facts.
    write_hour_entries(record, "hourly", s.hourly);
    return record;
}

}  // namespace telvoro
