// Many attachments at once: the few threads that serve them, and what callers
// without Owner access share beside the owner (a budget of processor time, the
// room for their output, its parts and its ceiling), on a test clock with the
// product's values.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sessions/attach_fixture.h"

// Names of its own: test files of a folder are compiled together.
namespace telvoro::attach_crowd_test {
namespace {

using namespace attach_fixture;

// Three read-only accounts with 16 watchers each, on sessions that print
// without pause: the threads that serve them are a fixed few, and the owner
// is served beside them.
TEST_F(Attachments, WatchersOfBusySessionsTakeAFixedFewThreads) {
    constexpr int kWatchers = 48;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    for (int n = 0; n <= kWatchers; ++n) holders.push_back(busy_session(n));
    const std::size_t before = threads_running();
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n < kWatchers; ++n) {
        watchers.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    for (const auto& watcher : watchers) {
        const auto attached = watcher->next_frame();
        ASSERT_TRUE(attached);
        EXPECT_EQ((*attached)["type"], "attached");
        EXPECT_EQ((*attached)["readOnly"], true);
    }
    EXPECT_EQ(threads_->count(), static_cast<std::size_t>(kWatchers));
    EXPECT_LE(threads_running(), before + kAttachLoopThreads + kAttachWorkThreads);

    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, kWatchers, CallerAccess::Owner);
    EXPECT_TRUE(owner->wait_outputs(100));
    EXPECT_LE(threads_running(), before + kAttachLoopThreads + kAttachWorkThreads);
}

// Callers without Owner access relay out of one budget of processor time,
// on the product's values: on a standing clock its burst and no more (each
// step here costs 10 ms), while the owner's output flows; a second on, its
// rate, with every watcher getting its turn.
TEST_F(Attachments, RelayForCallersWithoutOwnerAccessSharesOneBudgetOfProcessorTime) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    cpu_->step = std::chrono::nanoseconds(kStep).count();
    constexpr std::int64_t kBurstSteps = kSharedRelayCpuBurst / kStep;
    constexpr std::int64_t kSecondSteps = kSharedRelayCpuPerSecond / kStep;
    // Each loop may find the budget open at once.
    constexpr std::int64_t kOver = kAttachLoopThreads;
    constexpr int kWatchers = 8;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n < kWatchers; ++n) {
        holders.push_back(busy_session(n));
        watchers.push_back(std::make_shared<FakeSocket>(host_));
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    for (const auto& watcher : watchers) ASSERT_TRUE(watcher->next_frame());
    holders.push_back(busy_session(kWatchers));
    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, kWatchers, CallerAccess::Owner);

    ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= kBurstSteps; })) << cpu_->steps();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    EXPECT_LE(cpu_->steps(), kBurstSteps + kOver);
    std::vector<std::size_t> before;
    for (const auto& watcher : watchers) before.push_back(watcher->output_bytes());

    // In tenths: each refills less than the burst holds.
    for (std::int64_t tenth = 1; tenth <= 10; ++tenth) {
        clock_->advance(100ms);
        const std::int64_t due = kBurstSteps + tenth * kSecondSteps / 10;
        ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= due; })) << cpu_->steps() << " in tenth "
                                                                                << tenth;
    }
    const std::size_t owner_now = owner->output_bytes();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > owner_now + 4 * kAttachOutputCap; }));
    EXPECT_LE(cpu_->steps(), kBurstSteps + kSecondSteps + 2 * kOver);
    for (int n = 0; n < kWatchers; ++n) EXPECT_GT(watchers[n]->output_bytes(), before[n]) << "watcher " << n;
}

// What the host thread takes to send a watcher's output is paid out of the
// same budget, text by text: relaying itself costs nothing here, sending 1 ms
// a text; once what was sent outran the burst, the budget owes exactly the
// rest, and nothing more is relayed on a standing clock.
TEST_F(Attachments, SendingToCallersWithoutOwnerAccessIsPaidOutOfTheBudget) {
    constexpr auto kSend = std::chrono::milliseconds(1);
    const auto holder = busy_session(0);
    auto watcher = std::make_shared<FakeSocket>(host_, /*reads=*/true, kSend);
    attach_to_busy(watcher, 0, CallerAccess::ReadOnly);
    const auto busy = busy_session(1);
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/true, kSend);
    attach_to_busy(owner, 1, CallerAccess::Owner);

    RelayBudget& budget = threads_->shared()->budget;
    // What the budget owes for `texts` sent, as a wait at its rate.
    const auto owed = [&](std::size_t texts) {
        const auto debt = static_cast<std::int64_t>(texts) * kSend - kSharedRelayCpuBurst;
        return std::chrono::duration<double>(debt) / kSharedRelayCpuPerSecond;
    };
    const auto settled = [&] {
        const std::size_t texts = watcher->texts();
        const auto wait = std::chrono::duration<double>(budget.ready_at(clock_->now()) - clock_->now());
        return texts > kSharedRelayCpuBurst / kSend && std::abs(wait.count() - owed(texts)) < 2e-6;
    };
    // Once what is under way is sent, nothing more goes, and the debt is what was sent.
    ASSERT_TRUE(testing::wait_until([&] { return watcher->texts() > kSharedRelayCpuBurst / kSend; }));
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    const std::size_t texts = watcher->texts();
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 8 * kAttachOutputCap; }));
    EXPECT_EQ(watcher->texts(), texts);
    EXPECT_TRUE(settled()) << texts << " texts";
}

// Output waiting for callers without Owner access is shared out: twelve
// members' watchers that never read, on sessions that print without pause,
// each stop at their part of the shared cap though each is under its own cap,
// and all together hold no more than the ceiling. Meanwhile, on a standing
// clock (none of them let go yet), an honest member's watcher of another busy
// session gets its live output, and the owner's watcher that never reads
// fills its own cap beside them.
TEST_F(Attachments, StalledReadersHoldOnlyTheirPartsAndOthersKeepTheirLiveOutput) {
    constexpr int kStalled = 12;
    static_assert(kStalled * kAttachOutputCap >= kSharedOutputCeiling);  // their own caps would fill it
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> stalled;
    for (int n = 0; n < kStalled; ++n) {
        holders.push_back(busy_session(n));
        stalled.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        attach_to_busy(stalled.back(), n, CallerAccess::ReadOnly);
    }
    const auto held = [&] {
        std::size_t total = 0;
        for (const auto& watcher : stalled) total += watcher->held_bytes();
        return total;
    };
    // Each stops past its part, which is at least an equal part among them all.
    ASSERT_TRUE(testing::wait_until([&] {
        return held() > kSharedOutputCap &&
               std::all_of(holders.begin(), holders.end(), [](const auto& holder) { return holder->held_back(); });
    })) << held();
    EXPECT_LE(held(), kSharedOutputCeiling);
    for (const auto& watcher : stalled) EXPECT_LE(watcher->held_bytes(), kAttachOutputCap + kStandInLine);
    EXPECT_TRUE(testing::wait_until([&] { return threads_->shared()->output.total() == held(); }));

    holders.push_back(busy_session(kStalled));
    auto honest = std::make_shared<FakeSocket>(host_);
    attach_to_busy(honest, kStalled, CallerAccess::ReadOnly);
    EXPECT_TRUE(testing::wait_until([&] { return honest->output_bytes() > 4 * kAttachOutputCap; }))
        << honest->output_bytes() << " bytes of output";

    holders.push_back(busy_session(kStalled + 1));
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    attach_to_busy(owner, kStalled + 1, CallerAccess::Owner);
    EXPECT_TRUE(testing::wait_until([&] { return owner->held_bytes() > kAttachOutputCap; }));
    EXPECT_LE(held(), kSharedOutputCeiling);
    EXPECT_EQ(std::count_if(stalled.begin(), stalled.end(), [](const auto& w) { return w->closed(); }), 0);
}

// Parts shrink as watchers come, but what each took under a larger part
// stays until it is let go: watchers that stop reading, coming one after
// another, each once the last has taken its part, would hold more than the
// cap all together. The ceiling bounds them, while the owner's watcher fills
// its own cap beside them.
TEST_F(Attachments, WatchersThatStopReadingOneAfterAnotherHoldNoMoreThanTheCeiling) {
    constexpr int kStalled = 16;
    constexpr std::size_t kOver = kAttachLoopThreads * kStandInLine;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> stalled;
    const auto total = [&] { return threads_->shared()->output.total(); };
    for (int n = 0; n < kStalled; ++n) {
        holders.push_back(busy_session(n));
        stalled.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        attach_to_busy(stalled.back(), n, CallerAccess::ReadOnly);
        const std::size_t part = std::min(kAttachOutputCap, kSharedOutputCap / static_cast<std::size_t>(n + 1));
        ASSERT_TRUE(testing::wait_until([&] {
            return stalled.back()->held_bytes() > part || total() > kSharedOutputCeiling;
        })) << "watcher " << n << " holds " << stalled.back()->held_bytes() << ", all " << total();
    }
    EXPECT_GT(total(), kSharedOutputCeiling);
    EXPECT_LE(total(), kSharedOutputCeiling + kOver);

    holders.push_back(busy_session(kStalled));
    auto owner = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    attach_to_busy(owner, kStalled, CallerAccess::Owner);
    EXPECT_TRUE(testing::wait_until([&] { return owner->held_bytes() > kAttachOutputCap; }));
    std::size_t held = 0;
    for (const auto& watcher : stalled) held += watcher->held_bytes();
    EXPECT_LE(held, kSharedOutputCeiling + kOver);
}

// With the product's values: members' watchers that stay over their parts
// for 30 s without reading are let go, even those whose part grew meanwhile
// because others left (they took more, and still read nothing); one that
// reads nothing either but holds less than its part stays.
TEST_F(Attachments, AReaderOverItsPartForThirtySecondsIsClosedAndOneUnderItIsNot) {
    testing::LogCapture log;
    gate_->set(gate_answer(true, AgenticAccess::ReadOnly));  // the re-checks keep them members
    constexpr int kStalled = 12;
    std::vector<std::unique_ptr<HolderStandIn>> holders;
    std::vector<std::shared_ptr<FakeSocket>> watchers;
    for (int n = 0; n <= kStalled; ++n) {
        holders.push_back(busy_session(n, n < kStalled ? HolderStandIn::Prints::WithoutPauseOnceAsked
                                                       : HolderStandIn::Prints::WhenAsked));
        watchers.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        watchers.back()->client_answers_pings();
        attach_to_busy(watchers.back(), n, CallerAccess::ReadOnly);
    }
    const auto quiet = watchers.back();
    // Once all have output waiting ("attached"), the parts stay put while the tools print.
    for (const auto& watcher : watchers) ASSERT_TRUE(testing::wait_until([&] { return watcher->texts() == 1; }));
    for (const auto& holder : holders) holder->print_line();
    ASSERT_TRUE(testing::wait_until([&] { return quiet->texts() == 2; }));
    // Each stalled one went past its part, and every attachment waits on the clock.
    const std::size_t part = kSharedOutputCap / (kStalled + 1);
    ASSERT_TRUE(testing::wait_until([&] {
        return std::all_of(watchers.begin(), watchers.end() - 1, [&](const auto& w) { return w->held_bytes() > part; }) &&
               clock_->wakes_pending() == threads_->count();
    }));

    clock_->advance(20s);
    for (int n = 0; n < kStalled / 2; ++n) watchers[n]->client_sends("[1]");
    for (int n = 0; n < kStalled / 2; ++n) ASSERT_TRUE(watchers[n]->wait_closed());
    EXPECT_FALSE(log.has("stopped reading")) << log.text();
    // Those that spoke were not let go for not reading: theirs is the plain close.
    for (int n = 0; n < kStalled / 2; ++n) EXPECT_FALSE(watchers[n]->was_let_go()) << "watcher " << n;

    clock_->advance(10s);
    for (int n = kStalled / 2; n < kStalled; ++n) {
        EXPECT_TRUE(watchers[n]->wait_closed()) << "watcher " << n;
        EXPECT_TRUE(watchers[n]->was_let_go()) << "watcher " << n;
    }
    EXPECT_EQ(log.count("agentic lumo: an attached caller stopped reading; closing"),
              static_cast<std::size_t>(kStalled / 2))
        << log.text();
    // Its next ping comes after the look that would have let it go.
    ASSERT_TRUE(quiet->wait_pings(1));
    clock_->advance(30s);
    ASSERT_TRUE(quiet->wait_pings(2));
    EXPECT_FALSE(quiet->closed());
    EXPECT_TRUE(testing::wait_until([&] { return threads_->count() == 1; })) << threads_->count();
}

// Members beyond the share are served from the record out of the same budget
// as the others: on a standing clock, once the burst is spent, what they get
// stops short of what the record holds while the owner gets more; a quarter
// of a second on, they get more.
TEST_F(Attachments, MembersServedFromTheRecordShareTheOneBudget) {
    constexpr auto kStep = std::chrono::milliseconds(10);
    cpu_->step = std::chrono::nanoseconds(kStep).count();
    auto [holder, session] = quiet_session("kept-1");
    constexpr std::size_t kChunk = 64 * 1024;
    constexpr std::size_t kChunks = 64;
    const std::string chunk(kChunk, 'k');
    for (std::uint64_t seq = 1; seq <= kChunks; ++seq) add_session_output(*session, {chunk, seq}, 0);
    std::vector<std::shared_ptr<FakeSocket>> members;
    for (std::size_t n = 0; n < kMemberHolderPlaces + 2; ++n) {
        members.push_back(attach_as("kept-1", CallerAccess::ReadOnly, fmt::format("member-{}", n % 3)));
        ASSERT_TRUE(members.back()->next_frame());
    }
    const auto busy = busy_session(0);
    auto owner = std::make_shared<FakeSocket>(host_);
    attach_to_busy(owner, 0, CallerAccess::Owner);
    const auto mirrored = [&] { return members[kMemberHolderPlaces]->output_bytes() + members.back()->output_bytes(); };
    constexpr std::int64_t kSteps = kSharedRelayCpuBurst / kStep + kAttachLoopThreads;

    ASSERT_TRUE(testing::wait_until([&] { return cpu_->steps() >= kSharedRelayCpuBurst / kStep; }));
    ASSERT_TRUE(testing::wait_until([&] { return owner->output_bytes() > 4 * kAttachOutputCap; }));
    const std::size_t then = mirrored();
    EXPECT_LE(then, static_cast<std::size_t>(kSteps) * (attach_detail::kRelayBatchBytes + 2 * kChunk));
    EXPECT_LT(then, 2 * kChunks * kChunk);

    clock_->advance(250ms);
    EXPECT_TRUE(testing::wait_until([&] { return mirrored() > then; })) << mirrored();
}

// A member beyond the share who asks for output after a "since" the session
// has not reached gets what comes from then on, as from the holder.
TEST_F(Attachments, AMemberServedFromTheRecordWithASinceAheadGetsWhatComesNext) {
    auto [holder, session] = quiet_session("ahead-1");
    add_session_output(*session, {"before", 1}, 0);
    std::vector<std::shared_ptr<FakeSocket>> members;
    for (std::size_t n = 0; n < kMemberHolderPlaces; ++n) {
        members.push_back(attach_as("ahead-1", CallerAccess::ReadOnly, fmt::format("member-{}", n % 3)));
        ASSERT_TRUE(members.back()->next_frame());
    }
    auto socket = std::make_shared<FakeSocket>(host_);
    AttachCall call{socket, std::string("member-1"), CallerAccess::ReadOnly, std::string("tvdt_x")};
    HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
    host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
    socket->client_sends(R"({"type":"attach","sessionId":"ahead-1","since":1000000000000000})");
    const auto attached = socket->next_frame();
    ASSERT_TRUE(attached);
    EXPECT_FALSE(attached->contains("hid"));  // from the record
    add_session_output(*session, {"after", 2}, 0);
    clock_->advance(50ms);  // the record is looked at this often
    EXPECT_EQ(socket->next_frame(), (Json{{"type", "output"}, {"seq", 2}, {"data", "after"}}));
}

// Finished sessions whose records members replay.
class Replays : public Attachments {
protected:
    static constexpr std::size_t kChunk = 64 * 1024;

    // A finished session `id` (exit code 3) whose record holds a chunk of
    // each size, seq 1 on, each of a letter of its own.
    std::vector<OutputChunk> finished_record(const std::string& id, const std::vector<std::size_t>& sizes) {
        Meta record = meta(id, 6);
        record.hid = fmt::format("00000000-0000-4000-8002-{:012}", records_++);
        auto session = register_held_session(context_.sessions->registry,
                                             new_held_session(record, dir_.path(), SessionState::Exited));
        std::vector<OutputChunk> chunks;
        for (std::size_t n = 0; n < sizes.size(); ++n) {
            chunks.push_back({std::string(sizes[n], static_cast<char>('a' + n % 26)), n + 1});
            add_session_output(*session, chunks.back(), 0);
        }
        mark_session_ended(*session, 3, false);
        return chunks;
    }

    void attach_member(const std::shared_ptr<FakeSocket>& socket, const std::string& frame, std::string account,
                       CallerAccess access = CallerAccess::ReadOnly) {
        AttachCall call{socket, std::move(account), access, std::string("tvdt_x")};
        HostPoster poster{[this](std::function<void()> task) { return host_.post(std::move(task)); }, threads_};
        host_.post([this, call, poster] { attach_session(call, context_.host, context_.sessions, poster); });
        socket->client_sends(frame);
    }

    int records_ = 0;
};

// Members replaying a finished session's full record to sockets that never
// read stop at their parts, and all together hold no more than the ceiling
// (each would otherwise queue the whole record at once); the owner replaying
// the same record beside them gets all of it.
TEST_F(Replays, MembersReplayingAFullRecordWithoutReadingHoldNoMoreThanTheCeiling) {
    constexpr int kMembers = 16;
    static_assert(kMembers * kMaxRecentBytes > kSharedOutputCeiling);
    constexpr std::size_t kOver = kAttachLoopThreads * (kChunk + 64);
    const auto chunks = finished_record("full-1", std::vector<std::size_t>(kMaxRecentBytes / kChunk, kChunk));
    ASSERT_EQ(session_output_bytes_since(*lookup_held_session(context_.sessions->registry, "full-1"), 0),
              kMaxRecentBytes);
    std::vector<std::shared_ptr<FakeSocket>> members;
    for (int n = 0; n < kMembers; ++n) {
        members.push_back(std::make_shared<FakeSocket>(host_, /*reads=*/false));
        attach_member(members.back(), R"({"type":"attach","sessionId":"full-1"})", fmt::format("member-{}", n % 3));
    }
    const auto held = [&] {
        std::size_t total = 0;
        for (const auto& member : members) total += member->held_bytes();
        return total;
    };
    // Each goes past its part (at least an equal part among them all), then
    // every one waits on the clock.
    ASSERT_TRUE(testing::wait_until([&] {
        return held() > kSharedOutputCap && threads_->count() == static_cast<std::size_t>(kMembers) &&
               clock_->wakes_pending() == threads_->count();
    })) << held();
    EXPECT_LE(held(), kSharedOutputCeiling + kOver);
    for (const auto& member : members) EXPECT_LE(member->held_bytes(), kAttachOutputCap + kChunk + 64);
    EXPECT_EQ(threads_->shared()->output.total(), held());

    auto owner = std::make_shared<FakeSocket>(host_);
    attach_member(owner, R"({"type":"attach","sessionId":"full-1"})", "owner-1", CallerAccess::Owner);
    std::size_t frames = 0;
    for (const auto& chunk : chunks) frames += output_frame_text(chunk).size();
    EXPECT_TRUE(testing::wait_until([&] { return owner->output_bytes() == frames; })) << owner->output_bytes();
    ASSERT_TRUE(owner->next_frame());  // attached
    EXPECT_EQ(owner->next_other_frame(), (Json{{"type", "exit"}, {"code", 3}}));
    EXPECT_LE(held(), kSharedOutputCeiling + kOver);
}

// A session that is not running and has not ended either is followed from
// its record: members whose broadcast fell behind, and who then see the
// exit, catch up as room allows, not with all the record keeps at once; one
// that reads gets all the record kept, in order, then the exit.
TEST_F(Replays, AMemberThatFellBehindCatchesUpAsRoomAllows) {
    Meta starting = meta("starting-1", 5);
    auto session = register_held_session(context_.sessions->registry,
                                         new_held_session(starting, dir_.path(), SessionState::Starting));
    auto member = std::make_shared<FakeSocket>(host_, /*reads=*/false);
    attach_member(member, R"({"type":"attach","sessionId":"starting-1"})", "member-1");
    auto reader = std::make_shared<FakeSocket>(host_);
    attach_member(reader, R"({"type":"attach","sessionId":"starting-1"})", "member-2");
    ASSERT_TRUE(reader->next_frame());
    ASSERT_TRUE(testing::wait_until([&] { return member->texts() == 1 && clock_->wakes_pending() == 2; }));
    // More chunks than the broadcast keeps, while both wait on the clock.
    constexpr std::size_t kSmall = 8 * 1024;
    constexpr std::size_t kChunks = OutputBroadcast::kCapacity + 100;
    static_assert(kChunks * kSmall > 2 * kAttachOutputCap);
    for (std::uint64_t seq = 1; seq <= kChunks; ++seq) add_session_output(*session, {std::string(kSmall, 's'), seq}, 0);
    mark_session_ended(*session, 0, false);

    clock_->advance(50ms);  // the record's poll step
    // The reader gets what the record kept, in order, then the exit.
    const auto kept = session_output_since(*session, 0);
    ASSERT_LT(kept.size(), kChunks);
    std::size_t frames = 0;
    for (const auto& chunk : kept) frames += output_frame_text(chunk).size();
    for (std::size_t n = 0; n < 16; ++n) {
        EXPECT_EQ(reader->next_frame(), (Json{{"type", "output"}, {"seq", kept[n].seq}, {"data", kept[n].data}}));
    }
    EXPECT_EQ(reader->next_frame(), (Json{{"type", "exit"}, {"code", 0}}));
    EXPECT_EQ(reader->output_bytes(), frames);
    // The member stops past its own cap: both wait on the clock, and all it
    // was handed reached its socket.
    ASSERT_TRUE(testing::wait_until([&] {
        return member->held_bytes() > kAttachOutputCap && clock_->wakes_pending() == 2 &&
               threads_->shared()->output.total() == member->held_bytes();
    })) << member->held_bytes();
    EXPECT_LE(member->held_bytes(), kAttachOutputCap + kSmall + 64);
}

// A reading member gets the record's frames whole and in order, batch after
// batch, from after its "since", then the exit: over a record of uneven
// chunks (batches end inside them), with either member's access.
TEST_F(Replays, AReadingMemberGetsEveryFrameOfTheRecordInOrderThenTheExit) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n < 100; ++n) sizes.push_back(kChunk / 2 + n * 701);
    const auto chunks = finished_record("uneven-1", sizes);
    ASSERT_EQ(session_output_bytes_since(*lookup_held_session(context_.sessions->registry, "uneven-1"), 0),
              std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));  // the record keeps them all
    std::size_t all_frames = 0;
    for (const auto& chunk : chunks) all_frames += output_frame_text(chunk).size();
    ASSERT_GT(all_frames, 4 * attach_detail::kRelayBatchBytes);

    struct Case {
        std::uint64_t since;
        CallerAccess access;
    };
    for (const Case c : {Case{0, CallerAccess::ReadOnly}, Case{0, CallerAccess::Drive},
                         Case{88, CallerAccess::ReadOnly}, Case{500, CallerAccess::ReadOnly}}) {
        SCOPED_TRACE(fmt::format("since {}, access {}", c.since, static_cast<int>(c.access)));
        auto member = std::make_shared<FakeSocket>(host_);
        attach_member(member, fmt::format(R"({{"type":"attach","sessionId":"uneven-1","since":{}}})", c.since),
                      "member-1", c.access);
        const auto attached = member->next_frame();
        ASSERT_TRUE(attached);
        EXPECT_EQ((*attached)["type"], "attached");
        EXPECT_EQ((*attached)["seq"], chunks.size());
        EXPECT_EQ(attached->contains("readOnly"), c.access == CallerAccess::ReadOnly);
        std::size_t frames = 0;
        std::size_t kept = 0;  // the socket keeps the first 16 output frames whole
        for (const auto& chunk : chunks) {
            if (chunk.seq <= c.since) continue;
            frames += output_frame_text(chunk).size();
            if (kept++ < 16) {
                EXPECT_EQ(member->next_frame(), (Json{{"type", "output"}, {"seq", chunk.seq}, {"data", chunk.data}}));
            }
        }
        EXPECT_EQ(member->next_frame(), (Json{{"type", "exit"}, {"code", 3}}));
        EXPECT_EQ(member->output_bytes(), frames);
        EXPECT_FALSE(member->closed());
    }
}

}  // namespace
}  // namespace telvoro::attach_crowd_test
