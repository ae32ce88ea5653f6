#include "host/files/transfers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/stop_flag.h"
#include "host/files/file_api.h"
#include "host/files/file_route.h"
#include "host/files/file_tree.h"
#include "host/files/trash.h"
#include "fakes/wait_until.h"

namespace telvoro::files_test {

namespace fs = std::filesystem;

namespace {

class FilesTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        base = make_temp_folder();
        build_tree(base, "d home/ann\nf outside/secret.txt = secret");
        home = (base / "home/ann").string();
        description.slash_style = true;
        description.os_name = "linux";
        thousand.resize(1000);
        for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<char>('a' + i % 26);
        std::ofstream(home + "/k.bin", std::ios::binary) << thousand;
    }
    void TearDown() override { remove_temp_folder(base); }

    std::string p(const std::string& relative) const { return join_path(home, relative, true); }
    FileAnswer post(const std::string& operation, Json body, QueryMap query = {}) {
        return run_file_operation(FileJob{description, account(), "POST", operation, std::move(query), std::move(body), &clock});
    }
    FileAnswer item(const std::string& relative) {
        return run_file_operation(FileJob{description, account(), "GET", "item", {{"path", p(relative)}}, Json(), &clock});
    }
    FileAnswer upload(const std::string& relative, const std::string& offset, std::string_view bytes) {
        return upload_file_part(description, account(), {{"path", p(relative)}, {"offset", offset}}, bytes);
    }
    FileAccount account() const { return FileAccount{"ann", "", home}; }

    fs::path base;
    std::string home;
    std::string thousand;
    FileHostDescription description;
    FakeClock clock{1'700'000'000};
};

std::string drain(DownloadState& state) {
    std::string all;
    while (state.remaining > 0) {
        auto chunk = read_download_chunk(*state.file, std::min<std::uint64_t>(state.remaining, kDownloadChunkBytes));
        if (!chunk || chunk->empty()) break;
        state.remaining -= chunk->size();
        all += *chunk;
    }
    return all;
}

TEST_F(FilesTransfer, DownloadRanges) {
    struct Case {
        std::optional<std::string> range;
        int status;
        std::uint64_t length;
        std::string content_range;  // "" when none
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200, 1000, ""},
        {"bytes=100-", 206, 900, "bytes 100-999/1000"},
        {" bytes= +5 - ", 206, 995, "bytes 5-999/1000"},
        {"bytes=0-", 206, 1000, "bytes 0-999/1000"},
        {"bytes=1000-", 206, 0, "bytes 1000-1000/1000"},
        {"bytes=0-99", 200, 1000, ""},
        {"bytes=-500", 200, 1000, ""},
        {"bytes=5-,10-", 200, 1000, ""},
        {"items=5-", 200, 1000, ""},
        {"bytes=x-", 200, 1000, ""},
        {"bytes=99999999999999999999-", 200, 1000, ""},
        {"bytes=1001-", 416, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.value_or("no range"));
        auto opened = open_download(description, account(), {{"path", p("k.bin")}}, c.range);
        if (c.status == 416) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().status, 416);
            EXPECT_EQ(opened.error().body, (Json{{"detail", "the file has 1000 bytes"}, {"error", "offset"}}));
            continue;
        }
        ASSERT_TRUE(opened);
        const std::string head = download_head(*opened);
        EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << head;
        EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", c.length)), std::string::npos) << head;
        if (c.content_range.empty()) {
            EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
        } else {
            EXPECT_NE(head.find(fmt::format("Content-Range: {}\r\n\r\n", c.content_range)), std::string::npos) << head;
        }
        EXPECT_EQ(drain(*opened), thousand.substr(1000 - c.length));
    }
}

// Reads what is waiting on a non-blocking socket.
void take_waiting(int fd, std::string& into) {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) into.append(buffer, static_cast<std::size_t>(got));
}

TEST_F(FilesTransfer, SendingStraightFromTheFile) {
    std::string big(3 * 1024 * 1024 + 11, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    std::ofstream(home + "/big.bin", std::ios::binary) << big;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);

    // More than the socket holds: it fills, is emptied, and sending goes on where it stopped.
    auto opened = open_download(description, account(), {{"path", p("big.bin")}}, std::string("bytes=7-"));
    ASSERT_TRUE(opened);
    std::string received;
    int full = 0;
    while (opened->remaining > 0) {
        const SendStep step = send_download_bytes(*opened->file, pair[0], opened->remaining);
        opened->remaining -= step.sent;
        ASSERT_TRUE(step.stop == SendStop::Done || step.stop == SendStop::WouldBlock);
        if (step.stop == SendStop::WouldBlock) ++full;
        take_waiting(pair[1], received);
    }
    EXPECT_GT(full, 0);
    EXPECT_TRUE(received == big.substr(7));

    // A reader that keeps taking bytes is served by one call, however often
    // the socket fills on the way.
    auto again = open_download(description, account(), {{"path", p("big.bin")}}, std::nullopt);
    ASSERT_TRUE(again);
    std::string drained;
    std::jthread reader([&, want = big.size()] {
        pollfd ready{pair[1], POLLIN, 0};
        while (drained.size() < want && ::poll(&ready, 1, 10000) > 0) take_waiting(pair[1], drained);
    });
    const SendStep whole = send_download_bytes(*again->file, pair[0], again->remaining, std::chrono::seconds(10),
                                               std::chrono::seconds(10));
    reader.join();
    EXPECT_EQ(whole.stop, SendStop::Done);
    EXPECT_EQ(whole.sent, big.size());
    EXPECT_TRUE(drained == big);

    // A file that shrank while being sent ends the answer early.
    auto shrinking = open_download(description, account(), {{"path", p("k.bin")}}, std::nullopt);
    ASSERT_TRUE(shrinking);
    ASSERT_EQ(::truncate((home + "/k.bin").c_str(), 400), 0);
    const SendStep step = send_download_bytes(*shrinking->file, pair[0], shrinking->remaining);
    EXPECT_EQ(step.sent, 400u);
    EXPECT_EQ(step.stop, SendStop::End);
    received.clear();
    take_waiting(pair[1], received);
    EXPECT_EQ(received, thousand.substr(0, 400));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(FilesTransfer, DownloadHeadAndRefusals) {
    build_tree(base, "f home/ann/empty = x\nd home/ann/dir\np home/ann/pipe\nl home/ann/out -> @/outside/secret.txt");
    ::truncate((home + "/empty").c_str(), 0);
    auto empty = open_download(description, account(), {{"path", p("empty")}}, "bytes=0-");
    ASSERT_TRUE(empty);
    EXPECT_EQ(download_head(*empty),
              "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
              "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Range: bytes 0-0/0\r\n\r\n");
    auto whole = open_download(description, account(), {{"path", p("k.bin")}}, std::nullopt);
    EXPECT_EQ(download_head(*whole),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n"
              "Accept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");

    for (const char* refused : {"dir", "pipe", "missing"}) {
        auto opened = open_download(description, account(), {{"path", p(refused)}}, std::nullopt);
        ASSERT_FALSE(opened) << refused;
        EXPECT_EQ(opened.error().body, (Json{{"detail", "not a file"}, {"error", "not_found"}})) << refused;
    }
    auto outside = open_download(description, account(), {{"path", p("out")}}, std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().body, (Json{{"detail", "outside_roots"}, {"error", "bad_path"}}));
}

TEST_F(FilesTransfer, UploadInPartsAndResume) {
    EXPECT_EQ(item("new.bin").body, (Json{{"size", 0}}));
    EXPECT_EQ(upload("new.bin", "0", "hello ").body, (Json{{"size", 6}}));
    const FileAnswer again = upload("new.bin", "0", "hello ");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, (Json{{"detail", "offset is not the part's size"}, {"error", "offset"}, {"size", 6}}));
    EXPECT_EQ(upload("new.bin", "+6", "world").body, (Json{{"size", 11}}));
    EXPECT_EQ(item("new.bin").body, (Json{{"size", 11}}));
    EXPECT_EQ(read_text(home + "/new.bin.telpart"), "hello world");

    for (const char* bad : {"", "abc", "-1", "1.5", "99999999999999999999"}) {
        EXPECT_EQ(upload("new.bin", bad, "x").body, (Json{{"detail", "offset"}, {"error", "bad_request"}})) << bad;
    }
    EXPECT_EQ(upload_file_part(description, account(), {{"path", p("new.bin")}}, "x").status, 400);
    EXPECT_EQ(upload("other.bin", "5", "x").body["size"], 0);  // no part: nothing is made
    EXPECT_FALSE(fs::exists(home + "/other.bin.telpart"));

    fs::create_directory(home + "/dir");
    EXPECT_EQ(upload("dir", "0", "x").body, (Json{{"detail", "a folder has that name"}, {"error", "exists"}}));
}

TEST_F(FilesTransfer, ConcurrentPartsAtOneOffsetAppendOnce) {
    std::atomic<int> accepted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (upload("race.bin", "0", std::string(1000, static_cast<char>('a' + i))).status == 200) ++accepted;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(fs::file_size(home + "/race.bin.telpart"), 1000u);
}

// Whoever may open the part can lock it and never let go: the next part waits
// the product's patience in pauses, answers busy and leaves the part alone.
TEST_F(FilesTransfer, APartWhoseLockStaysHeldAnswersBusyWithinItsPatience) {
    ASSERT_EQ(upload("held.bin", "0", "abc").status, 200);
    const UniqueFd holder(::open((home + "/held.bin.telpart").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    const FileSandbox sandbox = build_file_sandbox(description, home);
    const FileAnswer busy = file_api_error(409, "busy", "the upload part is locked by another writer");

    std::atomic<bool> done = false;
    FileAnswer answer;
    std::thread writer([&] {
        answer = upload_part_admitted(sandbox, p("held.bin"), "3", "def", PartLockWait{.clock = &clock});
        done = true;
    });
    int pauses = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < kPartLockPatience; waited += kPartLockPause) {
        ASSERT_TRUE(testing::wait_until([&] { return clock.wakes_pending() == 1 || done; }));
        ASSERT_FALSE(done) << "answered after " << waited.count() << " ms";
        ++pauses;
        clock.advance(kPartLockPause);
    }
    writer.join();
    EXPECT_EQ(answer.status, busy.status);
    EXPECT_EQ(answer.body, busy.body);
    EXPECT_EQ(pauses, kPartLockPatience / kPartLockPause);
    EXPECT_LE(kPartLockPatience, std::chrono::seconds(4));  // inside the owner's 5 s

    // The system's clock keeps the same bound; the end of the caller's work
    // ends the wait at the next pause, whatever patience is left.
    EXPECT_EQ(upload_part_admitted(sandbox, p("held.bin"), "3", "x", {.patience = std::chrono::milliseconds(100)}).body,
              busy.body);
    {
        std::stop_source pool;
        std::stop_source work;
        work.request_stop();
        const WorkStopScope scope(pool, work);
        EXPECT_EQ(upload_part_admitted(sandbox, p("held.bin"), "3", "x", {.patience = std::chrono::hours(1)}).body,
                  busy.body);
    }
    EXPECT_EQ(read_text(home + "/held.bin.telpart"), "abc");

    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    EXPECT_EQ(upload("held.bin", "3", "def").body, (Json{{"size", 6}}));
}

TEST_F(FilesTransfer, APartTakesItsBodyAsItArrivesOrIsCutBack) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto open_part = [&](const std::string& offset) {
        return open_upload_part(description, account(), {{"path", p("s.bin")}, {"offset", offset}});
    };

    // A new part whose body stops midway is removed again.
    auto first = open_part("0");
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::exists(home + "/s.bin.telpart"));
    ASSERT_EQ(::write(pair[1], "hello ", 6), 6);
    ReceiveStep step = receive_part_bytes(*first, pair[0], 100, std::chrono::milliseconds(0));
    EXPECT_EQ(step.received, 6u);
    EXPECT_EQ(step.stop, ReceiveStop::WouldBlock);
    abandon_upload_part(std::move(*first));
    EXPECT_FALSE(fs::exists(home + "/s.bin.telpart"));
    EXPECT_EQ(item("s.bin").body, (Json{{"size", 0}}));

    // A whole body is answered like an upload from memory.
    auto whole = open_part("0");
    ASSERT_TRUE(whole);
    store_part_bytes(*whole, "hel");
    ASSERT_EQ(::write(pair[1], "lo world", 8), 8);
    step = receive_part_bytes(*whole, pair[0], 8, std::chrono::milliseconds(0));
    EXPECT_EQ(step.stop, ReceiveStop::Done);
    EXPECT_EQ(finish_upload_part(std::move(*whole)).body, (Json{{"size", 11}}));

    // A later part cut off is cut back to where it began; the next one fits there.
    auto later = open_part("11");
    ASSERT_TRUE(later);
    ASSERT_EQ(::write(pair[1], "!!!", 3), 3);
    ::shutdown(pair[1], SHUT_WR);
    step = receive_part_bytes(*later, pair[0], 10, std::chrono::milliseconds(50));
    EXPECT_EQ(step.received, 3u);
    EXPECT_EQ(step.stop, ReceiveStop::Closed);
    abandon_upload_part(std::move(*later));
    EXPECT_EQ(read_text(home + "/s.bin.telpart"), "hello world");
    EXPECT_EQ(upload("s.bin", "11", "!").body, (Json{{"size", 12}}));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(FilesTransfer, NamesNearTheLimitUploadCommitAndDelete) {
    // 250 bytes is a legal name; the part suffix and the trash prefix would pass 255.
    std::string accented(4, 'x');
    while (accented.size() < 250) accented += "\xC3\xA9";  // two-byte characters: cut between, never inside
    for (const std::string& name : {std::string(250, 'n'), accented}) {
        SCOPED_TRACE(name.size());
        const std::string twin = name + "!";  // same start, another name
        for (const std::string& target : {name, twin}) {
            ASSERT_EQ(upload(target, "0", target.substr(target.size() - 4)).status, 200);
            EXPECT_EQ(item(target).body, (Json{{"size", 4}}));
        }
        EXPECT_NE(upload_part_path(p(name)), upload_part_path(p(twin)));
        EXPECT_LE(fs::path(upload_part_path(p(name))).filename().string().size(), 255u);
        for (const std::string& target : {name, twin}) {
            ASSERT_EQ(post("commit", Json{{"path", p(target)}}).status, 200);
            EXPECT_EQ(read_text(p(target)), target.substr(target.size() - 4));
        }
        // Deleted twice within one second under the same name: two trash entries.
        std::vector<std::string> trashed;
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                ASSERT_EQ(upload(name, "0", "again").status, 200);
                ASSERT_EQ(post("commit", Json{{"path", p(name)}}).status, 200);
            }
            const FileAnswer deleted = post("delete", Json{{"path", p(name)}});
            ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
            trashed.push_back(deleted.body["trash"].get<std::string>());
            EXPECT_TRUE(fs::is_regular_file(trashed.back()));
            EXPECT_LE(fs::path(trashed.back()).filename().string().size(), 255u);
        }
        EXPECT_NE(trashed[0], trashed[1]);
        EXPECT_EQ(post("delete", Json{{"path", p(twin)}}).status, 200);
    }
}

TEST_F(FilesTransfer, Commit) {
    const auto commit = [&](const std::string& relative, Json body, QueryMap query = {}) {
        body["path"] = p(relative);
        return post("commit", std::move(body), std::move(query));
    };
    EXPECT_EQ(commit("a.txt", Json::object()).body, (Json{{"detail", "no upload part"}, {"error", "not_found"}}));

    ASSERT_EQ(upload("k.bin", "0", "new content").status, 200);
    EXPECT_EQ(commit("k.bin", Json::object()).body, (Json{{"detail", "the target exists"}, {"error", "exists"}}));
    EXPECT_EQ(commit("k.bin", Json{{"replace", "true"}}).status, 409);
    EXPECT_EQ(commit("k.bin", Json{{"replace", true}, {"sha256", std::string(64, '0')}}).body,
              (Json{{"detail", "the part is kept"}, {"error", "sha256_mismatch"}}));
    EXPECT_EQ(item("k.bin").body["size"], 11);
    const std::string upper = [] {
        std::string digest = sha256_hex("new content");
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return " " + digest + "\n";
    }();
    EXPECT_EQ(commit("k.bin", Json{{"replace", true}, {"sha256", upper}}).body, (Json{{"ok", true}}));
    EXPECT_EQ(read_text(home + "/k.bin"), "new content");
    EXPECT_FALSE(fs::exists(home + "/k.bin.telpart"));

    // A digest in the query alone is not checked.
    ASSERT_EQ(upload("fresh.txt", "0", "abc").status, 200);
    EXPECT_EQ(commit("fresh.txt", Json::object(), {{"sha256", "bad"}}).status, 200);
    EXPECT_EQ(read_text(home + "/fresh.txt"), "abc");

    // A folder is never replaced; a folder is no part.
    build_tree(base, "d home/ann/dir\nf home/ann/dir.telpart\nd home/ann/e.telpart");
    EXPECT_EQ(commit("dir", Json{{"replace", true}}).body, (Json{{"detail", "the target exists"}, {"error", "exists"}}));
    EXPECT_EQ(commit("e", Json{{"replace", true}}).body, (Json{{"detail", "no upload part"}, {"error", "not_found"}}));
}

TEST_F(FilesTransfer, PlantedPartFilesAreRefused) {
    build_tree(base, "f home/ann/victim.txt = victim\n"
                     "l home/ann/a.txt.telpart -> @/outside/secret.txt\n"
                     "l home/ann/b.txt.telpart -> victim.txt\n"
                     "p home/ann/c.txt.telpart");
    EXPECT_EQ(upload("a.txt", "0", "EVIL").body, (Json{{"detail", "outside_roots"}, {"error", "bad_path"}}));
    EXPECT_EQ(upload("a.txt", "6", "EVIL").body, (Json{{"detail", "outside_roots"}, {"error", "bad_path"}}));
    for (const char* target : {"b.txt", "c.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(upload(target, "0", "EVIL").body,
                  (Json{{"detail", "the upload part is not a file"}, {"error", "exists"}}));
        EXPECT_EQ(item(target).body, (Json{{"size", 0}}));
        EXPECT_EQ(post("commit", Json{{"path", p(target)}, {"replace", true}}).body,
                  (Json{{"detail", "no upload part"}, {"error", "not_found"}}));
        EXPECT_FALSE(fs::exists(home + "/" + target));
    }
    EXPECT_EQ(read_text(base / "outside/secret.txt"), "secret");
    EXPECT_EQ(read_text(home + "/victim.txt"), "victim");
}

TEST_F(FilesTransfer, DeleteMovesIntoTheTrash) {
    build_tree(base, "f home/ann/d1/x.txt\nf home/ann/d2/x.txt\nl home/ann/dangling -> nowhere");
    const std::string trash = home + "/.telvoro-trash";
    EXPECT_EQ(post("delete", Json{{"path", p("d1/x.txt")}}).body,
              (Json{{"ok", true}, {"trash", trash + "/1700000000-0-x.txt"}}));
    EXPECT_EQ(post("delete", Json{{"path", p("d2/x.txt")}}).body["trash"], trash + "/1700000000-1-x.txt");
    EXPECT_EQ(post("delete", Json{{"path", p("dangling")}}).status, 200);
    EXPECT_TRUE(fs::is_symlink(trash + "/1700000000-0-dangling"));
    EXPECT_EQ(read_text(trash + "/1700000000-0-x.txt"), "home/ann/d1/x.txt");

    EXPECT_EQ(post("delete", Json{{"path", home}}).body,
              (Json{{"detail", "a root cannot be deleted"}, {"error", "bad_path"}}));
    EXPECT_EQ(post("delete", Json{{"path", p("missing")}}).body, (Json{{"detail", "path"}, {"error", "not_found"}}));

    clock.set_unix(-5);
    EXPECT_EQ(post("delete", Json{{"path", p("d1")}}).body["trash"], trash + "/0-0-d1");

    for (int n = 0; n < 100; ++n) build_tree(base, fmt::format("f home/ann/.telvoro-trash/0-{}-k.bin", n));
    EXPECT_EQ(post("delete", Json{{"path", p("k.bin")}}).body, (Json{{"detail", "no free trash name"}, {"error", "io"}}));
    EXPECT_TRUE(fs::exists(home + "/k.bin"));
}

TEST_F(FilesTransfer, TrashPlantedAsALinkIsRefused) {
    build_tree(base, "l home/ann/.telvoro-trash -> @/outside");
    EXPECT_EQ(post("delete", Json{{"path", p("k.bin")}}).body,
              (Json{{"detail", "trash: not a directory"}, {"error", "io"}}));
    EXPECT_TRUE(fs::exists(home + "/k.bin"));
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "outside"), fs::directory_iterator()), 1);
}

TEST_F(FilesTransfer, RouteDispatch) {
    EXPECT_EQ(file_route_operation("/files/v1"), "");
    EXPECT_EQ(file_route_operation("/files/v1/list//"), "list");
    EXPECT_EQ(file_route_operation("/files/v1/a/b"), "a/b");

    const auto route = [&](std::string method, std::string operation, QueryMap query, std::string body,
                           std::optional<std::string> range = std::nullopt) {
        return serve_file_route(description, account(),
                                FileRouteRequest{std::move(method), "/files/v1/" + operation, std::move(query),
                                                 std::move(range), std::move(body)});
    };
    auto download = route("get", "content", {{"path", p("k.bin")}}, "", "bytes=990-");
    ASSERT_TRUE(std::holds_alternative<DownloadState>(download));
    EXPECT_EQ(drain(std::get<DownloadState>(download)), thousand.substr(990));

    // An upload's body is bytes, even when it reads as JSON.
    auto part = route("PUT", "content", {{"path", p("j.json")}, {"offset", "0"}}, R"({"path":"/etc"})");
    EXPECT_EQ(std::get<FileAnswer>(part).body, (Json{{"size", 15}}));
    auto made = route("post", "mkdir", {}, fmt::format(R"({{"path":"{}"}})", p("made")));
    EXPECT_EQ(std::get<FileAnswer>(made).status, 200);
    EXPECT_TRUE(fs::is_directory(home + "/made"));
    auto not_json = route("POST", "mkdir", {{"path", p("from-query")}}, "not json");
    EXPECT_EQ(std::get<FileAnswer>(not_json).status, 200);
    auto deleted = route("POST", "delete", {{"path", p("made")}}, "");
    EXPECT_TRUE(std::get<FileAnswer>(deleted).body["trash"].get<std::string>().starts_with(home + "/.telvoro-trash/"));
}

}  // namespace
}  // namespace telvoro::files_test
