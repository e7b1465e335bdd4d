// Queue modes through the delivery engine: the order in which a holding
// queue sends once a request parks, submissions made while it is held,
// remove and requeue of the holding request, a switch to skip on a live
// manager, and a skipping queue that goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host_harness.h"

namespace {

using TestHost::Call;
using TestHost::Drains;
using TestHost::Host;
using TestHost::Manager;

PNManagerOptions Parking(uint32_t flags = 0) {
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = flags;
    options.config = PNManagerConfig{2, 8, 1};
    options.sendEx = Host::SendEx;
    options.firstDelayMs = 5;
    return options;
}

// Parks every send of body "a" with a 401 until `mended`.
void ParkA(Host& host, std::atomic<bool>& mended) {
    host.decideEx = [&mended](const Call& call, PNSendOutcome* outcome) {
        if (call.body != "a" || mended) return 200;
        outcome->action = PN_OUTCOME_PARK;
        std::snprintf(outcome->detail, sizeof outcome->detail, "%s", "no credentials");
        return 401;
    };
}

PNQueueState StateOf(PNManager* manager, const char* queue) {
    PNQueueState state{};
    state.size = sizeof state;
    EXPECT_EQ(PNGetQueueState(manager, queue, &state), PN_OK);
    return state;
}

// Until the queue's state says it is held, within the bound.
bool WaitHeld(PNManager* manager, const char* queue) {
    const auto end = std::chrono::steady_clock::now() + TestHost::kBound;
    while (std::chrono::steady_clock::now() < end) {
        if (StateOf(manager, queue).held != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// a parks while b and c wait in memory: neither is sent while a holds the
// queue; requeued, a goes first, then b and c.
TEST(HoldMode, NothingBehindAParkedRequestIsSentUntilItIsRequeued) {
    TestSupport::TempPath path("hold");
    Host host;
    std::atomic<bool> mended{false};
    ParkA(host, mended);
    Manager m(path.str(), Parking(), &host);
    host.Hold();
    for (const char* body : {"a", "b", "c"}) ASSERT_EQ(m.Submit("q", body), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    host.Release();
    ASSERT_TRUE(WaitHeld(m.get(), "q"));
    const PNQueueState state = StateOf(m.get(), "q");
    EXPECT_EQ(state.heldStatus, 401);
    EXPECT_EQ(std::string(state.heldDetail), "no credentials");
    EXPECT_EQ(state.pending, 2u);
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), std::vector<std::string>{"a"});

    mended = true;
    Drains::Slot* drained = TestHost::WatchDrain(m.get(), "q");
    ASSERT_EQ(PNRequeueRequest(m.get(), "q", state.heldId), PN_OK);
    ASSERT_TRUE(TestHost::WaitWatched(drained));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"a", "a", "b", "c"}));
}

// Submissions to a held queue wait behind the parked request, in their
// order, in the manager that parked it and in a PNManagerAlloc one after
// a restart.
TEST(HoldMode, SubmissionsToAHeldQueueWaitBehindTheParkedRequest) {
    TestSupport::TempPath path("hold");
    std::atomic<bool> mended{false};
    {
        Host host;
        ParkA(host, mended);
        Manager m(path.str(), Parking(), &host);
        ASSERT_EQ(m.Submit("q", "a"), PN_OK);
        ASSERT_TRUE(WaitHeld(m.get(), "q"));
        ASSERT_EQ(m.Submit("q", "d"), PN_OK);
        ASSERT_EQ(m.Submit("other", "o"), PN_OK);
        ASSERT_TRUE(TestHost::WaitDrained(m.get(), "other"));
        EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), std::vector<std::string>{"a"});
    }
    Host host;
    Manager m(host, path.str(), PNManagerConfig{1, 8, 1});
    ASSERT_EQ(m.Submit("q", "e"), PN_OK);
    ASSERT_EQ(m.Submit("other", "p"), PN_OK);
    ASSERT_TRUE(TestHost::WaitDrained(m.get(), "other"));
    EXPECT_TRUE(TestHost::Bodies(host.Calls(), "q").empty());
    EXPECT_EQ(StateOf(m.get(), "q").held, 1u);
    Drains::Slot* drained = TestHost::WatchDrain(m.get(), "q");
    ASSERT_EQ(PNRequeueRequest(m.get(), "q", nullptr), PN_OK);
    ASSERT_TRUE(TestHost::WaitWatched(drained));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"a", "d", "e"}));
}

// Removing the holding request, or switching the queue to skip on the live
// manager, lets the rest go, in order, without the parked one.
TEST(HoldMode, RemovingTheParkedRequestOrSkippingLetsTheRestGo) {
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "remove" : "skip");
        TestSupport::TempPath path("hold");
        Host host;
        std::atomic<bool> mended{false};
        ParkA(host, mended);
        Manager m(path.str(), Parking(), &host);
        for (const char* body : {"a", "b", "c"}) ASSERT_EQ(m.Submit("q", body), PN_OK);
        ASSERT_TRUE(WaitHeld(m.get(), "q"));
        const PNQueueState state = StateOf(m.get(), "q");
        Drains::Slot* drained = TestHost::WatchDrain(m.get(), "q");
        if (remove) {
            ASSERT_EQ(PNRemoveRequest(m.get(), "q", state.heldId), PN_OK);
        } else {
            ASSERT_EQ(PNSetQueueMode(m.get(), "q", PN_QUEUE_SKIP), PN_OK);
        }
        ASSERT_TRUE(TestHost::WaitWatched(drained));
        EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(StateOf(m.get(), "q").parked, remove ? 0u : 1u);
    }
}

// A skipping queue goes on past its parked request at once.
TEST(HoldMode, ASkippingQueueDeliversPastAParkedRequest) {
    TestSupport::TempPath path("skip");
    Host host;
    std::atomic<bool> mended{false};
    ParkA(host, mended);
    Manager m(path.str(), Parking(PN_MANAGER_QUEUES_SKIP), &host);
    host.Hold();
    for (const char* body : {"a", "b", "c"}) ASSERT_EQ(m.Submit("q", body), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    Drains::Slot* drained = TestHost::WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(TestHost::WaitWatched(drained));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"a", "b", "c"}));
    const PNQueueState state = StateOf(m.get(), "q");
    EXPECT_EQ(state.mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
    EXPECT_EQ(state.held, 0u);
    EXPECT_EQ(state.parked, 1u);
}

}  // namespace
