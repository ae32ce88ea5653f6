#include "sessions/frames.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.h"

namespace telvoro {
namespace {

// A connected pair: bytes written to `peer` come out of `reader`'s descriptor.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
    UniqueFd ours;
    UniqueFd peer;
};

// What a reader makes of the bytes: a frame's compact form, "closed", or "error: <text>".
std::vector<std::string> read_all_frames(const std::string& bytes) {
    Pair pair;
    std::thread writer([&] {
        (void)send_line(pair.peer.get(), bytes);
        pair.peer.reset();
    });
    FrameReader reader(pair.ours.get());
    std::vector<std::string> seen;
    for (;;) {
        auto frame = reader.next();
        if (!frame) {
            seen.push_back("error: " + frame.error().message);
            break;
        }
        if (!*frame) {
            seen.push_back("closed");
            break;
        }
        seen.push_back((*frame)->dump());
    }
    pair.ours.reset();  // a writer still sending after an error sees the end
    writer.join();
    return seen;
}

TEST(FrameReading, GoodAndBadLines) {
    const std::string big_json = "{\"d\":\"" + std::string(1'048'576 - 8, 'a') + "\"}";
    ASSERT_EQ(big_json.size(), 1'048'576U);
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"{\"type\":\"info\"}\n", {R"({"type":"info"})", "closed"}},
        {"{\"b\":1,\"a\":2}\n{\"type\":\"x\"}\n", {R"({"a":2,"b":1})", R"({"type":"x"})", "closed"}},
        {"{\"type\":\"info\"}\n{\"type\":\"par", {R"({"type":"info"})", "closed"}},  // partial last line dropped
        {"", {"closed"}},
        {"[1,2]\n", {"error: frames are JSON objects"}},
        {"\"text\"\n", {"error: frames are JSON objects"}},
        {"42\n", {"error: frames are JSON objects"}},
        {"\n", {"error: frames are JSON objects"}},
        {"{not json}\n", {"error: frames are JSON objects"}},
        {big_json + "\n", {"{\"d\":\"" + std::string(1'048'576 - 8, 'a') + "\"}", "closed"}},
        {"{\"d\":\"a" + big_json.substr(6) + "\n", {"error: frame too long"}},
        {std::string(2'000'000, ' '), {"error: frame too long"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_all_frames(c.bytes), c.frames) << c.bytes.substr(0, 60);
    }
}

TEST(FrameWriting, HolderFramesAreCompactSortedLines) {
    EXPECT_EQ(frame_line(output_frame(3, "hé\n")), "{\"data\":\"hé\\n\",\"seq\":3,\"type\":\"output\"}\n");
    EXPECT_EQ(frame_line(error_frame("AGENT-BAD-REQUEST", "attach first")),
              "{\"code\":\"AGENT-BAD-REQUEST\",\"message\":\"attach first\",\"type\":\"error\"}\n");
}

TEST(FrameWriting, OutputLinesAreWrittenAsTheJsonWriterWouldWriteThem) {
    const std::vector<std::string> texts = {"", "plain", "q\"b\\s/", "\x01\x1f\x7f\t\r\n\b\f", "hé €😀"};
    for (const std::string& text : texts) {
        std::string line;
        append_output_frame_line(line, 18446744073709551615ULL, text);
        EXPECT_EQ(line, frame_line(output_frame(18446744073709551615ULL, text))) << text;
    }
}

// A stand-in holder on its own socket: answers one connection as `reply`
// says ("" stays silent until the client goes).
struct FakeHolder {
    FakeHolder(const std::filesystem::path& path, std::string reply) {
        listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        server = std::thread([this, reply = std::move(reply)] {
            const UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
            FrameReader reader(peer.get());
            auto request = reader.next();
            request_ok = request && *request && (**request)["type"] == "info";
            if (!reply.empty()) (void)send_line(peer.get(), reply);
            if (reply != "close") {
                char byte;
                while (::read(peer.get(), &byte, 1) > 0) {
                }
            }
        });
    }
    ~FakeHolder() { server.join(); }
    UniqueFd listener;
    std::thread server;
    bool request_ok = false;
};

TEST(HolderInfo, ManyHoldersAreAskedAtOnce) {
    testing::TempDir dir("telvoro-info");
    const std::string info = R"({"clients":2,"type":"info"})" "\n";
    std::vector<std::filesystem::path> paths;
    std::vector<std::unique_ptr<FakeHolder>> holders;
    for (const std::string& reply : {info, std::string(R"({"type":"attached"})" "\n"), std::string("[1]\n"),
                                     std::string(""), std::string("close"), info}) {
        paths.push_back(dir / fmt::format("h{}.sock", paths.size()));
        holders.push_back(std::make_unique<FakeHolder>(paths.back(), reply));
    }
    paths.push_back(dir / "gone.sock");
    const auto answers = query_holders_info(paths);
    ASSERT_EQ(answers.size(), paths.size());
    const std::vector<bool> answered = {true, false, false, false, false, true, false};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].has_value(), answered[i]) << paths[i];
        if (answers[i]) {
            EXPECT_EQ((*answers[i])["clients"], 2);
        }
    }
    for (const auto& holder : holders) EXPECT_TRUE(holder->request_ok);
}

TEST(FrameNumbers, WholeNumbersAsClientsSendThem) {
    struct Case {
        const char* frame;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {R"({"n":12})", 12},
        {R"({"n":12.9})", 12},
        {R"({"n":"12"})", 12},
        {R"({"n":" 12 "})", 12},
        {R"({"n":-3})", -3},
        {R"({"n":-3.7})", -3},
        {R"({"n":"x12"})", 0},
        {R"({"n":"99999999999999999999"})", 0},
        {R"({"n":18446744073709551615})", INT64_MAX},
        {R"({"n":1e300})", INT64_MAX},
        {R"({"n":true})", 0},
        {R"({"n":null})", 0},
        {R"({})", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_whole_number(FrameJson::parse(c.frame), "n"), c.value) << c.frame;
    }
}

// A listening socket served by another user: the client must not talk to it.
TEST(SessionConnect, RefusesASocketOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    testing::TempDir dir("telvoro-peer");
    ::chmod(dir.path().c_str(), 0777);
    const auto path = dir / "other.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char byte;
        // Anything the client sent ends the child with 5; a silent hang-up with 0.
        ::_exit(::read(peer, &byte, 1) == 0 ? 0 : 5);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    auto connection = connect_session_socket(path);
    ASSERT_FALSE(connection);
    EXPECT_NE(connection.error().message.find("another user"), std::string::npos);
    EXPECT_FALSE(query_holder_info(path));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace telvoro
