// PNCleanupQueue against submissions and sends of the same name: a queue
// created again under the name never runs beside the old one, the old one's
// outcomes reach only the old one, and no submission is lost in between.
#include <gtest/gtest.h>

#include <atomic>

#include "host_harness.h"
#include "support/signal.h"
#include "support/timer_slack.h"

namespace {

using namespace TestHost;
using TestSupport::Signal;

TEST(Cleanup, TheNextQueueOfANameStartsOnlyAfterTheOldSendReturned) {
    TestSupport::TempPath path("cleanup");
    Host host;
    Manager m(host, path.str(), {4, 8, 0});
    host.Hold();
    ASSERT_EQ(m.Submit("busy", "old"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(PNCleanupQueue(m.get(), "busy"), PN_OK);
    ASSERT_EQ(m.Submit("busy", "new"), PN_OK);
    // Long enough for the new queue's send to start beside the old one if
    // nothing held it back; passing the bound is the expected outcome.
    EXPECT_FALSE(host.WaitForCalls(2, 300ms));
    Drains::Slot* drained = WatchDrain(m.get(), "busy");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    const std::vector<Call> calls = host.Calls();
    ASSERT_EQ(Bodies(calls, "busy"), (std::vector<std::string>{"old", "new"}));
    EXPECT_GE(calls[1].started, calls[0].returned);
}

// The old queue's refusal schedules a retry of the old queue: when it comes
// due it must not resume the new queue, which waits its own full delay.
TEST(Cleanup, TheOldQueuesRetryDoesNotResumeTheNextQueue) {
    constexpr auto kDelay = 1s;
    TestSupport::TempPath path("cleanup");
    Host host;
    Signal releaseFirstNew;
    std::atomic<int> newAttempts{0};
    host.decide = [&](const Call& c) {
        if (c.body == "new" && ++newAttempts == 1) {
            releaseFirstNew.Wait(kBound);
            return 503;
        }
        return c.body == "new" ? 200 : 503;
    };
    Manager m(host, path.str(), {4, 8, 1});
    host.Hold();
    ASSERT_EQ(m.Submit("q", "old"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(PNCleanupQueue(m.get(), "q"), PN_OK);
    ASSERT_EQ(m.Submit("q", "new"), PN_OK);
    host.Release();  // "old" is refused now: its retry is due a delay from now
    ASSERT_TRUE(host.WaitForCalls(2));
    std::this_thread::sleep_for(kDelay / 2);  // refuses "new" half a delay later
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    releaseFirstNew.Raise();
    ASSERT_TRUE(WaitWatched(drained));
    const std::vector<Call> calls = host.Calls();
    ASSERT_EQ(Bodies(calls, "q"), (std::vector<std::string>{"old", "new", "new"}));
    EXPECT_GE(calls[2].started - calls[1].returned, kDelay);
    EXPECT_LT(calls[2].started - calls[1].returned, kDelay + TestSupport::kTimerSlack);
}

struct SubmitsOnce {
    PNManager* manager;
    std::atomic<bool> called{false};
    std::atomic<int32_t> result{-1};

    static void Callback(void* context) {
        auto* self = static_cast<SubmitsOnce*>(context);
        if (self->called.exchange(true)) return;
        const PNBody body{"late", 4};
        self->result = PNQueueRequest(self->manager, "q", 1, "https://example.test/", nullptr, &body, nullptr);
    }
};

// A submission that comes while the cleanup is under way (here from the
// waiter the cleanup calls) belongs to the queue created after it and is
// delivered; it must not land in the queue being cleaned up, which would
// hold it in memory and then forget it, leaving its row behind.
TEST(Cleanup, ASubmissionDuringTheCleanupGoesToTheNextQueue) {
    TestSupport::TempPath path("cleanup");
    Host host;
    host.decide = [](const Call& c) { return c.body == "blocked" ? 503 : 200; };
    Manager m(host, path.str(), {4, 8, 3600});
    ASSERT_EQ(m.Submit("q", "blocked"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));  // the queue now waits an hour
    SubmitsOnce waiter{m.get()};
    ASSERT_EQ(PNWaitQueue(m.get(), "q", SubmitsOnce::Callback, &waiter, 0), PN_OK);
    ASSERT_EQ(PNCleanupQueue(m.get(), "q"), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "q", &waiter), PN_OK);
    EXPECT_EQ(waiter.result, PN_OK);
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& c) { return Bodies(c, "q").size() == 2; }));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"blocked", "late"}));
}

}  // namespace
