/*
 * Steers the fake processes of the tunnel tests through files: a test writes a plan or scenario,
 * and reads back what a process noted as one JSON value per line. The bridge is started with an
 * empty scenario, which can be replaced while it runs. Its port is known once the constructor
 * returns, and 0 means that it did not start.
 */
#pragma once
// The pieces of the tunnel tests: the bridge stand-in (fake_lumo_bridge.py) on
// a loopback port, and the fake helper program with its plan and record.

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "devicelumo/device_key.h"
#include "fakes/fake_service_process.h"
#include "fakes/temp_dir.h"
#include "platform/process.h"

namespace telvoro::devicelumo::testing {

namespace fs = std::filesystem;

inline const fs::path kFakeHelper = fs::path(TELVORO_TEST_FAKE_PROGRAMS_DIR) / "fake_telvoro_vip";

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so a process
    // started next finds the whole file.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::vector<Json> read_json_lines(const fs::path& path) {
    std::vector<Json> out;
    std::istringstream in(telvoro::testing::slurp(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
}

class BridgeStandIn {
public:
    BridgeStandIn(const fs::path& dir, const DeviceKey& key) : dir_(dir) {
        // Written before the start, so the file exists when the child is given its path.
        scenario(Json::array());
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        // One argument: a key text may begin with "-", which would read as an option.
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/fake_lumo_bridge.py", "--public-key=" + key.text(),
                        "--scenario", (dir / "bridge-scenario.json").string(), "--log",
                        (dir / "bridge-log.jsonl").string()};
        options.in = StreamPipe{};
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        if (!child) return;
        child_ = std::move(*child);
        // Waits for the child's port line, so url() is usable as soon as the constructor returns.
        port_ = telvoro::testing::read_port_line(child_.stdout_fd());
    }
    ~BridgeStandIn() {
        ::close(child_.take_stdin());
        (void)child_.stop(SIGTERM, std::chrono::seconds(2));
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Only replaces the file: the running process gets no signal, and the tests rely on it using
    // the new turns for later connections.
    void scenario(const Json& turns) { write_file(dir_ / "bridge-scenario.json", turns.dump()); }
    // Reads the file anew on each call, so a test can poll it until a line appears.
    [[nodiscard]] std::vector<Json> log() const { return read_json_lines(dir_ / "bridge-log.jsonl"); }

private:
    fs::path dir_;
    Child child_;
    int port_ = 0;
};

}  // namespace telvoro::devicelumo::testing
