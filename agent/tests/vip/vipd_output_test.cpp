/*
 * Feeds the daemon's output to the parsers and checks what they leave behind. Most tests hand
 * single lines to apply_vipd_output_line and look at the VipdWatch they build up; it carries over
 * from line to line, so the order of calls within a test matters. Replay does the same with a
 * whole log text, and the status file parser is checked on its own, from JSON text to fields. The
 * last test runs the log thread on a real file and takes its lines from a channel.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "fakes/wait_until.h"
#include "vip/vipd_output.h"

namespace telvoro::testing {
namespace {

using namespace std::chrono_literals;

// Times are passed in with each line, so a test moves on by adding to this and never sleeps.
const MonoTime t0{};

TEST(VipdWatch, ClientRecordsTrackClientsAndLinkClients) {
    VipdWatch w;
    apply_vipd_output_line(w, R"(TEL_VIP_STATUS {"event":"assigned","client":7,"clientId":"link:net-1"})", t0);
    EXPECT_EQ(w.clients, (std::set<std::uint64_t>{7}));
    EXPECT_EQ(w.link_clients, (std::set<std::uint64_t>{7}));
    EXPECT_EQ(w.lumo_in_clients(), 0u);
    // Client 9 was never assigned, yet its traffic makes it a client. Two clients, one of them a
    // link client, leave 1 for lumo_in_clients.
    apply_vipd_output_line(w, R"(TEL_VIP_STATUS {"event":"traffic","client":9})", t0 + 5s);
    EXPECT_EQ(w.clients, (std::set<std::uint64_t>{7, 9}));
    EXPECT_EQ(w.link_clients, (std::set<std::uint64_t>{7}));
    EXPECT_EQ(w.last_client_activity, t0 + 5s);
    EXPECT_EQ(w.lumo_in_clients(), 1u);
    // The client has to go from both sets, or the link set would still hold a client that is gone.
    apply_vipd_output_line(w, R"(TEL_VIP_STATUS {"event":"left","client":7})", t0);
    EXPECT_EQ(w.clients, (std::set<std::uint64_t>{9}));
    EXPECT_TRUE(w.link_clients.empty());
    apply_vipd_output_line(w, R"(TEL_VIP_STATUS {"event":"assigned","client":3,"clientId":"phone"})", t0);
    // An idle record names no client and clears them all, here 9 and 3.
    apply_vipd_output_line(w, R"(TEL_VIP_STATUS {"event":"idle"})", t0);
    EXPECT_TRUE(w.clients.empty());
    apply_vipd_output_line(w, "TEL_VIP_STATUS {not json", t0);
    EXPECT_TRUE(w.clients.empty());
}

TEST(VipdWatch, BridgeAndRefusalLines) {
    struct Case {
        const char* line;
        bool connected;
        VipdRefusal refusal;
    };
    // The first two cases differ in what stands before the words: a bracketed stamp is passed
    // over, while another word keeps the line from counting.
    const Case cases[] = {
        {"[2026-01-01 10:00:00] bridge connected", true, VipdRefusal::None},
        {"now bridge connected", false, VipdRefusal::None},
        {"bridge steady again", true, VipdRefusal::None},
        {"[x] bridge disconnected (eof)", false, VipdRefusal::None},
        {"bridge: worker refused this session for good (HTTP 401)", false, VipdRefusal::AuthRefused},
        {"[w] SessionTimeout from worker", false, VipdRefusal::SessionRefused},
        {"got 400 Bad Request: Forbidden", false, VipdRefusal::AuthRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        VipdWatch w;
        // Set here so that a true afterwards can only come from the line.
        w.connected = false;
        apply_vipd_output_line(w, c.line, t0);
        EXPECT_EQ(w.connected, c.connected);
        EXPECT_EQ(w.refusal, c.refusal);
        // The time is set by a disconnect or a refusal, not by merely being unconnected: "now
        // bridge connected" leaves connected false and the time empty.
        EXPECT_EQ(w.not_connected_since.has_value(), !c.connected && (c.refusal != VipdRefusal::None ||
                                                                       std::string_view(c.line).find("disconnected") != std::string_view::npos));
    }
}

TEST(VipdWatch, AStatusFileSilencesBridgeLines) {
    VipdWatch w;
    apply_vipd_output_line(w, "bridge connected", t0);
    w.status_file_seen = true;
    apply_vipd_output_line(w, "bridge disconnected", t0 + 1s);
    EXPECT_TRUE(w.connected);
    // The refusal is still taken from the output though the connection is not. Without an HTTP 401
    // in the line it is SessionRefused, not AuthRefused.
    apply_vipd_output_line(w, "refused this session for good", t0 + 2s);
    EXPECT_TRUE(w.connected) << "the status file alone decides the connection";
    EXPECT_EQ(w.refusal, VipdRefusal::SessionRefused);
}

TEST(VipdWatch, LastLineKeeps200CharactersAndIgnoresBlankLines) {
    VipdWatch w;
    apply_vipd_output_line(w, std::string(300, 'x'), t0);
    EXPECT_EQ(w.last_line, std::string(200, 'x'));
    apply_vipd_output_line(w, "   ", t0);
    EXPECT_EQ(w.last_line, std::string(200, 'x'));
}

TEST(VipdWatch, ReplayTakesEveryLineIncludingAnUnfinishedLast) {
    VipdWatch w;
    // One line ends in CRLF, one in LF and the last in nothing. The byte 0xff is not valid UTF-8
    // and comes back as U+FFFD, three bytes long.
    replay_vipd_log(w, "bridge connected\r\nTEL_VIP_STATUS {\"event\":\"path\",\"client\":4}\n\xff tail", t0);
    EXPECT_TRUE(w.connected);
    EXPECT_EQ(w.clients.size(), 1u);
    EXPECT_EQ(w.last_line, "\xEF\xBF\xBD tail");
}

TEST(VipdStatusFile, Parse) {
    auto ok = parse_vipd_status_file(R"({"state":"connected","updated":1700000000})");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->pid);
    // A missing "updated" rejects the whole file, while a missing pid, as above, only leaves that
    // field empty.
    EXPECT_FALSE(parse_vipd_status_file(R"({"state":"connected","pid":5})"));
    EXPECT_FALSE(parse_vipd_status_file("[]"));
    // 4294967296 is 2^32, one more than 32 bits hold; cut down it would read as 0. Such a number
    // empties its own field and the rest of the file still counts.
    auto big = parse_vipd_status_file(R"({"state":"x","updated":1,"pid":4294967296,"exit_code":4294967296})");
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->pid);
    EXPECT_FALSE(big->exit_code);
    auto negative = parse_vipd_status_file(R"({"state":"x","updated":1,"pid":42,"exit_code":-3})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->pid, 42u);
    EXPECT_EQ(negative->exit_code, -3);
}

// The tail hands on complete lines only, from its offset; an endless line is
// cut at 1 MiB and its rest is not read as lines of its own.
TEST(VipdLogTail, CompleteLinesFromTheOffsetAndOverlongLinesCut) {
    TempDir dir("vipd-tail");
    const auto log = dir / "virtualip.log";
    put(log, "old line\n");
    // Taken after the old line is written, so that line lies before the offset and must not be
    // handed on.
    const auto offset = std::filesystem::file_size(log);
    auto [sender, receiver] = make_channel<std::string>();
    auto tail = spawn_vipd_log_thread(log, offset, std::move(sender));
    ASSERT_TRUE(tail);
    {
        std::ofstream out(log, std::ios::app);
        // The second line is ten bytes over the limit even before "bridge connected", so those
        // words fall in the part that is dropped. "partial" has no line end yet and must be held
        // back.
        out << "first\r\n" << std::string(kMaxVipdLineBytes + 10, 'a') << "bridge connected\n" << "partial";
    }
    std::vector<std::string> got;
    ASSERT_TRUE(wait_until([&] {
        while (auto line = receiver.try_receive()) got.push_back(*line);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], std::string(kMaxVipdLineBytes, 'a'));
    {
        std::ofstream out(log, std::ios::app);
        out << " done\n";
    }
    // The tail reads in order: a line made of the cut line's rest, or of the
    // partial one, would have come before this one.
    ASSERT_TRUE(wait_until([&] {
        while (auto line = receiver.try_receive()) got.push_back(*line);
        return !got.empty() && got.back().ends_with("done");
    }));
    // Exactly three lines show that neither the old line nor the cut line's rest was handed on.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], "partial done");
    tail->stop();
}

}  // namespace
}  // namespace telvoro::testing
