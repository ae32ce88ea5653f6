// What a scan of the process table holds when the device runs many processes
// with command lines of half a megabyte: the command line of the AI tools'
// processes, not of every process. A tool under a session holder whose own
// command line is that large still counts as held.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/counted_allocations.h"
#include "fakes/fill_folder.h"
#include "fakes/temp_dir.h"
#include "sessions/discovered/process_scan.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::counted::PeakRise;
using testing::put;
using namespace std::string_literals;

constexpr int kProcesses = 512;
constexpr std::size_t kArgumentBytes = 512u << 10;
// Each command line kept took a quarter of a gigabyte in all.
constexpr std::size_t kMostScanHeld = 8u << 20;

void add_process(const fs::path& proc, const std::string& pid, std::string_view cmdline, int parent) {
    put(proc / pid / "cmdline", cmdline);
    put(proc / pid / "stat", fmt::format("{} (p) S {} {} {} 0 0", pid, parent, pid, pid));
    put(proc / pid / "status", "Uid:\t1000\t1000\t1000\t1000\n");
}

TEST(ProcessScanMemory, OnlyTheToolsCommandLinesAreKept) {
    testing::TempDir root("process-scan-memory");
    const fs::path proc = root / "proc";
    const std::string large(kArgumentBytes, 'x');
    // The other processes share one set of files through hard links.
    add_process(root.path(), "shared", "/usr/bin/worker\0"s + large + '\0', 1);
    testing::fill_folder(proc, kProcesses, [&root](int dir, int n) {
        const std::string pid = std::to_string(1000 + n);
        if (::mkdirat(dir, pid.c_str(), 0755) != 0) return false;
        const int folder = ::openat(dir, pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool linked = folder >= 0;
        for (const char* file : {"cmdline", "stat", "status"}) {
            linked = linked && ::linkat(AT_FDCWD, (root / "shared" / file).c_str(), folder, file, 0) == 0;
        }
        if (folder >= 0) ::close(folder);
        return linked;
    });
    add_process(proc, "20", "/opt/telvoro-agent\0session-hold\0"s + large + '\0', 1);
    add_process(proc, "21", "codex\0"s, 20);
    add_process(proc, "30", "claude\0--resume\0abc\0"s, 1);
    fs::create_directory_symlink("/tmp", proc / "30" / "cwd");

    std::optional<std::vector<CliProcess>> table;
    {
        const PeakRise rise;
        table = scan_proc_table(proc);
        EXPECT_LT(rise.bytes(), kMostScanHeld);
    }
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), std::size_t{kProcesses} + 3);
    const auto counted = classify_cli_processes(*table, {});
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].process.pid, 30u);
    EXPECT_EQ(counted[0].process.args, (std::vector<std::string>{"claude", "--resume", "abc"}));
    EXPECT_EQ(counted[0].process.cwd, "/tmp");
}

}  // namespace
}  // namespace telvoro
