// The delivery cycle through the exported functions, on real database files,
// with a send callback under the test's control.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "host_harness.h"
#include "http/pendra/delivery_manager.h"

namespace {

using namespace TestHost;

std::vector<std::string> Numbered(const std::string& stem, int first, int last) {
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i) names.push_back(stem + std::to_string(i));
    return names;
}

TEST(Delivery, FiveRequestsThroughABatchOfTwoKeepTheirOrder) {
    TestSupport::TempPath path("delivery");
    Host host;
    host.Hold();
    Manager m(host, path.str(), {4, 2, 0});
    for (const std::string& body : Numbered("r", 1, 5)) ASSERT_EQ(m.Submit("q", body), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));

    Database file(path.str());
    // Two held in memory, three left to the store.
    EXPECT_EQ(file.Statuses("q"), (std::vector<std::string>{"1", "1", "0", "0", "0"}));
    EXPECT_EQ(m.Size("q"), 5);  // overflow: counted from the store

    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), Numbered("r", 1, 5));
    EXPECT_EQ(file.Rows(), 0u);
    EXPECT_EQ(m.Size("q"), 0);
}

TEST(Delivery, ARefusedRequestBlocksOnlyItsOwnQueueAndIsOfferedAgain) {
    TestSupport::TempPath path("delivery");
    Host host;
    std::atomic<bool> otherDelivered{false};
    std::atomic<int> firstAttempts{0};
    host.decide = [&](const Call& c) {
        if (c.queue == "other") {
            otherDelivered = true;
            return 200;
        }
        // Refused until the other queue was served, and at least three times.
        if (c.body == "first" && (++firstAttempts < 3 || !otherDelivered)) return 503;
        return 200;
    };
    Manager m(host, path.str(), {2, 8, 0});
    ASSERT_EQ(m.Submit("blocked", "first"), PN_OK);
    ASSERT_EQ(m.Submit("blocked", "second"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(2));
    ASSERT_EQ(m.Submit("other", "o"), PN_OK);
    ASSERT_TRUE(WaitDrained(m.get(), "blocked"));

    const std::vector<std::string> bodies = Bodies(host.Calls(), "blocked");
    ASSERT_GE(bodies.size(), 4u);
    EXPECT_EQ(bodies.back(), "second");
    for (size_t i = 0; i + 1 < bodies.size(); ++i) EXPECT_EQ(bodies[i], "first") << i;
    EXPECT_TRUE(otherDelivered);
}

TEST(Delivery, AnEmptyAllowedListBlocksTheQueueUntilItIsCleaned) {
    TestSupport::TempPath path("delivery");
    Host host;
    Manager m(host, path.str(), {2, 8, 0});
    const int32_t none = 0;
    const PNStatusList nothingAccepted{&none, 0};
    ASSERT_EQ(m.Submit("q", "never", &nothingAccepted), PN_OK);
    ASSERT_EQ(m.Submit("q", "behind"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(3));  // tried again and again
    EXPECT_EQ(m.Size("q"), 2);
    ASSERT_EQ(PNCleanupQueue(m.get(), "q"), PN_OK);
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    for (const Call& c : host.Calls()) EXPECT_EQ(c.body, "never");
}

TEST(Delivery, ARestartDeliversLoadedAndPendingRowsButNeverFinishedOnes) {
    TestSupport::TempPath path("delivery");
    {
        Host refusing;
        refusing.decide = [](const Call&) { return 500; };
        Manager m(refusing, path.str(), {2, 2, 3600});
        for (const std::string& body : Numbered("a", 1, 5)) ASSERT_EQ(m.Submit("big", body), PN_OK);
        ASSERT_EQ(m.Submit("small", "b1"), PN_OK);
        ASSERT_TRUE(refusing.WaitForFinished(2));
    }
    Database file(path.str());
    EXPECT_EQ(file.Statuses("big"), (std::vector<std::string>{"1", "1", "0", "0", "0"}));
    file.Exec("UPDATE requests SET status = 2 WHERE queue = 'big' AND status = 0 AND rowid = "
              "(SELECT max(rowid) FROM requests WHERE queue = 'big')");

    Host host;
    host.Hold();
    Manager m(host, path.str(), {2, 2, 0});
    ASSERT_TRUE(host.WaitForCalls(2));  // both queues start at once
    EXPECT_EQ(file.Column("SELECT count(*) FROM requests WHERE status = 2"), std::vector<std::string>{"0"});
    EXPECT_EQ(m.Size("big"), 4);  // overflow: the store's count, not memory's 2
    EXPECT_EQ(m.Size("small"), 1);
    Drains::Slot* bigDrained = WatchDrain(m.get(), "big");
    Drains::Slot* smallDrained = WatchDrain(m.get(), "small");
    host.Release();
    ASSERT_TRUE(WaitWatched(bigDrained));
    ASSERT_TRUE(WaitWatched(smallDrained));
    EXPECT_EQ(Bodies(host.Calls(), "big"), Numbered("a", 1, 4));
    EXPECT_EQ(Bodies(host.Calls(), "small"), std::vector<std::string>{"b1"});
    EXPECT_EQ(file.Rows(), 0u);
}

TEST(Delivery, FreeWaitsForARunningSend) {
    TestSupport::TempPath path("delivery");
    Host host;
    host.decide = [](const Call&) { return 500; };
    host.Hold();
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 3600});
    ASSERT_EQ(m->Submit("q", "held"), PN_OK);
    ASSERT_EQ(m->Submit("q", "next"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));

    std::atomic<size_t> runningWhenFreed{99};
    std::thread freer([&] {
        m->Free();
        runningWhenFreed = host.Running();
    });
    host.Release();
    freer.join();
    EXPECT_EQ(runningWhenFreed, 0u);  // the callback had returned
    EXPECT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(Database(path.str()).Rows(), 2u);
}

TEST(Delivery, FreeWithNothingRunningCallsNothingMore) {
    TestSupport::TempPath path("delivery");
    Host host;
    host.decide = [](const Call&) { return 500; };
    {
        Manager m(host, path.str(), {2, 8, 3600});
        ASSERT_EQ(m.Submit("q", "a"), PN_OK);
        ASSERT_EQ(m.Submit("q", "b"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(1));
    }
    EXPECT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(Database(path.str()).Rows(), 2u);
}

TEST(Delivery, AQueueWhoseStoreFailedAfterADeliveryGoesOnOnceTheStoreAnswers) {
    TestSupport::TempPath path("delivery");
    Host host;
    Database other(path.str());
    std::mutex lockMutex;
    std::condition_variable lockCv;
    bool fetchFailed = false;
    host.decide = [&](const Call& c) {
        // Before A's answer reaches the engine, another connection takes the
        // write lock: deleting A and fetching B fail at once.
        if (c.body == "A") other.Exec("BEGIN EXCLUSIVE");
        return 200;
    };
    host.Hold();
    Manager m(host, path.str(), {2, 1, 0});
    Pendra::DeliveryManager::TestHooks hooks;
    hooks.afterRetriedRefillFailed = [&] {
        std::lock_guard<std::mutex> guard(lockMutex);
        fetchFailed = true;
        lockCv.notify_all();
    };
    static_cast<Pendra::DeliveryManager*>(m.get())->SetTestHooks(hooks);
    ASSERT_EQ(m.Submit("q", "A"), PN_OK);
    ASSERT_EQ(m.Submit("q", "B"), PN_OK);  // memory is full: B waits in the store
    host.Release();
    {
        std::unique_lock<std::mutex> guard(lockMutex);
        ASSERT_TRUE(lockCv.wait_for(guard, kBound, [&] { return fetchFailed; }));
    }
    other.Exec("COMMIT");

    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& c) { return Bodies(c, "q").size() >= 2; }));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(WaitDrained(m.get(), "q"));
    // A's row could not be deleted: it is delivered again after a restart.
    EXPECT_EQ(other.Column("SELECT status FROM requests"), std::vector<std::string>{"1"});
}

TEST(Delivery, ManyHostThreadsAndFlakyDeliveriesLoseNothingAndDuplicateNothing) {
    constexpr int kThreads = 8;
    constexpr int kQueues = 16;
    constexpr int kPerThread = 40;
    TestSupport::TempPath path("stress");
    Host host;
    std::mutex rngMutex;
    std::mt19937 rng(12345);
    std::map<std::string, int> accepted;
    host.decide = [&](const Call& c) {
        std::lock_guard<std::mutex> guard(rngMutex);
        if (rng() % 4 == 0) return 503;
        ++accepted[c.body];
        return 200;
    };
    Manager m(host, path.str(), {6, 3, 0});
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&m, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string queue = "q" + std::to_string((t + i) % kQueues);
                const std::string body = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_EQ(m.Submit(queue, body), PN_OK);
            }
        });
    }
    for (auto& s : submitters) s.join();
    // A last request on every queue, held until a waiter watches it: the
    // waiter is told once everything before it was delivered and deleted.
    host.Hold();
    std::vector<Drains::Slot*> drained;
    for (int q = 0; q < kQueues; ++q) {
        const std::string queue = "q" + std::to_string(q);
        ASSERT_EQ(m.Submit(queue, "last:" + std::to_string(q)), PN_OK);
        drained.push_back(WatchDrain(m.get(), queue));
    }
    host.Release();
    for (int q = 0; q < kQueues; ++q) ASSERT_TRUE(WaitWatched(drained[q])) << q;

    // Each request accepted exactly once; the table is empty.
    {
        std::lock_guard<std::mutex> guard(rngMutex);
        EXPECT_EQ(accepted.size(), static_cast<size_t>(kThreads * kPerThread + kQueues));
        for (const auto& [body, times] : accepted) EXPECT_EQ(times, 1) << body;
    }
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    // Within a queue, each thread's requests come in its submission order
    // (a retried request repeats, it never goes back).
    std::map<std::pair<std::string, int>, int> lastIndex;
    for (const Call& c : host.Calls()) {
        if (c.body.rfind("last:", 0) == 0) continue;
        const int thread = std::stoi(c.body.substr(0, c.body.find(':')));
        const int index = std::stoi(c.body.substr(c.body.find(':') + 1));
        auto key = std::make_pair(c.queue, thread);
        auto it = lastIndex.find(key);
        if (it != lastIndex.end()) {
            EXPECT_LE(it->second, index) << c.queue << " " << c.body;
        }
        lastIndex[key] = index;
    }
}

}  // namespace
