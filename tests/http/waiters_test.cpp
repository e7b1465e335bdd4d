// Drain waiters through PNWaitQueue, PNCancelWait and the delivery cycle.
#include <gtest/gtest.h>

#include "host_harness.h"

namespace {

using namespace TestHost;

class Waiters : public ::testing::Test {
protected:
    // Submits one request and waits until it is delivered and the queue has
    // told its waiters (through `probe`, registered first).
    void DeliverOne(const std::string& queue) {
        const int before = drains.Count(probe);
        ASSERT_EQ(m.Submit(queue, "x"), PN_OK);
        ASSERT_TRUE(drains.WaitCount(probe, before + 1));
    }

    TestSupport::TempPath path{"waiters"};
    Host host;
    Manager m{host, path.str(), {2, 8, 0}};
    Drains& drains = LastingDrains();
    Drains::Slot* probe = drains.NewSlot();
};

TEST_F(Waiters, AnUnknownQueueIsDrainedNowAndNothingIsRegistered) {
    Drains::Slot* w = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "never-used", Drains::Callback, w, 0), PN_OK);
    EXPECT_EQ(drains.Count(w), 1);  // called before the function returned
    ASSERT_EQ(PNWaitQueue(m.get(), "never-used", Drains::Callback, probe, 0), PN_OK);
    EXPECT_EQ(drains.Count(probe), 1);
    // The queue now exists; its drains reach neither call above.
    ASSERT_EQ(m.Submit("never-used", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    Drains::Slot* later = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "never-used", Drains::Callback, later, 1), PN_OK);
    ASSERT_TRUE(drains.WaitCount(later, 1));
    EXPECT_EQ(drains.Count(w), 1);
    EXPECT_EQ(drains.Count(probe), 1);
}

TEST_F(Waiters, StandingRegistrationsAreCalledAtEveryDrainInRegistrationOrder) {
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, probe, 1), PN_OK);
    ASSERT_TRUE(drains.WaitCount(probe, 1));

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
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(std::vector<int>(order.end() - 4, order.end()), (std::vector<int>{probe->id, a->id, b->id, c->id}));

    DeliverOne("q");
    EXPECT_EQ(drains.Count(a), 2);
    EXPECT_EQ(drains.Count(c), 2);
}

TEST_F(Waiters, CancelRemovesTheEarliestRegistrationOfTheContextOnly) {
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, probe, 0), PN_OK);
    Drains::Slot* twice = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, twice, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, twice, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "other", Drains::Callback, twice, 0), PN_OK);  // unknown: called once now
    ASSERT_EQ(PNCancelWait(m.get(), "q", twice), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "q", drains.NewSlot()), PN_OK);  // not registered: nothing changes
    ASSERT_EQ(PNCancelWait(m.get(), "nowhere", twice), PN_OK);

    const int before = drains.Count(twice);
    DeliverOne("q");
    EXPECT_EQ(drains.Count(twice), before + 1);  // one registration left
}

TEST_F(Waiters, RegistrationsUnderDifferentNamesAreIndependent) {
    for (const char* q : {"a", "b"}) {
        ASSERT_EQ(m.Submit(q, "x"), PN_OK);
    }
    ASSERT_TRUE(host.WaitForFinished(2));
    Drains::Slot* shared = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(m.get(), "a", Drains::Callback, shared, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "b", Drains::Callback, shared, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "b", Drains::Callback, probe, 0), PN_OK);
    ASSERT_EQ(PNCancelWait(m.get(), "a", shared), PN_OK);
    DeliverOne("b");
    EXPECT_EQ(drains.Count(shared), 1);
}

TEST_F(Waiters, CleanupCallsTheWaitersAndTheyStayRegistered) {
    host.Hold();
    ASSERT_EQ(m.Submit("q", "held"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, probe, 0), PN_OK);
    ASSERT_EQ(PNCleanupQueue(m.get(), "q"), PN_OK);
    EXPECT_EQ(drains.Count(probe), 1);
    host.Release();
    // Registered still: the queue created again under the name reaches it.
    DeliverOne("q");
    EXPECT_EQ(drains.Count(probe), 2);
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
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    Reentrant r{m.get(), &drains, drains.NewSlot()};
    ASSERT_EQ(PNWaitQueue(m.get(), "q", CallsBackIntoTheManager, &r, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(m.get(), "q", Drains::Callback, probe, 0), PN_OK);
    DeliverOne("q");  // the callback runs on a worker thread
    EXPECT_EQ(drains.Count(r.slot), 1);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.cancelled, PN_OK);
    EXPECT_EQ(r.submitted, PN_OK);
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& calls) { return Bodies(calls, "q2").size() == 1; }));
    DeliverOne("q");
    EXPECT_EQ(drains.Count(r.slot), 1);  // cancelled itself
}

}  // namespace
