// What judging a file by its device and inode costs the file routes: a file
// with one name, and one with two names that is no secret (the most a caller
// can make the agent look), against the places a user install keeps its
// secrets in. Built and run by bench/secret_names.sh.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "automation/context.h"
#include "devicelumo/state_files.h"
#include "host/files/file_api.h"
#include "host/files/file_route.h"
#include "host/files/secret_files.h"

namespace fs = std::filesystem;
using namespace telvoro;

namespace {

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A user install as the run loop sees it: the identity with its key folder
// and the state folder inside the home, the properties file beside it, and
// the secret files the later rooms name.
struct Install {
    fs::path base;
    std::string home;
    FileSandbox sandbox;

    Install() {
        std::string pattern = (fs::temp_directory_path() / "secret-names-XXXXXX").string();
        base = ::mkdtemp(pattern.data());
        home = (base / "home").string();
        const fs::path identity = base / "home/telvoro/.telbon";
        for (const char* name : {"deviceuuid.txt", "useruuid.txt", "cloudcerts/UserCert.key", "cloudcerts/UserCert.pem"}) {
            put(identity / name, name);
        }
        const fs::path state = identity / "telvoroagent";
        for (const char* name : {"status.json", "live.json", "restarts.json", "heartbeat.txt", "host.json", "update.json",
                                 "monitor_hourly.json", "monitor_alerts.json", "automation-secrets.json",
                                 "automation-backend.json", "automation-scheduler.json", "automation.json"}) {
            put(state / name, name);
        }
        put(base / "home/telvoro/shared/telvoro.properties", "x=y");
        put(base / "home/notes.txt", "one name");
        put(base / "home/shared.txt", "two names");
        ::link((base / "home/shared.txt").c_str(), (base / "home/shared-too.txt").c_str());

        InstallLayout layout;
        layout.identity_dir = identity;
        layout.state_dir = state;
        layout.properties_file = base / "home/telvoro/shared/telvoro.properties";
        layout.virtualip_dir = base / "home/telvoro/virtualip";
        const fs::path lumo = "/var/lib/telvoro-devicelumo";
        const FileHostDescription description = describe_router_file_host(
            router_not_served_paths(home, state, &layout, {}), [state, lumo, vip = layout.virtualip_dir] {
                // As the run loop names them (app/host_binding.cpp).
                std::vector<fs::path> files = automation_secret_files(state);
                for (fs::path& path : devicelumo::secret_state_files(lumo)) files.push_back(std::move(path));
                files.push_back(vip / "virtualip.session");
                return files;
            });
        sandbox = build_file_sandbox(description, home);
    }
    ~Install() { fs::remove_all(base); }
};

Install& install() {
    static Install made;
    return made;
}

void judge(benchmark::State& state, const char* name) {
    struct stat info {};
    ::stat((install().home + "/" + name).c_str(), &info);
    for (auto _ : state) benchmark::DoNotOptimize(refuse_secret_file(install().sandbox, info));
}

void hash(benchmark::State& state, const char* name) {
    const std::string path = install().home + "/" + name;
    for (auto _ : state) benchmark::DoNotOptimize(hash_admitted(install().sandbox, path));
}

}  // namespace

BENCHMARK_CAPTURE(judge, one_name, "notes.txt");
BENCHMARK_CAPTURE(judge, two_names, "shared.txt");
BENCHMARK_CAPTURE(hash, one_name, "notes.txt");
BENCHMARK_CAPTURE(hash, two_names, "shared.txt");

BENCHMARK_MAIN();
