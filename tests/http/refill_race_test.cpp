// Submissions racing a refill of their queue: a request must neither be left
// behind in the store nor be delivered twice. Seams in the manager pause a
// refill between its fetch and its append, or a submission between its store
// and its hand-over, so each interleaving is forced.
#include <gtest/gtest.h>

#include <atomic>

#include "host_harness.h"
#include "support/signal.h"
#include "http/pendra/delivery_manager.h"

namespace {

using namespace TestHost;

using TestSupport::Signal;

Pendra::DeliveryManager& Engine(Manager& m) { return *static_cast<Pendra::DeliveryManager*>(m.get()); }

// Long enough for an unserialised submission to finish; a serialised one
// waits for the refill instead. Passing the bound is the expected outcome.
constexpr auto kGrace = std::chrono::milliseconds(300);

TEST(RefillRace, ARequestStoredAfterTheFetchIsNotLeftInTheStore) {
    TestSupport::TempPath path("race");
    Host host;
    Manager m(host, path.str(), {2, 2, 0});
    Signal fetched, resume;
    Pendra::DeliveryManager::TestHooks hooks;
    hooks.afterRefillFetch = [&] {
        fetched.Raise();
        resume.Wait(kBound);
    };
    Engine(m).SetTestHooks(hooks);
    host.Hold();
    for (const char* body : {"A", "B", "C"}) ASSERT_EQ(m.Submit("q", body), PN_OK);
    host.Release();
    ASSERT_TRUE(fetched.Wait(kBound));  // A and B delivered; C fetched, not yet appended

    Signal submitted;
    std::thread late([&] {
        EXPECT_EQ(m.Submit("q", "D"), PN_OK);
        submitted.Raise();
    });
    submitted.Wait(kGrace);
    host.Hold();  // C stays in the queue until the end is watched
    resume.Raise();
    late.join();
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();

    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

TEST(RefillRace, ARequestStoredBeforeTheFetchAndHandedOverAfterItIsDeliveredOnce) {
    TestSupport::TempPath path("race");
    Host host;
    Manager m(host, path.str(), {2, 3, 0});
    std::atomic<bool> armed{false};
    Signal stored, resume, fetched;
    Pendra::DeliveryManager::TestHooks hooks;
    hooks.afterStore = [&] {
        if (armed.exchange(false)) {
            stored.Raise();
            resume.Wait(kBound);
        }
    };
    hooks.afterRefillFetch = [&] { fetched.Raise(); };
    Engine(m).SetTestHooks(hooks);
    host.Hold();
    for (const char* body : {"A", "B", "C", "D"}) ASSERT_EQ(m.Submit("q", body), PN_OK);  // D: store only
    armed = true;
    std::thread late([&] { EXPECT_EQ(m.Submit("q", "E"), PN_OK); });
    ASSERT_TRUE(stored.Wait(kBound));  // E is in the store, not yet handed over
    host.Release();                    // A, B, C delivered; the refill may fetch D and E
    fetched.Wait(kGrace);
    host.Hold();  // what is left stays in the queue until the end is watched
    resume.Raise();
    late.join();
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();

    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

}  // namespace
