// What handing an older root agent's files to a home's owner costs at start:
// a folder of many root-made entries (100 000 by default) walked and handed
// over, its time and what the walk adds to the process's peak memory; then an
// older agent's owner-only sessions folder of as many records only root may
// read, looked through before it is handed and its records kept. Built and
// run, as root, by bench/handover.sh.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/earlier_root_files.h"
#include "base/files.h"
#include "platform/home_handover.h"

namespace fs = std::filesystem;
using namespace telvoro;

namespace {

constexpr uid_t kOwner = 65533;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "handing files over needs root\n");
        return 2;
    }
    const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "telvoro-handover-bench";
    const fs::path home = work / "home";
    const fs::path runs = home / "telvoro" / "automation" / "runs" / "a-000001";
    fs::create_directories(runs);
    for (long i = 0; i < entries; ++i) {
        UniqueFd made(::open((runs / ("r" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    if (::chown(home.c_str(), kOwner, kOwner) != 0) return 1;
    const UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::string> folders{"telvoro/automation"};
    const platform::HandoverTo to{.uid = kOwner, .gid = kOwner, .groups = {kOwner}, .identity = {}};
    const long before = peak_kib();
    const auto started = std::chrono::steady_clock::now();
    const auto counts = platform::hand_over_root_entries(fd.get(), to, folders);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%ld entries in one folder: %zu handed over in %.3f s, peak memory %ld KiB before, %ld KiB after\n",
                entries, counts.handed, took.count(), before, peak_kib());
    // Again, with nothing left to hand over: the cost of a start after the upgrade.
    const auto again = std::chrono::steady_clock::now();
    const auto none = platform::hand_over_root_entries(fd.get(), to, folders);
    const std::chrono::duration<double> took_again = std::chrono::steady_clock::now() - again;
    std::printf("the next start: %zu handed over in %.3f s\n", none.handed, took_again.count());

    const fs::path sessions = home / ".telvoro" / "sessions";
    fs::create_directories(sessions);
    for (long i = 0; i < entries; ++i) {
        const std::string name = fmt::format("{:08x}-0000-4000-8000-000000000000.json", i);
        UniqueFd made(::open((sessions / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    if (::chmod(sessions.c_str(), 0700) != 0 || ::chmod(sessions.parent_path().c_str(), 0700) != 0) return 1;
    const std::vector<std::string> session_folders{".telvoro/sessions"};
    platform::HandoverTo owner_only = to;
    owner_only.owner_only = agent_owner_only_folders();
    for (const char* start : {"the start", "the next start"}) {
        const auto began = std::chrono::steady_clock::now();
        auto looked = platform::hand_over_root_entries(fd.get(), owner_only, session_folders);
        platform::hand_over_root_folder(fd.get(), owner_only, ".telvoro", looked);
        const std::chrono::duration<double> took_sessions = std::chrono::steady_clock::now() - began;
        std::printf("%s, %ld root-only records in an older agent's sessions folder: %zu handed over, %zu kept in %.3f s\n",
                    start, entries, looked.handed, looked.kept, took_sessions.count());
    }
    fs::remove_all(work);
    return 0;
}
