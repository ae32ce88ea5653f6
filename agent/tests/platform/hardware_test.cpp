/*
 * Checks how the machine's identity is read and how containers are recognised, without depending
 * on the machine that runs the tests. The Host fixture builds a small file tree in a temporary
 * folder, and host() hands it over as the root together with a made-up environment. Tests first
 * put files and variables in place, then call host() and pass the result to the function under
 * test. The macOS id is no file, so it is tested by parsing a sample text and by running a script
 * in place of ioreg.
 */
#include "platform/hardware.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "platform/programs.h"

namespace telvoro::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A fixture tree standing in for "/", with an environment of its own.
class Host : public ::testing::Test {
protected:
    // A test may have pointed a program name at a script of its own tree; the paths are reset so
    // that the next test does not find one that is gone.
    void TearDown() override { reset_program_paths(); }
    void put(const std::string& absolute, const std::string& text) {
        // The leading slash is cut off because joining a path with an absolute one drops the left
        // side, and the file would land in the real /sys or /proc.
        fs::path p = root_ / absolute.substr(1);
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    HostRoot host() const {
        // The lookup keeps a copy, so a HostRoot sees the variables as they were when host() was
        // called; change env_ first. A variable set to an empty text is found, and only a missing
        // one gives nullopt.
        auto env = env_;
        return HostRoot{root_, [env](std::string_view name) -> std::optional<std::string> {
                            auto it = env.find(std::string(name));
                            if (it == env.end()) return std::nullopt;
                            return it->second;
                        }};
    }
    TempDir temp_{"telvoro-host"};
    // Set from temp_, so it must be declared after it.
    fs::path root_ = temp_.path();
    std::map<std::string, std::string> env_;
};

TEST_F(Host, SourcesComeInOrderAndReadRawText) {
    // The blanks and the line end are there on purpose: a source returns the text as it stands,
    // without trimming or judging it.
    put("/sys/class/dmi/id/board_serial", "  Default string\n");
    put("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F564433\n");
    // lo and the bridge have no device; of the two real adapters eth0 wins by name.
    put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    put("/sys/class/net/br0/address", "02:aa:bb:cc:dd:ee\n");
    put("/sys/class/net/eth1/address", "52:54:00:00:00:02\n");
    put("/sys/class/net/eth1/device/vendor", "0x1af4\n");
    put("/sys/class/net/eth0/address", "52:54:00:00:00:01\n");
    // The link leads to sys/devices/virtio0, which this tree does not have, so the entry alone
    // must count as a device. eth0 is also made after eth1, so it can't win by the order of
    // creation.
    fs::create_symlink("../../../devices/virtio0", root_ / "sys/class/net/eth0/device");

    auto sources = hardware_id_sources(host());
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].name, "board serial");
    EXPECT_EQ(sources[1].name, "firmware uuid");
    EXPECT_EQ(sources[2].name, "network adapter");
    EXPECT_EQ(sources[0].read(), "  Default string\n");
    EXPECT_EQ(sources[1].read(), "4C4C4544-0042-3510-8052-B4C04F564433\n");
    EXPECT_EQ(sources[2].read(), "52:54:00:00:00:01\n");
}

// An adapter without a device gives no address at all, rather than the zeros of lo as a last
// resort.
TEST_F(Host, MissingSourcesYieldNone) {
    put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
    HostRoot h = host();
    EXPECT_EQ(read_board_serial(h), std::nullopt);
    EXPECT_EQ(read_firmware_uuid(h), std::nullopt);
    EXPECT_EQ(read_network_adapter_address(h), std::nullopt);
}

TEST_F(Host, ContainerSigns) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> env;
        bool container;
    };
    // Most signs come with a near miss. In a cgroup line only the part after the second colon
    // counts for docker: "12:cpu:/docker/abc123" matches, "1:name=docker:/" has just "/" there. In
    // mountinfo the fifth field is the mount point, so an overlay on /data is ignored although its
    // options name docker, and a root that is ext4 is ignored although its device does.
    const Case cases[] = {
        {"bare host", {{"/proc/1/cgroup", "0::/init.scope\n"}}, {}, false},
        {"kubernetes variable, even empty", {}, {{"KUBERNETES_SERVICE_HOST", ""}}, true},
        {"service account folder", {{"/var/run/secrets/kubernetes.io/serviceaccount/token", "t"}}, {}, true},
        {"kubepods anywhere in cgroup", {{"/proc/1/cgroup", "kubepods\n"}}, {}, true},
        {"docker in the cgroup path", {{"/proc/1/cgroup", "12:cpu:/docker/abc123\n"}}, {}, true},
        {"marker only in the controller part", {{"/proc/1/cgroup", "1:name=docker:/\n"}}, {}, false},
        {"cgroup v2 libpod", {{"/proc/1/cgroup", "0::/machine.slice/libpod-abc.scope\n"}}, {}, true},
        {"overlay root with a docker path",
         {{"/proc/self/mountinfo", "1500 1400 0:120 / / rw - overlay overlay rw,upperdir=/x/docker/y\n"}},
         {},
         true},
        {"overlay root with containerd",
         {{"/proc/self/mountinfo",
           "21 1 0:50 / /proc rw - proc proc rw\n"
           "1500 1400 0:120 / / rw - overlay overlay rw,lowerdir=/run/containerd/io.x/1\n"}},
         {},
         true},
        {"overlay root without a marker",
         {{"/proc/self/mountinfo", "1500 1400 0:120 / / rw - overlay overlay rw,lowerdir=/l\n"}},
         {},
         false},
        {"marker on a mount that is not the root",
         {{"/proc/self/mountinfo", "1500 1400 0:120 / /data rw - overlay overlay rw,x=/docker/y\n"}},
         {},
         false},
        {"root mount that is not overlay",
         {{"/proc/self/mountinfo", "21 1 8:1 / / rw - ext4 /dev/docker/sda1 rw\n"}},
         {},
         false},
        {"podman's marker file", {{"/run/.containerenv", ""}}, {}, true},
        {"systemd container file names a runtime", {{"/run/systemd/container", " Docker\n"}}, {}, true},
        {"systemd container file names nspawn", {{"/run/systemd/container", "systemd-nspawn\n"}}, {}, false},
        {"container variable names a runtime", {}, {{"container", " Podman "}}, true},
        {"container variable names lxc", {}, {{"container", "lxc"}}, false},
        {"container variable is cri-o", {}, {{"container", "cri-o"}}, true},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty tree and its own variables, so that a sign left by the
        // case before can't decide this one.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [path, text] : c.files) put(path, text);
        env_ = c.env;
        EXPECT_EQ(detect_container(host()), c.container) << c.what;
    }
}

TEST_F(Host, KubernetesSigns) {
    EXPECT_FALSE(detect_kubernetes(host()));
    put("/proc/1/cgroup", "0::/kubepods/besteffort/pod1\n");
    EXPECT_TRUE(detect_kubernetes(host()));
}

// Blanks and capitals are not forgiven here, yet " Docker" in systemd's file and " Podman " in the
// variable count as containers above. So the text has to be trimmed and put in lower case before
// it is compared.
TEST(RuntimeNames, ComparedExactly) {
    for (const char* name : {"docker", "podman", "oci", "containerd", "crio", "cri-o"})
        EXPECT_TRUE(is_container_runtime_name(name)) << name;
    for (const char* name : {"Docker", "docker ", "lxc", "", "systemd-nspawn"})
        EXPECT_FALSE(is_container_runtime_name(name)) << name;
}

// IOPlatformUUID2 is a decoy: a search that takes the key as a mere prefix could pick up its
// value.
constexpr const char* kIoregSample =
    "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000213, registered, matched, active>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"IOPlatformSerialNumber\" = \"C02ABC123DEF\"\n"
    "      \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\n"
    "      \"IOPlatformUUID2\" = \"not this one\"\n"
    "    }\n";

TEST(Ioreg, ParsesThePlatformUuid) {
    EXPECT_EQ(parse_ioreg_platform_uuid(kIoregSample), "1A2B3C4D-0000-1111-2222-333344445555");
    // The value keeps everything after the first "=" and only loses outer quotes.
    EXPECT_EQ(parse_ioreg_platform_uuid("IOPlatformUUID=a=b\r\n"), "a=b");
    // An empty value is still a value and gives an empty text; a line with the key but no "="
    // gives nullopt.
    EXPECT_EQ(parse_ioreg_platform_uuid("  \"IOPlatformUUID\"  =   \"\"  "), "");
    EXPECT_EQ(parse_ioreg_platform_uuid("\"IOPlatformUUID\"\n{\n}\n"), std::nullopt);
    EXPECT_EQ(parse_ioreg_platform_uuid(""), std::nullopt);
}

TEST_F(Host, PlatformUuidComesFromIoregOrNothing) {
    // The script prints the sample only when called with exactly these arguments, so the call
    // itself is tested too. It then exits with 1, and the id is still expected: the output
    // decides, not the exit status. The temporary stream closes the file at the end of the
    // statement, before the script is run.
    fs::path fake = root_ / "ioreg";
    std::ofstream(fake) << "#!/bin/sh\n[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 9\n"
                        << "cat <<'EOF'\n" << kIoregSample << "EOF\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
    ASSERT_TRUE(set_program_path("ioreg", fake.string()).has_value());
    EXPECT_EQ(read_macos_platform_uuid(), "1A2B3C4D-0000-1111-2222-333344445555");

    // Setting a path where no program exists is accepted; the failure shows only when it is run,
    // and then as no id.
    ASSERT_TRUE(set_program_path("ioreg", (root_ / "missing").string()).has_value());
    EXPECT_EQ(read_macos_platform_uuid(), std::nullopt);
}

}  // namespace
}  // namespace telvoro::platform
