// Drain waiters through PNWaitQueue, PNCancelWait and the delivery cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host_harness.h"
#include "support/signal.h"
#include "support/thread_state.h"

namespace {

using namespace TestHost;
using TestSupport::Signal;

// A call that does not return within the bound is a deadlock the test cannot
// undo: it fails the test and ends the process, which would otherwise hang
// on the blocked threads.
void ExpectReturns(Signal& returned, const char* what) {
    if (returned.Wait(kBound)) return;
    ADD_FAILURE() << what << " did not return within " << kBound.count() << " s";
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);
}

class Waiters : public ::testing::Test {
protected:
    // Submits one request to the existing `queue` and returns once its
    // delivery has told every waiter: `tail`, registered last, is called last.
    void DeliverOne(const std::string& queue) {
        Drains::Slot* tail = drains.NewSlot();
        ASSERT_EQ(PNWaitQueue(m.get(), queue.c_str(), Drains::Callback, tail, 0), PN_OK);
        ASSERT_EQ(m.Submit(queue, "x"), PN_OK);
        ASSERT_TRUE(drains.WaitCount(tail, 1));
        ASSERT_EQ(PNCancelWait(m.get(), queue.c_str(), tail), PN_OK);
    }

    // Creates `queue` with one delivered request; no notification of that
    // delivery is still on its way afterwards.
    void Settle(const std::string& queue) {
        const size_t calls = host.Calls().size();
        host.Hold();
        ASSERT_EQ(m.Submit(queue, "first"), PN_OK);
        ASSERT_TRUE(host.WaitForCalls(calls + 1));
        Drains::Slot* tail = drains.NewSlot();
        ASSERT_EQ(PNWaitQueue(m.get(), queue.c_str(), Drains::Callback, tail, 0), PN_OK);
        host.Release();
        ASSERT_TRUE(drains.WaitCount(tail, 1));
        ASSERT_EQ(PNCancelWait(m.get(), queue.c_str(), tail), PN_OK);
    }

    Drains& drains = LastingDrains();
    TestSupport::TempPath path{"waiters"};
    Host host;
    Manager m{host, path.str(), {2, 8, 0}};
};

TEST_F(Waiters, AnUnknownQueueIsDrainedNowAndNothingIsRegistered) {
    Drains::Slot* w = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "never-used", Drains::Callback, w, 0), PN_OK);
    EXPECT_EQ(drains.Count(w), 1);  // called before the function returned
    // The queue now exists; its drains do not reach the call above.
    Settle("never-used");
    DeliverOne("never-used");
    EXPECT_EQ(drains.Count(w), 1);
}

TEST_F(Waiters, StandingRegistrationsAreCalledAtEveryDrainInRegistrationOrder) {
    Settle("q");
    // checkNow clear on a drained queue: no call until the next drain.
    Drains::Slot* a = drains.NewSlot();
    Drains::Slot* b = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, a, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, b, 0), PN_OK);
    EXPECT_EQ(drains.Count(a), 0);

    // checkNow set: every waiter of the drained queue, earlier ones included.
    Drains::Slot* c = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, c, 1), PN_OK);
    const std::vector<int> order = drains.Order();
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<int>(order.end() - 3, order.end()), (std::vector<int>{a->id, b->id, c->id}));

    DeliverOne("q");
    DeliverOne("q");
    EXPECT_EQ(drains.Count(a), 3);
    EXPECT_EQ(drains.Count(b), 3);
    EXPECT_EQ(drains.Count(c), 3);
}

TEST_F(Waiters, CancelRemovesTheEarliestRegistrationOfTheContextOnly) {
    Settle("q");
    Drains::Slot* twice = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, twice, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, twice, 0), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "q", twice), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "q", drains.NewSlot()), PN_OK);  // not registered: nothing changes
    ASSERT_EQ(PNCancelWait(m.get(), "nowhere", twice), PN_OK);
    DeliverOne("q");
    EXPECT_EQ(drains.Count(twice), 1);  // one registration left
}

TEST_F(Waiters, RegistrationsUnderDifferentNamesAreIndependent) {
    Settle("a");
    Settle("b");
    Drains::Slot* shared = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "a", Drains::Callback, shared, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "b", Drains::Callback, shared, 0), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "a", shared), PN_OK);
    DeliverOne("a");
    EXPECT_EQ(drains.Count(shared), 0);
    DeliverOne("b");
    EXPECT_EQ(drains.Count(shared), 1);
}

TEST_F(Waiters, CleanupCallsTheWaitersAndTheyStayRegistered) {
    Drains::Slot* w = drains.NewSlot();
    host.Hold();
    ASSERT_EQ(m.Submit("q", "held"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, w, 0), PN_OK);
    ASSERT_EQ(PNCleanupQueue(m.get(), "q"), PN_OK);
    EXPECT_EQ(drains.Count(w), 1);  // called though nothing was delivered
    host.Release();
    ASSERT_TRUE(host.WaitForFinished(1));
    // Still registered: the queue created again under the name reaches it.
    // The held delivery belonged to the queue that was cleaned up: its end
    // tells nobody.
    Settle("q");
    EXPECT_EQ(drains.Count(w), 2);
}

struct Reentrant {
    PNManager* manager;
    Drains* drains;
    Drains::Slot* slot;
    int32_t size = -1;
    int32_t submitted = -1;
    int32_t cancelled = -1;
};

void CallsBackIntoTheManager(void* context) {
    auto* r = static_cast<Reentrant*>(context);
    PNGetQueueSize(r->manager, "q", &r->size);
    r->cancelled = PNCancelWait(r->manager, "q", r);  // affects later notifications only
    const PNBody body{"more", 4};
    r->submitted = PNQueueRequest(r->manager, "q2", 1, "https://example.test/", nullptr, &body, nullptr);
    Drains::Callback(r->slot);
}

TEST_F(Waiters, ACallbackMayCallTheManagerBack) {
    Settle("q");
    Reentrant r{m.get(), &drains, drains.NewSlot()};
    ASSERT_EQ(PNWaitQueue(m.get(), "q", CallsBackIntoTheManager, &r, 0), PN_OK);
    DeliverOne("q");  // the callback runs on a worker thread
    EXPECT_EQ(drains.Count(r.slot), 1);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.cancelled, PN_OK);
    EXPECT_EQ(r.submitted, PN_OK);
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& calls) { return Bodies(calls, "q2").size() == 1; }));
    DeliverOne("q");
    EXPECT_EQ(drains.Count(r.slot), 1);  // cancelled itself
}

// Two drain callbacks of two queues, each inside its callback at the same
// time as the other, each cancelling the other's registration.
struct CrossCanceller {
    PNManager* manager = nullptr;
    const char* otherQueue = nullptr;
    CrossCanceller* other = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int32_t> cancelled{-1};
    Signal inside;
    Signal cancelReturned;

    static void Callback(void* context) {
        auto* self = static_cast<CrossCanceller*>(context);
        if (++self->calls > 1) return;
        self->inside.Raise();
        if (!self->other->inside.Wait(kBound)) return;  // both inside at once
        self->cancelled = PNCancelWait(self->manager, self->otherQueue, self->other);
        self->cancelReturned.Raise();
    }
};

TEST_F(Waiters, CallbacksCancellingEachOthersRegistrationDoNotWaitForEachOther) {
    Settle("a");
    Settle("b");
    CrossCanceller onA, onB;
    onA.manager = onB.manager = m.get();
    onA.otherQueue = "b";
    onB.otherQueue = "a";
    onA.other = &onB;
    onB.other = &onA;
    ASSERT_EQ(PNWaitQueue(m.get(), "a", CrossCanceller::Callback, &onA, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "b", CrossCanceller::Callback, &onB, 0), PN_OK);
    ASSERT_EQ(m.Submit("a", "x"), PN_OK);  // two worker threads: both drains run at once
    ASSERT_EQ(m.Submit("b", "x"), PN_OK);
    ExpectReturns(onA.cancelReturned, "PNCancelWait in the drain callback of a");
    ExpectReturns(onB.cancelReturned, "PNCancelWait in the drain callback of b");
    EXPECT_EQ(onA.cancelled, PN_OK);
    EXPECT_EQ(onB.cancelled, PN_OK);
    // Both registrations are gone.
    DeliverOne("a");
    DeliverOne("b");
    EXPECT_EQ(onA.calls, 1);
    EXPECT_EQ(onB.calls, 1);

    Signal freed;
    std::thread freer([&] {
        m.Free();
        freed.Raise();
    });
    ExpectReturns(freed, "PNManagerFree");
    freer.join();
}

// The host's own condition, guarded by its mutex, as in the README.
struct HostCondition {
    std::mutex mutex;
    std::condition_variable changed;
    bool drained = false;
    std::atomic<pid_t> thread{0};
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    Signal entered;

    static void Drained(void* context) {
        auto* host = static_cast<HostCondition*>(context);
        ++host->calls;
        host->thread = TestSupport::CurrentThreadId();
        host->entered.Raise();
        {
            std::lock_guard<std::mutex> guard(host->mutex);
            host->drained = true;
            host->changed.notify_all();
        }
        host->returned = true;
    }
};

// A host whose drain callback is blocked on the host's mutex when the host
// decides to cancel (a wait for the condition ended, and a drain came
// meanwhile): it releases the mutex first, and the cancellation waits for
// the call in progress, which can then finish.
TEST_F(Waiters, ACancelAfterReleasingTheCallbacksMutexWaitsForTheCallAndReturns) {
    Settle("q");
    HostCondition condition;
    ASSERT_EQ(PNWaitQueue(m.get(), "q", HostCondition::Drained, &condition, 0), PN_OK);
    std::unique_lock<std::mutex> lock(condition.mutex);
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(condition.entered.Wait(kBound));
    ASSERT_TRUE(TestSupport::WaitUntilAsleep(condition.thread, kBound));  // blocked on the mutex
    lock.unlock();  // before the cancel
    std::atomic<bool> returnedBeforeCancel{false};
    Signal cancelled;
    std::thread canceller([&] {
        EXPECT_EQ(PNCancelWait(m.get(), "q", &condition), PN_OK);
        returnedBeforeCancel = condition.returned.load();
        cancelled.Raise();
    });
    ExpectReturns(cancelled, "PNCancelWait");
    canceller.join();
    EXPECT_TRUE(returnedBeforeCancel);
    lock.lock();
    EXPECT_TRUE(condition.drained);
    lock.unlock();
    DeliverOne("q");
    EXPECT_EQ(condition.calls, 1);
}

}  // namespace
