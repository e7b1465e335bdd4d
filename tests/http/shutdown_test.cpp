// PNManagerFree while deliveries run: the outcome of a send in progress
// reaches the store before it closes, the host's callbacks may still call
// the manager, and Free never waits for a retry delay.
#include <gtest/gtest.h>

#include <atomic>

#include "host_harness.h"
#include "support/signal.h"
#include "support/sync_vfs.h"
#include "support/thread_state.h"

namespace {

using namespace TestHost;

// Runs PNManagerFree on its own thread and returns once that thread sleeps
// inside it, waiting for the sends in progress.
std::thread FreeWhileSending(Manager& m) {
    std::atomic<pid_t> tid{0};
    TestSupport::Signal started;
    std::thread freer([&] {
        tid = TestSupport::CurrentThreadId();
        started.Raise();
        m.Free();
    });
    EXPECT_TRUE(started.Wait(kBound));
    EXPECT_TRUE(TestSupport::WaitUntilAsleep(tid, kBound));
    return freer;
}

TEST(Shutdown, ASendAcceptedDuringFreeIsRecordedAndNotSentAgain) {
    TestSupport::TempPath path("shutdown");
    Host host;
    host.Hold();
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 3600});
    ASSERT_EQ(m->Submit("q", "held"), PN_OK);
    ASSERT_EQ(m->Submit("q", "next"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));

    std::thread freer = FreeWhileSending(*m);
    host.Release();
    freer.join();
    EXPECT_EQ(Bodies(host.Calls(), "q"), std::vector<std::string>{"held"});  // "next" did not start
    EXPECT_EQ(Database(path.str()).Rows(), 1u);

    m.reset();
    Host after;
    Manager restarted(after, path.str(), {2, 8, 0});
    ASSERT_TRUE(WaitDrained(restarted.get(), "q"));
    EXPECT_EQ(Bodies(after.Calls(), "q"), std::vector<std::string>{"next"});
}

// Free while delivered requests wait for their deletes behind a commit held
// in its sync: each one's row is deleted before the file closes, none is
// sent again, and nothing behind them starts.
TEST(Shutdown, DeletesWaitingDuringFreeAreRecordedBeforeTheFileCloses) {
    TestSupport::SyncVfs vfs;
    TestSupport::TempPath path("shutdown");
    Host host;
    auto m = vfs.OpenOn([&] { return std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 3600}); });
    const std::vector<std::string> queues = {"a", "b", "c", "d"};
    ASSERT_NO_FATAL_FAILURE(SubmitTwoEachHoldingTheFirstSend(host, *m, queues));
    vfs.HoldNextSync();  // a1's delete: b1, c1 and d1 are delivered meanwhile
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
    ASSERT_TRUE(host.WaitForFinished(queues.size()));

    std::thread freer = FreeWhileSending(*m);
    vfs.Release();
    freer.join();
    EXPECT_EQ(host.Calls().size(), queues.size());
    EXPECT_EQ(Database(path.str()).Column("SELECT queue FROM requests ORDER BY queue"), queues);

    m.reset();
    Host after;
    Manager restarted(after, path.str(), {2, 8, 0});
    for (const std::string& queue : queues) {
        ASSERT_TRUE(WaitDrained(restarted.get(), queue));
        EXPECT_EQ(Bodies(after.Calls(), queue), std::vector<std::string>{queue + "2"});
    }
}

// Calls into the manager from its callbacks while Free waits for them.
struct Reentry {
    PNManager* manager = nullptr;
    std::atomic<int32_t> submitted{-1};
    std::atomic<int32_t> sized{-1};
    std::atomic<int32_t> listed{-1};
    std::atomic<int32_t> waited{-1};
    std::atomic<int32_t> cancelled{-1};
    std::atomic<int32_t> cleaned{-1};
    std::atomic<int> drains{0};

    void CallEverything(const char* queue) {
        const PNBody body{"late", 4};
        submitted = PNQueueRequest(manager, "late", 1, "https://example.test/", nullptr, &body, nullptr);
        int32_t size = 0;
        sized = PNGetQueueSize(manager, queue, &size);
        PNQueueList* list = nullptr;
        listed = PNListQueues(manager, &list);
        PNQueuesFree(list);
        waited = PNWaitQueue(manager, "late", Ignore, this, 1);
        cancelled = PNCancelWait(manager, "late", this);
        cleaned = PNCleanupQueue(manager, "other");
    }
    static void Ignore(void*) {}
    static void OnDrain(void* context) {
        auto* r = static_cast<Reentry*>(context);
        ++r->drains;
        r->CallEverything("q");
    }
};

TEST(Shutdown, CallbacksDuringFreeMayCallTheManager) {
    TestSupport::TempPath path("shutdown");
    Host host;
    Reentry reentry;
    host.decide = [&](const Call& c) {
        if (c.body == "held") reentry.CallEverything(c.queue.c_str());
        return 200;
    };
    host.Hold();
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 3600});
    reentry.manager = m->get();
    ASSERT_EQ(m->Submit("q", "held"), PN_OK);
    ASSERT_EQ(m->Submit("other", "gone"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(2));
    ASSERT_EQ(PNWaitQueue(m->get(), "q", Reentry::OnDrain, &reentry, 0), PN_OK);

    std::thread freer = FreeWhileSending(*m);
    host.Release();
    freer.join();
    EXPECT_EQ(reentry.drains, 0);  // "held" drained its queue during Free, which calls no waiter
    EXPECT_EQ(reentry.submitted, PN_OK);
    EXPECT_EQ(reentry.sized, PN_OK);
    EXPECT_EQ(reentry.listed, PN_OK);
    EXPECT_EQ(reentry.waited, PN_OK);
    EXPECT_EQ(reentry.cancelled, PN_OK);
    EXPECT_EQ(reentry.cleaned, PN_OK);
    Database file(path.str());
    EXPECT_EQ(file.Column("SELECT queue FROM requests"), (std::vector<std::string>{"late"}));

    m.reset();
    Host after;
    Manager restarted(after, path.str(), {2, 8, 0});
    ASSERT_TRUE(WaitDrained(restarted.get(), "late"));
    EXPECT_EQ(Bodies(after.Calls(), "late"), (std::vector<std::string>{"late"}));
    EXPECT_EQ(after.Calls().size(), 1u);
}

// Counts the calls of a drain callback.
struct DrainCount {
    std::atomic<int> calls{0};
    static void Callback(void* context) { ++static_cast<DrainCount*>(context)->calls; }
};

// Once Free has begun no drain callback starts: not for the queue that the
// send completing meanwhile drains (its outcome is recorded all the same),
// nor for a cleanup or a wait that its send callback makes.
TEST(Shutdown, NoDrainCallbackStartsOnceFreeHasBegun) {
    TestSupport::TempPath path("shutdown");
    Host host;
    DrainCount drained, cleaned, unknown, checked;
    PNManager* handle = nullptr;
    host.decide = [&](const Call& c) {
        if (c.body == "held") {
            EXPECT_EQ(PNCleanupQueue(handle, "other"), PN_OK);
            EXPECT_EQ(PNWaitQueue(handle, "unknown", DrainCount::Callback, &unknown, 0), PN_OK);
            EXPECT_EQ(PNWaitQueue(handle, "drained", DrainCount::Callback, &checked, 1), PN_OK);
        }
        return 200;
    };
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 3600});
    handle = m->get();
    ASSERT_EQ(m->Submit("drained", "first"), PN_OK);
    ASSERT_TRUE(WaitDrained(handle, "drained"));
    host.Hold();
    ASSERT_EQ(m->Submit("other", "blocked"), PN_OK);
    ASSERT_EQ(m->Submit("q", "held"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(3));
    ASSERT_EQ(PNWaitQueue(handle, "q", DrainCount::Callback, &drained, 0), PN_OK);
    ASSERT_EQ(PNWaitQueue(handle, "other", DrainCount::Callback, &cleaned, 0), PN_OK);

    std::thread freer = FreeWhileSending(*m);
    host.Release();
    freer.join();
    EXPECT_EQ(drained.calls, 0);
    EXPECT_EQ(cleaned.calls, 0);
    EXPECT_EQ(unknown.calls, 0);
    EXPECT_EQ(checked.calls, 0);
    // Both sends were accepted: their rows are gone (the cleanup took "blocked").
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// Free waits for sends, never for retry delays, and returns in bounded time
// even when the store refuses the delete of a request delivered meanwhile.
TEST(Shutdown, FreeIsBoundedWhileTheStoreRefuses) {
    TestSupport::TempPath path("shutdown");
    Host host;
    Database reader(path.str());
    host.decide = [&](const Call& c) {
        if (c.body == "delivered") {
            reader.Exec("BEGIN");
            reader.Column("SELECT count(*) FROM requests");
        }
        return c.body == "refused" ? 503 : 200;
    };
    host.Hold();
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 3600});
    ASSERT_EQ(m->Submit("waiting", "refused"), PN_OK);
    ASSERT_EQ(m->Submit("q", "delivered"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(2));
    const auto start = std::chrono::steady_clock::now();
    std::thread freer([&] { m->Free(); });
    host.Release();
    freer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // an hour's retry delay is not waited for
    reader.Exec("COMMIT");
    // The delete could not be made before the store closed: that one row is
    // the request a restart sends again.
    EXPECT_EQ(reader.Column("SELECT body FROM requests ORDER BY body"),
              (std::vector<std::string>{"delivered", "refused"}));
}

}  // namespace
