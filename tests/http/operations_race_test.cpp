// The manager's operations on single requests racing their delivery, each
// interleaving forced with real collaborators: a send callback that blocks
// until the test lets it go, a single worker thread, and a VFS that holds
// the store's file access at a chosen call.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "host_harness.h"
#include "support/fault_vfs.h"
#include "support/journal_mode.h"
#include "support/signal.h"
#include "support/thread_state.h"

namespace {

using namespace TestHost;
using TestSupport::FaultVfs;
using TestSupport::VfsCall;
using TestSupport::VfsFile;

enum class Kind { Alloc, OpenWithoutPolicy, OpenWithPolicy };

// A manager of the given kind whose sends go to `host`.
PNManager* OpenManager(Kind kind, Host& host, const std::string& path, PNManagerConfig config) {
    PNManager* manager = nullptr;
    if (kind == Kind::Alloc) {
        EXPECT_EQ(PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr), PN_OK);
        return manager;
    }
    PNManagerOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.config = config;
    if (kind == Kind::OpenWithPolicy) {
        options.sendEx = Host::SendEx;
        options.firstDelayMs = 5;
    }
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr), PN_OK);
    return manager;
}

std::string FirstId(PNManager* manager, const std::string& queue) {
    PNRequestList* list = nullptr;
    EXPECT_EQ(PNListRequests(manager, queue.c_str(), 0, 1, &list), PN_OK);
    std::string id = list != nullptr && list->count == 1 ? list->items[0]->id : "";
    PNRequestsFree(list);
    return id;
}

// With one worker busy in another queue's send, the delivery task of a
// queue's only request waits for it. Removed then, or its queue cleaned up,
// that request is never sent: its send had not begun. The next request of
// the queue is sent once the worker is free.
TEST(OperationsRace, ARequestRemovedWhileItsDeliveryWaitsForTheWorkerIsNeverSent) {
    struct Case {
        const char* name;
        Kind kind;
        bool cleanup;  // PNCleanupQueue in place of PNRemoveRequest
    };
    for (const Case& c : {Case{"remove, PNManagerAlloc", Kind::Alloc, false},
                          Case{"remove, PNManagerOpen without a policy", Kind::OpenWithoutPolicy, false},
                          Case{"remove, PNManagerOpen with a policy", Kind::OpenWithPolicy, false},
                          Case{"cleanup, PNManagerAlloc", Kind::Alloc, true},
                          Case{"cleanup, PNManagerOpen without a policy", Kind::OpenWithoutPolicy, true},
                          Case{"cleanup, PNManagerOpen with a policy", Kind::OpenWithPolicy, true}}) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("race");
        Host host;
        PNManager* manager = OpenManager(c.kind, host, path.str(), PNManagerConfig{1, 8, 0});
        ASSERT_NE(manager, nullptr);
        const auto submit = [&](const char* queue, const std::string& body) {
            const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
            return PNQueueRequest(manager, queue, 1, "https://example.test/r", nullptr, &payload, nullptr);
        };
        host.Hold();
        ASSERT_EQ(submit("busy", "long"), PN_OK);
        ASSERT_TRUE(host.WaitForCalls(1));  // the only worker is in this send
        ASSERT_EQ(submit("q", "removed"), PN_OK);
        if (c.cleanup) {
            ASSERT_EQ(PNCleanupQueue(manager, "q"), PN_OK);
        } else {
            const std::string id = FirstId(manager, "q");
            ASSERT_EQ(PNRemoveRequest(manager, "q", id.c_str()), PN_OK);
        }
        ASSERT_EQ(submit("q", "after"), PN_OK);
        Drains::Slot* drained = WatchDrain(manager, "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        EXPECT_EQ(Bodies(host.Calls(), "q"), std::vector<std::string>{"after"});
        PNManagerFree(&manager);
        Database db(path.str());
        EXPECT_EQ(db.Rows(), 0u);
    }
}

// A requeue of every parked request that finds none keeps the queue from
// starting while it reads the file. A retry asked for meanwhile is not
// lost: the refused head is sent again, and the queue drains.
TEST(OperationsRace, ARequeueThatFindsNothingParkedLosesNoStartOfTheQueue) {
    FaultVfs vfs;  // the store's connection opens on it
    TestSupport::TempPath path("race");
    Host host;
    host.decide = [&host](const Call&) { return host.Calls().size() == 1 ? 503 : 200; };
    PNManager* manager = OpenManager(Kind::Alloc, host, path.str(), PNManagerConfig{1, 8, 600});
    ASSERT_NE(manager, nullptr);
    const PNBody body{"x", 1};
    ASSERT_EQ(PNQueueRequest(manager, "q", 1, "https://example.test/r", nullptr, &body, nullptr), PN_OK);
    Drains::Slot* drained = WatchDrain(manager, "q");
    ASSERT_TRUE(host.WaitForFinished(1));
    // The refusal suspends the queue for 600 s just after the send returned.
    bool suspended = false;
    for (int i = 0; i < 2000 && !suspended; ++i) {
        suspended = QueueState(manager, "q").nextAttemptMs > 0;
        if (!suspended) host.WaitForCalls(2, std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(suspended);
    // Nothing else touches the file now: the next lock taken is the requeue's.
    vfs.Hold(VfsCall::Lock, VfsFile::Main);
    int32_t requeued = -1;
    std::thread requeue([&] { requeued = PNRequeueRequest(manager, "q", nullptr); });
    ASSERT_TRUE(vfs.WaitHeld());
    EXPECT_EQ(PNRetryQueue(manager, "q"), PN_OK);
    vfs.Resume();
    requeue.join();
    EXPECT_EQ(requeued, PN_OK);
    EXPECT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"x", "x"}));
    PNManagerFree(&manager);
}

class OperationsRaceInMode : public ::testing::TestWithParam<TestSupport::JournalMode> {};

// The head is parked by its send's outcome; requeued by its id while the
// park is being written, it goes back to its place at the front and is sent
// again before the requests behind it that were not being sent; nothing is
// left in the file.
TEST_P(OperationsRaceInMode, ARequestRequeuedWhileItsParkIsWrittenIsSentInItsPlace) {
    TestSupport::TempPath path("race");
    TestSupport::CreateInMode(path.str(), GetParam());
    FaultVfs vfs;
    Host host;
    host.decideEx = [&host](const Call& call, PNSendOutcome* outcome) {
        if (call.body == "a" && Bodies(host.Calls(), "q").size() == 1) outcome->action = PN_OUTCOME_PARK;
        return 200;
    };
    PNManager* manager = OpenManager(Kind::OpenWithPolicy, host, path.str(), PNManagerConfig{2, 8, 0});
    ASSERT_NE(manager, nullptr);
    host.Hold();
    for (const char* text : {"a", "b", "c"}) {
        const PNBody body{text, 1};
        ASSERT_EQ(PNQueueRequest(manager, "q", 1, "https://example.test/r", nullptr, &body, nullptr), PN_OK);
    }
    ASSERT_TRUE(host.WaitForCalls(1));
    Drains::Slot* drained = WatchDrain(manager, "q");
    const std::string id = FirstId(manager, "q");
    // The submissions have committed: the next write of the journal (or the
    // WAL) is the park's.
    vfs.Hold(VfsCall::Write, VfsFile::Journal);
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
    pid_t requeuer = 0;
    TestSupport::Signal started;
    int32_t requeued = -1;
    std::thread requeue([&] {
        requeuer = TestSupport::CurrentThreadId();
        started.Raise();
        requeued = PNRequeueRequest(manager, "q", id.c_str());
    });
    ASSERT_TRUE(started.Wait());
    // It waits for the park's write, which holds the store.
    EXPECT_TRUE(TestSupport::WaitUntilAsleep(requeuer, kBound));
    vfs.Resume();
    requeue.join();
    EXPECT_EQ(requeued, PN_OK);
    EXPECT_TRUE(WaitWatched(drained));
    const std::vector<std::string> bodies = Bodies(host.Calls(), "q");
    // b may have been sent before the requeue returned; c was not.
    EXPECT_TRUE(bodies == (std::vector<std::string>{"a", "a", "b", "c"}) ||
                bodies == (std::vector<std::string>{"a", "b", "a", "c"}))
        << ::testing::PrintToString(bodies);
    PNManagerFree(&manager);
    Database db(path.str());
    EXPECT_EQ(db.Rows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, OperationsRaceInMode, TestSupport::kJournalModes, TestSupport::ModeName);

}  // namespace
