// The registry of held sessions: registration, lookup, the drive rule, kept
// output, the broadcast, and pruning of old records.

#include "sessions/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "sessions/agent_sessions.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string hid_of(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// An empty session id becomes "s" and the number, so two records share a session only where a test
// asks for it.
Meta meta_of(int n, std::uint64_t started, std::string session_id = {}) {
    Meta meta;
    meta.hid = hid_of(n);
    meta.session_id = session_id.empty() ? fmt::format("s{}", n) : session_id;
    meta.cli = "claude";
    meta.started_at = started;
    meta.state = "running";
    return meta;
}

HeldSessionRef running(int n, std::uint64_t started, std::string session_id = {}) {
    return new_held_session(meta_of(n, started, std::move(session_id)), "/nowhere", SessionState::Running);
}

// Goes through adoption, the way a record read from disk becomes a session, where `running` builds
// one directly in its state.
HeldSessionRef finished(int n, std::uint64_t started, std::string session_id = {}) {
    Meta meta = meta_of(n, started, std::move(session_id));
    meta.state = "exited";
    meta.exit_code = 0;
    return adopt_held_session(meta, "/nowhere");
}

TEST(SessionRegistry, RegistrationKeepsOneRecordPerHidAndReplacesFinishedStarts) {
    SessionRegistry registry;
    const auto first = register_held_session(registry, running(1, 10));
    // The second registration of a hid is dropped, later start and all, and the caller gets the
    // session already listed. Code that registers must therefore go on with the returned one, not
    // with its own.
    EXPECT_EQ(register_held_session(registry, running(1, 99)), first);

    register_held_session(registry, finished(2, 20, "same"));
    register_held_session(registry, running(3, 21, "same"));
    // Shares its session id with a record that is still running, so nothing gives way: a running
    // record has a holder of its own.
    register_held_session(registry, running(4, 22, "same"));
    std::vector<std::string> hids;
    for (const auto& s : list_registered_sessions(registry)) hids.push_back(s->hid);
    // The finished record gave way; the running one of the same session stays.
    EXPECT_EQ(hids, (std::vector<std::string>{hid_of(4), hid_of(3), hid_of(1)}));
    // Records 1, 3 and 4; the count goes by record, so the session "same" counts twice.
    EXPECT_EQ(count_running_sessions(registry), 3u);
    EXPECT_TRUE(is_held_and_running(registry, "same", std::nullopt));
    EXPECT_FALSE(is_held_and_running(registry, "other", std::string_view("nope")));
}

TEST(SessionRegistry, BeyondThirtyTwoOnlyFinishedRecordsAreDropped) {
    SessionRegistry mixed;
    register_held_session(mixed, finished(100, 50));
    register_held_session(mixed, finished(101, 1));
    // These start later than both finished records, and the last of them brings the list to 33.
    for (int n = 0; n < 31; ++n) register_held_session(mixed, running(n, 100 + static_cast<std::uint64_t>(n)));
    // 33 listed: the earliest finished one goes.
    EXPECT_EQ(list_registered_sessions(mixed).size(), 32u);
    EXPECT_FALSE(lookup_held_session(mixed, hid_of(101)));
    EXPECT_TRUE(lookup_held_session(mixed, hid_of(100)));

    // With no finished record to drop, the list grows past 32: the limit never costs a running
    // session its place.
    SessionRegistry all_running;
    for (int n = 0; n < 33; ++n) register_held_session(all_running, running(n, 1));
    EXPECT_EQ(list_registered_sessions(all_running).size(), 33u);
}

TEST(SessionRegistry, LookupPrefersRunningThenLaterStart) {
    SessionRegistry registry;
    register_held_session(registry, running(1, 10, "shared"));
    register_held_session(registry, running(2, 5, "other"));
    auto later_finished = finished(3, 50, "shared2");
    later_finished->session_id = "shared";  // a finished record listed beside a running one
    {
        // Put into the list by hand, under the lock that guards it, so that the lookup meets both
        // records whatever registration would make of them.
        std::lock_guard lock(registry.list_lock);
        registry.sessions.push_back(later_finished);
    }
    // The finished record started at 50 and the running one at 10, yet the running one is found:
    // state counts before start.
    EXPECT_EQ(lookup_held_session(registry, "shared")->hid, hid_of(1));
    // The same call takes a hid as well as a session id.
    EXPECT_EQ(lookup_held_session(registry, hid_of(2))->session_id, "other");
    EXPECT_FALSE(lookup_held_session(registry, "missing"));
}

TEST(HeldSessionStatus, OutputIsKeptOnceInOrderAndTrimmed) {
    auto session = running(1, 1);
    EXPECT_TRUE(add_session_output(*session, {"a", 1}, 100));
    EXPECT_TRUE(add_session_output(*session, {"b", 2}, 100));
    // Replayed history does not come twice.
    EXPECT_FALSE(add_session_output(*session, {"b", 2}, 100));
    // Any number at or below the last one kept is refused, not just a repeat of the latest chunk.
    EXPECT_FALSE(add_session_output(*session, {"a", 1}, 100));
    EXPECT_EQ(session_output_seq(*session), 2u);
    // `since` is exclusive: asking from the last number gives nothing, and asking from 1 starts at
    // 2.
    EXPECT_TRUE(session_output_since(*session, 2).empty());
    const auto since_one = session_output_since(*session, 1);
    ASSERT_EQ(since_one.size(), 1u);
    EXPECT_EQ(since_one[0].data, "b");
    EXPECT_EQ(session->last_activity.load(), 100u);

    // With "a" and "b" this makes 12 chunks more than are kept, so numbers 1 to 12 are trimmed and
    // the oldest left is 13.
    for (std::uint64_t seq = 3; seq < 3 + kMaxRecentChunks + 10; ++seq) add_session_output(*session, {"x", seq}, 1);
    EXPECT_EQ(session_output_since(*session, 0).size(), kMaxRecentChunks);
    // A window of them: from the first after `since`, until the bytes asked for are taken.
    const auto window = session_output_since(*session, 100, 3);
    // Each chunk is one byte, so three bytes are the chunks 101, 102 and 103.
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window.front().seq, 101u);
    EXPECT_EQ(session_output_since(*session, 100, 1).size(), 1u);

    const std::string big(3 * 1024 * 1024, 'y');
    auto large = running(2, 1);
    // Here the bytes decide, not the number of chunks: three chunks of 3 MiB would be 9 MiB, over
    // the limit, so only the last two stay.
    for (std::uint64_t seq = 1; seq <= 4; ++seq) add_session_output(*large, {big, seq}, 1);
    const auto kept = session_output_since(*large, 0);
    ASSERT_EQ(kept.size(), 2u);  // 8 MiB at most
    EXPECT_EQ(kept.front().seq, 3u);
}

TEST(HeldSessionStatus, EndingKeepsKilledAndAdoptionCarriesTheExit) {
    auto session = running(1, 1);
    end_held_session(*session);  // no link, no socket: only the state changes
    // The holder's exit arrives after the kill, as it would in a real ending. It must not turn
    // Killed into a plain exit, but its code still reaches those who watch for it.
    mark_session_ended(*session, 0, false);
    EXPECT_EQ(snapshot_session_status(*session).state, SessionState::Killed);
    EXPECT_EQ(session->exit_watch.get(), 0);

    // A lost record has no exit code of its own. Adoption gives it -1 and sets the exit watch too,
    // so nobody waits for an exit that cannot come.
    Meta lost = meta_of(2, 1);
    lost.state = "lost";
    auto adopted = adopt_held_session(lost, "/nowhere");
    EXPECT_EQ(snapshot_session_status(*adopted).exit_code, -1);
    EXPECT_TRUE(session_is_lost(*adopted));
    EXPECT_EQ(adopted->exit_watch.get(), -1);
    const Json json = held_sessions_json(*adopted);
    // The answer has no state "lost": it says "exited", and the separate member tells the two
    // apart.
    EXPECT_EQ(json["state"], "exited");
    EXPECT_EQ(json["lost"], true);
    EXPECT_EQ(json["exitCode"], -1);
    EXPECT_FALSE(json.contains("clients"));
}

TEST(HeldSessionDrive, WhoMayDrive) {
    auto plain = running(1, 1);
    plain->started_by = "User-A";
    auto bypass = running(2, 1);
    bypass->started_by = "user-a";
    bypass->bypass = true;
    struct Case {
        const HeldSession* session;
        std::string caller;
        SessionAccess access;
        bool may;
    };
    // Callers are compared with the starter without regard to case or outer spaces, so "  user-A "
    // is "User-A", while a blank name matches nobody. Read-only access refuses even the starter. A
    // bypass session refuses its starter as well and takes only owner access, for which the
    // caller's name does not matter.
    const std::vector<Case> cases = {
        {plain.get(), "user-a", SessionAccess::ReadOnly, false},
        {plain.get(), "  user-A ", SessionAccess::Drive, true},
        {plain.get(), "user-b", SessionAccess::Drive, false},
        {plain.get(), "   ", SessionAccess::Drive, false},
        {bypass.get(), "user-a", SessionAccess::Drive, false},
        {bypass.get(), "", SessionAccess::Owner, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caller_may_drive(*c.session, c.caller, c.access), c.may) << c.caller << int(c.access);
    }
    EXPECT_EQ(refuse_drive(*plain).status, 403);
    // The refusal for a bypass session names the permission mode, so the caller can tell it from
    // being the wrong user.
    EXPECT_NE(refuse_drive(*bypass).body["message"].get<std::string>().find("bypassPermissions"), std::string::npos);
}

TEST(HeldSessionAnswers, SinceParameter) {
    // One leading sign is allowed and a negative number comes back as it is, not clamped. Empty
    // text, letters, a fraction, a double sign and a number too large for 64 bits all give the
    // fallback, 5.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"12", 12}, {"+7", 7}, {"-3", -3}, {"", 5}, {"x", 5}, {"1.5", 5}, {"+-1", 5}, {"99999999999999999999", 5}};
    for (const auto& [text, want] : cases) EXPECT_EQ(since_param({{"since", text}}, 5), want) << text;
    EXPECT_EQ(since_param({}, 5), 5);
    EXPECT_EQ(no_session_answer().body, (Json{{"error", "AGENT-NO-SESSION"}}));
}

TEST(OutputBroadcast, ASlowSubscriberLosesTheOldest) {
    OutputBroadcast broadcast;
    // Sent before the subscription, so it is neither delivered nor counted as lost.
    broadcast.send({"before anyone listened", 1});
    auto receiver = broadcast.subscribe();
    // Sends five chunks more than the capacity while nobody reads, on this same thread: a send
    // that waited for the subscriber would hang here. Numbers 2 to 6 are pushed out, so 7 comes
    // first and five are lost.
    for (std::uint64_t seq = 2; seq < 2 + OutputBroadcast::kCapacity + 5; ++seq) broadcast.send({"x", seq});
    const auto first = receiver.next(10ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 7u);
    EXPECT_EQ(receiver.lost(), 5u);
    // With nothing sent, the wait ends at its limit and gives an empty result.
    EXPECT_FALSE(OutputBroadcast().subscribe().next(1ms));
}

TEST(SessionPruning, KeepsThirtyTwoRecentFinishedAndEveryRunningRecord) {
    TempDir dir("telvoro-prune");
    const std::uint64_t now = 1'000'000;
    // Each record gets a log beside it, to show that both go or stay together. A failed ASSERT in
    // here leaves only the lambda, not the test.
    auto put_meta = [&](int n, std::uint64_t started, std::string state) {
        Meta meta = meta_of(n, started);
        meta.state = std::move(state);
        ASSERT_TRUE(write_meta(dir.path(), meta.hid, meta));
        testing::put(dir / (meta.hid + ".log"), "log");
    };
    // Started one second apart, with 0 the newest. No last activity is set, so only the starts
    // tell the records' ages.
    for (int n = 0; n < 34; ++n) put_meta(n, now - 100 - static_cast<std::uint64_t>(n), "exited");
    put_meta(50, now - 10, "lost");               // the newest finished
    put_meta(51, now - 200'000, "running");       // old but running
    put_meta(52, now - 90'000, "exited");         // idle too long
    prune_session_records(dir.path(), static_cast<std::int64_t>(now));
    auto exists = [&](int n) { return fs::exists(dir / (hid_of(n) + ".json")); };
    EXPECT_TRUE(exists(50));
    EXPECT_TRUE(exists(51));
    EXPECT_TRUE(fs::exists(dir / (hid_of(51) + ".log")));
    // The lost record 50 counts as finished and takes index 0, which moves record n to index n +
    // 1. Record 30 is thus the last of the 32 kept, and the running record 51 takes none of the
    // places.
    EXPECT_TRUE(exists(30));   // index 31 among the finished
    EXPECT_FALSE(exists(31));  // index 32
    EXPECT_FALSE(fs::exists(dir / (hid_of(31) + ".log")));
    EXPECT_FALSE(exists(52));
}

}  // namespace
}  // namespace telvoro
