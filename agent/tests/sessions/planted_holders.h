/*
 * Construction writes the records and opens their sockets, then starts one thread per socket; each
 * thread accepts a client, reads its first line, answers if the shape says so and waits for the
 * client to leave. The threads share the client list and the closing flag under one mutex, and the
 * destructor uses both to wake every thread before joining it.
 */
#pragma once
// Running records the home's user plants in a sessions folder, each with a
// listening socket of its own: a stand-in that accepts and never says a word,
// or one that takes the mirror's attach and sends a flood of output at once.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sessions/frames.h"
#include "sessions/records.h"

namespace telvoro::testing {

class PlantedHolders {
public:
    struct Shape {
        bool answers = false;     // takes the attach; silent otherwise
        std::size_t frames = 0;   // output frames sent after the answer
        std::size_t frame_bytes = 0;
    };

    // `first` offsets the numbering so that two instances can share a folder: 40 records from 0
    // end at 39, and one more with `first` 40 gets a hid of its own.
    PlantedHolders(const std::filesystem::path& sessions, int count, Shape shape, int first = 0) : shape_(shape) {
        std::filesystem::create_directories(sessions);
        for (int n = first; n < first + count; ++n) {
            const std::string hid = fmt::format("cccccccc-0000-4000-8000-{:012d}", n);
            Meta meta;
            meta.schema = 1;
            meta.hid = hid;
            meta.session_id = "planted-" + std::to_string(n);
            meta.state = "running";
            // The test process is both the recorded holder and the socket's real listener, so the
            // record names a running process.
            meta.holder_pid = static_cast<std::uint32_t>(::getpid());
            meta.started_at = 1000 + static_cast<std::uint64_t>(n);
            EXPECT_TRUE(write_meta(sessions, hid, meta));
            hids.push_back(hid);
            listeners_.push_back(listen_at(sessions / (hid + ".sock")));
        }
        // Started only once `listeners_` is complete; it does not change while the threads run.
        for (const int listener : listeners_) threads_.emplace_back([this, listener] { serve(listener); });
    }
    ~PlantedHolders() {
        // Shutting a listener down makes a blocked accept4 fail, which ends that thread's loop.
        for (const int listener : listeners_) ::shutdown(listener, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
        }
        // Descriptors are closed only after the join, so no thread can touch a number already
        // reused. `clients_` then needs no lock.
        for (auto& thread : threads_) thread.join();
        for (const int client : clients_) ::close(client);
        for (const int listener : listeners_) ::close(listener);
    }
    PlantedHolders(const PlantedHolders&) = delete;
    PlantedHolders& operator=(const PlantedHolders&) = delete;

    // Connections taken so far, over all the sockets.
    [[nodiscard]] int accepted() const { return accepted_.load(); }

    std::vector<std::string> hids;

private:
    static int listen_at(const std::filesystem::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    }

    void serve(int listener) {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                std::lock_guard lock(mutex_);
                // A client accepted after the destructor went through `clients_` would otherwise
                // keep the read below blocked, and the join with it.
                if (closing_) ::shutdown(client, SHUT_RDWR);
                clients_.push_back(client);
            }
            ++accepted_;
            char c = 0;
            while (::read(client, &c, 1) == 1 && c != '\n') {}
            if (shape_.answers) answer(client);
            // Each socket serves one client at a time; later ones wait in the listen backlog.
            while (::read(client, &c, 1) > 0) {}  // until the agent lets go
        }
    }

    void answer(int client) const {
        if (!send_line(client, "{\"type\":\"attached\",\"cols\":80,\"rows\":24}\n")) return;
        const std::string data(shape_.frame_bytes, 'x');
        std::string line;
        // Numbering starts at 1, so 3 frames carry seq 1, 2 and 3; with 0 only the attached line
        // is sent.
        for (std::size_t seq = 1; seq <= shape_.frames; ++seq) {
            line.clear();
            append_output_frame_line(line, seq, data);
            if (!send_line(client, line)) return;
        }
    }

    Shape shape_;
    std::vector<int> listeners_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<int> clients_;
    bool closing_ = false;
    std::atomic<int> accepted_{0};
};

}  // namespace telvoro::testing
