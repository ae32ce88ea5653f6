#pragma once
// The stand-in service (fake_service.py) for C++ tests that go through the real
// curl: a throw-away CA and a server certificate for 127.0.0.1 made with the
// openssl program, the stand-in serving HTTPS on a loopback port, and curl
// told to trust that CA and to use no proxy.

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"
#include "platform/process.h"

namespace telvoro::testing {

// The stand-in's "PORT <n>" line; 0 when none comes within 20 s.
inline int read_port_line(int fd) {
    std::string line;
    char c = 0;
    while (line.size() < 64) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line.starts_with("PORT ") ? std::atoi(line.c_str() + 5) : 0;
}

// The CA (ca.pem) and the server's key and certificate for 127.0.0.1 in `dir`.
inline void make_test_certificates(const std::filesystem::path& dir) {
    const std::string command =
        "cd " + dir.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 1 -subj '/CN=throw-away test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
        " -days 1 -extfile server.ext";
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The device whose signed requests the stand-in checks.
struct FakeServiceDevice {
    std::string device_id;
    std::string user_id;
    std::string api_key;
};

class FakeServiceProcess {
public:
    FakeServiceProcess() = default;
    FakeServiceProcess(const FakeServiceProcess&) = delete;
    FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;
    ~FakeServiceProcess() { stop(); }

    // Starts the stand-in with its files in `dir`: the certificates, the
    // device's public key (device_pub.pem), an empty scenario (scenario.json)
    // and the log of what it received (requests.jsonl). port() stays 0 when
    // anything failed.
    void start(const std::filesystem::path& dir, EVP_PKEY* device_key, const FakeServiceDevice& device) {
        make_test_certificates(dir);
        if (::testing::Test::HasFatalFailure()) return;
        write_key_pem(device_key, dir / "device_pub.pem", true);
        if (::testing::Test::HasFatalFailure()) return;
        put(dir / "scenario.json", "{}");

        const std::string d = dir.string();
        SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.args = {std::string(TELVORO_TEST_FAKES_DIR) + "/fake_service.py",
                        "--cert", d + "/server.pem", "--key", d + "/server.key",
                        "--public-key", d + "/device_pub.pem", "--api-key", device.api_key,
                        "--device-id", device.device_id, "--user-id", device.user_id,
                        "--scenario", d + "/scenario.json", "--log", d + "/requests.jsonl"};
        options.out = StreamPipe{};
        auto child = spawn_process(options);
        ASSERT_TRUE(child) << child.error().message;
        child_.emplace(std::move(*child));
        port_ = read_port_line(child_->stdout_fd());

        // curl trusts the test CA through its own variable; no proxy for loopback.
        ::setenv("CURL_CA_BUNDLE", (dir / "ca.pem").c_str(), 1);
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            ::unsetenv(name);
        }
    }

    void stop() {
        if (child_) (void)child_->stop(SIGTERM, std::chrono::seconds(5));
        child_.reset();
        port_ = 0;
    }

    [[nodiscard]] int port() const { return port_; }

private:
    std::optional<Child> child_;
    int port_ = 0;
};

}  // namespace telvoro::testing
