/*
 * Checks how device facts are derived from system files and environment variables, with a
 * temporary folder standing in for the root of the file system. Each test writes the files it
 * needs, runs the real collector and reads the resulting JSON. The fixture pins the container
 * answer, the processor count and the local address, so a result changes only through files and
 * variables.
 */
#include "devicelumo/facts.h"

#include <map>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro::devicelumo {
namespace {

namespace fs = std::filesystem;
using telvoro::testing::put;
using telvoro::testing::TempDir;

class LumoFacts : public ::testing::Test {
protected:
    TempDir root{"lumo-facts"};
    std::map<std::string, std::string> env;

    Json collect() {
        FactsSources s{
            .host = {root.path(),
                     [this](std::string_view name) -> std::optional<std::string> {
                         auto it = env.find(std::string(name));
                         // A name missing from the map gives nullopt, so an unset variable stays
                         // distinct from an empty one.
                         return it == env.end() ? std::nullopt : std::optional(it->second);
                     }},
            .in_container = [] { return false; },
            .cpu_count = [] { return std::optional<std::uint64_t>(4); },
            .local_ip = [] { return std::optional<std::string>(); },
        };
        return collect_device_facts(s);
    }
    void file(const std::string& path, const std::string& text) { put(root / path, text); }
};

TEST_F(LumoFacts, KindFollowsContainerAndMachineSigns) {
    EXPECT_EQ(collect()["kind"], "bare_metal");
    file("sys/class/dmi/id/sys_vendor", "QEMU\n");
    EXPECT_EQ(collect()["kind"], "vm");
    // The vendor no longer points to a virtual machine, so the next "vm" can come only from the
    // hypervisor flag in cpuinfo.
    file("sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    file("proc/cpuinfo", "processor: 0\nflags\t\t: fpu vme hypervisor sse\n");
    EXPECT_EQ(collect()["kind"], "vm");
    file("run/systemd/container", "systemd-nspawn\n");
    EXPECT_EQ(collect()["kind"], "vm");  // nspawn is no container sign
    // Case and surrounding blanks do not matter, and this sign outranks the hypervisor flag still
    // present from above.
    file("run/systemd/container", " Docker \n");
    EXPECT_EQ(collect()["kind"], "docker");
}

TEST_F(LumoFacts, CgroupOfADockerScopeAndKubernetes) {
    file("proc/1/cgroup", "0::/system.slice/docker-0123abcd.scope\n");
    EXPECT_EQ(collect()["kind"], "docker");
    // The docker cgroup file is still in place, so the variable has to win over it.
    env["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
    EXPECT_EQ(collect()["kind"], "kubernetes");
}

TEST_F(LumoFacts, PodmanMarkerCountsAsDocker) {
    file("run/.containerenv", "");
    EXPECT_EQ(collect()["kind"], "docker");
}

TEST_F(LumoFacts, OsHostnameMemoryAndFixedMembers) {
    // The empty PRETTY_NAME is passed over and the quotes of the next one are removed.
    file("etc/os-release", "NAME=x\nPRETTY_NAME=\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    std::string host(200, 'h');
    host.push_back('\n');
    file("proc/sys/kernel/hostname", host);
    // 8388608 kB / 1024 = 8192 MB.
    file("proc/meminfo", "MemTotal:        8388608 kB\nMemAvailable: 1 kB\n");
    const Json facts = collect();
    EXPECT_EQ(facts["os"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(facts["hostname"], std::string(120, 'h'));
    EXPECT_EQ(facts["ram_mb"], 8192);
    EXPECT_EQ(facts["cpu_count"], 4);
    EXPECT_EQ(facts["agent_version"], "1.2.54");
    EXPECT_FALSE(facts.contains("local_ip"));
}

TEST_F(LumoFacts, SystemFilesAreReadThroughTheirLinks) {
    file("usr/lib/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    fs::create_directories(root / "etc");
    // The relative link resolves from etc inside the temporary root, not from the real one.
    fs::create_symlink("../usr/lib/os-release", root / "etc/os-release");
    EXPECT_EQ(collect()["os"], "Debian GNU/Linux 12 (bookworm)");
}

TEST_F(LumoFacts, WithoutFilesOnlyTheAlwaysPresentMembersRemain) {
    const Json facts = collect();
    EXPECT_EQ(facts["os"], "linux");
    EXPECT_FALSE(facts.contains("hostname"));
    EXPECT_FALSE(facts.contains("ram_mb"));
}

}  // namespace
}  // namespace telvoro::devicelumo
