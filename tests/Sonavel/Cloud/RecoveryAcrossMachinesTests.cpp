// Boot recovery on one machine and a meeting that another machine recorded, over the fake cloud:
// machine A records and processes; machine B (the application model's own store) pulls A's first
// save while A still processes, then starts again.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Cloud/CloudMachine.h"
#include "tests/Sonavel/Session/AppStateFixture.h"

namespace sonavel::test {
namespace {

class RecoveryAcrossMachines : public AppStateTest {
protected:
    // Machine A in a folder of its own, and machine B on this test's store, defaults and
    // settings, both signed in to one account.
    struct TwoMachines {
        FakeCloud fake;
        CloudMachine a;
        CloudBeside b;
        explicit TwoMachines(RecoveryAcrossMachines& t)
            : a(fake, t.dir / "a"), b(a, *t.defaults, *t.settings, *t.store) {
            fake.addAccount("rt-maria", "uidMaria1");
            a.signIn("rt-maria", "uidMaria1");
            b.signIn("rt-maria", "uidMaria1");
        }
    };
};

TEST_F(RecoveryAcrossMachines, AMeetingPulledWhileItsMachineProcessesIsLeftToThatMachine) {
    TwoMachines machines(*this);
    CloudMachine& a = machines.a;
    CloudBeside& b = machines.b;
    ASSERT_TRUE(b.cloud->userID());

    // A records (its tracks are on A) and saves its first processing step; B pulls that copy.
    Meeting m;
    m.title = "Planejamento";
    m.status = MeetingStatus::processing;
    m.startedAt = now() - std::chrono::hours(1);
    m.endedAt = now() - std::chrono::minutes(10);
    std::filesystem::create_directories(a.folder() / "meetings" / m.id);
    std::ofstream(a.folder() / "meetings" / m.id / "eu.caf") << "audio";
    ASSERT_TRUE(a.store.save(m));
    a.settle();
    b.cloud->sync().pull();
    b.settle();
    ASSERT_TRUE(store->meeting(m.id));
    ASSERT_EQ(store->meeting(m.id)->status, MeetingStatus::processing);

    // Stamps keep whole seconds: each step below happens in a later second than the one before,
    // as it does when processing takes its minutes.
    const auto nextSecond = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
    // A finishes the meeting.
    nextSecond();
    Meeting finished = *a.store.meeting(m.id);
    finished.status = MeetingStatus::done;
    finished.summary = "Resumo do planejamento";
    ASSERT_TRUE(a.store.save(finished));
    a.settle();

    // B starts again. Its processor finds no audio for the meeting, as it would here.
    nextSecond();
    AppServices sv = services();
    std::atomic<int> processed{0};
    sv.finish = [&](const Meeting& x, bool, bool) {
        ++processed;
        Meeting failed = x;
        failed.status = MeetingStatus::failed;
        failed.error = "o áudio desta reunião já foi apagado";
        (void)store->save(failed, "", true);
        return failed;
    };
    AppState& s = make(std::move(sv));
    s.recoverInterrupted();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    EXPECT_EQ(processed.load(), 0);
    b.settle();

    b.cloud->sync().pull();
    b.settle();
    a.cloud->sync().pull();
    a.settle();
    auto onA = a.store.meeting(m.id);
    ASSERT_TRUE(onA);
    EXPECT_EQ(onA->status, MeetingStatus::done);
    EXPECT_EQ(onA->summary, "Resumo do planejamento");
    auto onB = store->meeting(m.id);
    ASSERT_TRUE(onB);
    EXPECT_EQ(onB->status, MeetingStatus::done);
    EXPECT_EQ(onB->summary, "Resumo do planejamento");

}

// "Reprocessar tudo" asked for here while every worker is busy, and the meeting renamed on A before
// the run begins: the pulled rename keeps the row under way, so that a kill before the run stores
// its result leaves it for the next start, and the run then finishes the renamed meeting.
TEST_F(RecoveryAcrossMachines, ARunAskedForHereStaysUnderWayWhenAPullBringsAnEditFromElsewhere) {
    TwoMachines machines(*this);
    CloudMachine& a = machines.a;
    CloudBeside& b = machines.b;

    // Recorded and processed here, its tracks here; A has it too.
    Meeting m;
    m.title = "Planejamento";
    m.status = MeetingStatus::done;
    m.startedAt = now() - std::chrono::hours(2);
    m.endedAt = now() - std::chrono::hours(1);
    for (const char* track : {"eu.caf", "outros.caf"}) std::ofstream(Paths::meeting(m.id) / track) << "audio";
    ASSERT_TRUE(store->save(m));
    b.settle();
    a.cloud->sync().pull();
    a.settle();
    ASSERT_TRUE(a.store.meeting(m.id));

    AppState& s = make();
    holdFinish = true;
    for (int i = 0; i < 4; ++i) {
        const Meeting other = storedMeeting("Ocupando " + std::to_string(i), MeetingStatus::done,
                                            now() - std::chrono::hours(5), now() - std::chrono::hours(4));
        s.process(other, true, true);
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(finishMutex);
        return finished.size() == 4;
    }));
    s.process(*store->meeting(m.id), true, true);
    ASSERT_EQ(store->meeting(m.id)->status, MeetingStatus::processing);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // stamps keep whole seconds
    Meeting renamed = *a.store.meeting(m.id);
    renamed.title = "Planejamento de 2027";
    ASSERT_TRUE(a.store.save(renamed));
    a.settle();
    b.cloud->sync().pull();
    b.settle();
    auto here = store->meeting(m.id);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->title, "Planejamento de 2027");
    EXPECT_EQ(here->status, MeetingStatus::processing) << "a kill now would leave the run asked for never done";

    releaseFinish();
    ASSERT_TRUE(waitUntil([&] { return s.processing().empty(); }));
    s.waitForBackgroundWork();
    here = store->meeting(m.id);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->status, MeetingStatus::done);
    EXPECT_EQ(here->title, "Planejamento de 2027");
    b.settle();
    a.cloud->sync().pull();
    a.settle();
    EXPECT_EQ(a.store.meeting(m.id)->status, MeetingStatus::done);
    EXPECT_EQ(a.store.meeting(m.id)->title, "Planejamento de 2027");
}

}  // namespace
}  // namespace sonavel::test
