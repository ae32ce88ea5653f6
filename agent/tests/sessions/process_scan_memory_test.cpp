// What a scan of the process table holds when the device runs many processes
// with command lines of half a megabyte: the command line of the AI tools'
// processes, not of every process. A tool under a session holder whose own
// command line is that large still counts as held. Another account's
// processes named as a tool, with lines of any shape, cost what the scan
// keeps of a line, not a word apiece.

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

void add_process(const fs::path& proc, const std::string& pid, std::string_view cmdline, int parent,
                 int uid = 1000) {
    put(proc / pid / "cmdline", cmdline);
    put(proc / pid / "stat", fmt::format("{} (p) S {} {} {} 0 0", pid, parent, pid, pid));
    put(proc / pid / "status", fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}\n", uid));
}

// `count` processes from pid 1000 that share the files (and links) of
// `shared` through hard links.
void link_processes(const fs::path& proc, const fs::path& shared, int count) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(shared)) files.push_back(entry.path().filename());
    testing::fill_folder(proc, count, [&](int dir, int n) {
        const std::string pid = std::to_string(1000 + n);
        if (::mkdirat(dir, pid.c_str(), 0755) != 0) return false;
        const int folder = ::openat(dir, pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool linked = folder >= 0;
        for (const std::string& file : files) {
            linked = linked && ::linkat(AT_FDCWD, (shared / file).c_str(), folder, file.c_str(), 0) == 0;
        }
        if (folder >= 0) ::close(folder);
        return linked;
    });
}

TEST(ProcessScanMemory, OnlyTheToolsCommandLinesAreKept) {
    testing::TempDir root("process-scan-memory", testing::many_entries_root());
    const fs::path proc = root / "proc";
    const std::string large(kArgumentBytes, 'x');
    // The other processes share one set of files through hard links.
    add_process(root.path(), "shared", "/usr/bin/worker\0"s + large + '\0', 1);
    link_processes(proc, root / "shared", kProcesses);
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

constexpr int kToolProcesses = 12;
// The table of a dozen processes and what is kept of their lines; each line
// kept word by word took 16 to 450 MB.
constexpr std::size_t kMostToolsHeld = 512u << 10;

TEST(ProcessScanMemory, AnotherAccountsToolProcessesCostWhatIsKeptOfTheirLines) {
    struct Shape {
        const char* name;
        std::string cmdline;
    };
    const std::vector<Shape> shapes = {
        {"600 000 empty words", "claude\0"s + std::string(600000, '\0')},
        {"300 000 one-byte words", [] {
             std::string line = "claude\0"s;
             for (int n = 0; n < 300000; ++n) line += "x\0"s;
             return line;
         }()},
        {"id flags all along", [] {
             std::string line = "claude\0"s;
             for (int n = 0; n < 200; ++n) line += "--resume\0"s + std::string(4000, 'i') + '\0';
             return line;
         }()},
        {"one word of 600 KB", "claude\0"s + std::string(600000, 'x')},
        {"a program name of 200 KB", std::string(200000, '/') + "claude\0-p\0"s},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        testing::TempDir root("process-scan-tools", testing::many_entries_root());
        const fs::path proc = root / "proc";
        add_process(root.path(), "shared", shape.cmdline, 1, 65534);
        link_processes(proc, root / "shared", kToolProcesses);

        std::optional<std::vector<CliProcess>> table;
        {
            const PeakRise rise;
            table = scan_proc_table(proc);
            EXPECT_LT(rise.bytes(), kMostToolsHeld);
        }
        ASSERT_TRUE(table);
        EXPECT_EQ(table->size(), std::size_t{kToolProcesses});
        for (const CliProcess& process : *table) EXPECT_EQ(process.uid, 65534u);
    }
}

constexpr int kManyToolProcesses = 1200;
// What the scan holds of a table at most, with the pieces it reads.
constexpr std::size_t kMostTableHeld = 17u << 20;

// A thousand of another account's tool processes, each with what one line
// may keep and links as long as a path: the table stops being read where it
// would hold too much, and the liveness it tells is unknown.
TEST(ProcessScanMemory, ATableThatWouldHoldTooMuchIsNotRead) {
    testing::TempDir root("process-scan-many", testing::many_entries_root());
    const fs::path proc = root / "proc";
    std::string line = "claude\0"s;
    for (int n = 0; n < 3; ++n) line += "--resume\0"s + std::string(4000, 'i') + '\0';
    add_process(root.path(), "shared", line, 1, 65534);
    std::string far;
    while (far.size() < 3800) far += "/" + std::string(200, 'd');
    fs::create_directory_symlink(far, root / "shared" / "cwd");
    fs::create_symlink(far + "/claude", root / "shared" / "exe");
    link_processes(proc, root / "shared", kManyToolProcesses);
    const PeakRise rise;
    EXPECT_FALSE(scan_proc_table(proc));
    EXPECT_LT(rise.bytes(), kMostTableHeld);
}

}  // namespace
}  // namespace telvoro
