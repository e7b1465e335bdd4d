// The delivery cycle through the exported functions, on real database files,
// with a send callback under the test's control.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <random>

#include "host_harness.h"
#include "support/signal.h"
#include "support/sync_vfs.h"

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
    // Two held in memory, three left to the store; nothing marks the held ones.
    EXPECT_EQ(file.Statuses("q"), (std::vector<std::string>{"0", "0", "0", "0", "0"}));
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
    EXPECT_EQ(file.Statuses("big"), (std::vector<std::string>{"0", "0", "0", "0", "0"}));
    // Marks as an earlier build left them: two rows loaded, the last finished.
    file.Exec("UPDATE requests SET status = 1 WHERE queue = 'big' AND rowid IN "
              "(SELECT rowid FROM requests WHERE queue = 'big' ORDER BY rowid LIMIT 2)");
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

// Holds a read transaction on the file until COMMIT: the manager's writes
// are refused meanwhile.
void BeginReading(Database& reader) {
    reader.Exec("BEGIN");
    reader.Column("SELECT count(*) FROM requests");
}

// Another program reading the file (a backup, a shell, a monitoring query)
// holds a read transaction while a request is delivered: the delete of its
// row fails. The request keeps the head of its queue, nothing behind it is
// sent, and once the reader lets go the row goes and the queue moves on;
// nothing is sent again after a restart.
TEST(Delivery, ADeliveredRequestKeepsItsQueueUntilItsRowCanBeDeleted) {
    TestSupport::TempPath path("delivery");
    Host host;
    Database reader(path.str());
    host.decide = [&](const Call& c) {
        if (c.body == "A") BeginReading(reader);  // before A's answer reaches the engine
        return 200;
    };
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, 8, 0});
    host.Hold();
    for (const char* body : {"A", "B", "C"}) ASSERT_EQ(m->Submit("q", body), PN_OK);
    host.Release();
    ASSERT_TRUE(host.WaitForFinished(1));
    // Long enough for several rounds of failed deletes, and for B and C to be
    // sent if A had let go of the queue.
    EXPECT_FALSE(host.WaitForCalls(2, 800ms));
    EXPECT_EQ(reader.Column("SELECT status FROM requests ORDER BY rowid"), (std::vector<std::string>{"0", "0", "0"}));

    Drains::Slot* drained = WatchDrain(m->get(), "q");
    reader.Exec("COMMIT");
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(reader.Rows(), 0u);

    m.reset();
    Host after;
    Manager restarted(after, path.str(), {2, 8, 0});
    ASSERT_EQ(restarted.Submit("q", "Z"), PN_OK);
    ASSERT_TRUE(WaitDrained(restarted.get(), "q"));
    EXPECT_EQ(Bodies(after.Calls(), "q"), std::vector<std::string>{"Z"});
}

// On a manager of one worker thread: queue "a" holds A1 and A2, A1's send is
// held until the host is released, and queue "b"'s B1 waits for the worker;
// both queues' drains are watched.
void SendA1WithB1Waiting(Host& host, Manager& m, Drains::Slot*& aDrained, Drains::Slot*& bDrained) {
    host.Hold();
    ASSERT_EQ(m.Submit("a", "A1"), PN_OK);
    ASSERT_EQ(m.Submit("a", "A2"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(m.Submit("b", "B1"), PN_OK);
    aDrained = WatchDrain(m.get(), "a");
    bDrained = WatchDrain(m.get(), "b");
}

// With one worker thread, a reader refusing a delivered request's delete
// does not hold the worker: it sends another queue's request meanwhile (that
// send is what lets the reader go here; a worker that slept between its
// attempts would send it only after giving up, and the refused queue would
// then wait its hour of retry delay). The refused queue sends nothing else
// until its row is deleted and never sends that request again.
TEST(Delivery, ARefusedDeleteLeavesTheWorkerToTheOtherQueues) {
    TestSupport::TempPath path("delivery");
    Host host;
    Database reader(path.str());
    host.decide = [&](const Call& c) {
        if (c.body == "A1") BeginReading(reader);  // before A1's answer reaches the engine
        if (c.body == "B1") reader.Exec("COMMIT");
        return 200;
    };
    auto m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 3600});
    Drains::Slot* aDrained = nullptr;
    Drains::Slot* bDrained = nullptr;
    ASSERT_NO_FATAL_FAILURE(SendA1WithB1Waiting(host, *m, aDrained, bDrained));
    host.Release();
    ASSERT_TRUE(WaitWatched(bDrained));
    ASSERT_TRUE(WaitWatched(aDrained));
    std::vector<std::string> order;
    for (const Call& c : host.Calls()) order.push_back(c.body);
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2"}));
    EXPECT_EQ(reader.Rows(), 0u);

    m.reset();
    Host after;
    Manager restarted(after, path.str(), {1, 8, 0});
    ASSERT_EQ(restarted.Submit("a", "Z"), PN_OK);
    ASSERT_TRUE(WaitDrained(restarted.get(), "a"));
    EXPECT_EQ(Bodies(after.Calls(), "a"), std::vector<std::string>{"Z"});
}

// With one worker thread, the worker does not wait for a delivered
// request's delete to commit: another queue's send runs while that commit
// is held in its first sync. The queue whose delete is committing sends
// nothing until the commit has ended.
TEST(Delivery, AnotherQueueSendsWhileADeleteCommits) {
    TestSupport::SyncVfs vfs;
    TestSupport::TempPath path("delivery");
    Host host;
    auto m = vfs.OpenOn([&] { return std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 3600}); });
    Drains::Slot* aDrained = nullptr;
    Drains::Slot* bDrained = nullptr;
    ASSERT_NO_FATAL_FAILURE(SendA1WithB1Waiting(host, *m, aDrained, bDrained));
    vfs.HoldNextSync();  // A1's delete
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
    const bool sentMeanwhile = host.WaitForCalls(2, 10s);
    const std::vector<Call> whileHeld = host.Calls();
    vfs.Release();
    EXPECT_TRUE(sentMeanwhile);
    EXPECT_EQ(Bodies(whileHeld, "a"), std::vector<std::string>{"A1"});
    EXPECT_EQ(Bodies(whileHeld, "b"), std::vector<std::string>{"B1"});
    ASSERT_TRUE(WaitWatched(aDrained));
    ASSERT_TRUE(WaitWatched(bDrained));
    EXPECT_EQ(Bodies(host.Calls(), "a"), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// Drain callbacks that block (here until another queue drains) hold the
// workers they run on, as sends that block do, and nothing else: with
// workers to spare, the other queue's deliveries, deletes and drain go on
// meanwhile.
TEST(Delivery, DrainCallbacksThatBlockHoldOnlyTheirOwnWorkers) {
    TestSupport::TempPath path("delivery");
    Host host;
    Manager m(host, path.str(), {4, 8, 3600});
    struct Blocking {
        TestSupport::Signal entered;
        std::shared_future<void> otherDrained;
        bool sawOtherDrain = false;
        static void Callback(void* context) {
            auto* self = static_cast<Blocking*>(context);
            self->entered.Raise();
            self->sawOtherDrain = self->otherDrained.wait_for(kBound) == std::future_status::ready;
        }
    };
    std::promise<void> otherDrained;
    const std::shared_future<void> whenOtherDrained = otherDrained.get_future().share();
    std::map<std::string, Blocking> blocking;  // by queue
    for (const char* queue : {"a", "c"}) blocking[queue].otherDrained = whenOtherDrained;
    host.decide = [&](const Call& call) {
        // B1 goes once both callbacks block.
        bool go = true;
        if (call.queue == "b") {
            for (auto& entry : blocking) go = entry.second.entered.Wait(kBound) && go;
        }
        EXPECT_TRUE(go);
        return 200;
    };
    host.Hold();
    for (const char* queue : {"a", "b", "c"}) ASSERT_EQ(m.Submit(queue, std::string(queue) + "1"), PN_OK);
    ASSERT_EQ(m.Submit("b", "b2"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(3));
    for (auto& [queue, entry] : blocking) {
        ASSERT_EQ(PNWaitQueue(m.get(), queue.c_str(), Blocking::Callback, &entry, 0), PN_OK);
    }
    Drains::Slot* bDrained = WatchDrain(m.get(), "b");
    host.Release();

    const bool drained = WaitWatched(bDrained);
    otherDrained.set_value();
    for (auto& [queue, entry] : blocking) {
        EXPECT_TRUE(entry.entered.Wait(kBound));
        PNCancelWait(m.get(), queue.c_str(), &entry);  // waits for the callback to return
        EXPECT_TRUE(entry.sawOtherDrain) << queue;
    }
    ASSERT_TRUE(drained);
    EXPECT_EQ(Bodies(host.Calls(), "b"), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// With one worker and one commit thread, the deletes of the requests
// delivered while a delete's commit is held in its first sync do not take
// a commit each once it ends: they share the next one.
TEST(Delivery, DeletesDeliveredWhileADeleteCommitsShareTheNextCommit) {
    TestSupport::SyncVfs vfs;
    TestSupport::TempPath path("delivery");
    Host host;
    // b1 returns once a1's delete is held, so that a1 commits alone.
    host.decide = [&](const Call& call) {
        if (call.queue == "b") {
            EXPECT_TRUE(vfs.WaitHeld());
        }
        return 200;
    };
    auto m = vfs.OpenOn([&] { return std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 3600}); });
    const std::vector<std::string> queues = {"a", "b", "c", "d", "e", "f", "g"};
    host.Hold();
    for (const std::string& queue : queues) ASSERT_EQ(m->Submit(queue, queue + "1"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    std::vector<Drains::Slot*> drained;
    for (const std::string& queue : queues) drained.push_back(WatchDrain(m->get(), queue));
    vfs.HoldNextSync();  // the first delivered request's delete
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
    const bool sentMeanwhile = host.WaitForCalls(queues.size(), 10s);
    const int commitsBefore = vfs.JournalsDeleted();
    vfs.Release();
    ASSERT_TRUE(sentMeanwhile);
    for (Drains::Slot* slot : drained) ASSERT_TRUE(WaitWatched(slot));
    // The held commit, then one for the six others; two for them at most,
    // when g1's send returned only as the held commit ended.
    const int commits = vfs.JournalsDeleted() - commitsBefore;
    EXPECT_GE(commits, 2);
    EXPECT_LE(commits, 3);
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// Among deletes that share one write, one the file refuses (here by a
// trigger another program put on the table) fails that write; each delete
// then has its own outcome: the others' queues go on, and the refused
// request holds its queue, never sent again, until its row can go.
TEST(Delivery, ADeleteRefusedAmongTheDeletesOfOneWriteHoldsOnlyItsOwnQueue) {
    TestSupport::SyncVfs vfs;
    TestSupport::TempPath path("delivery");
    Host host;
    auto m = vfs.OpenOn([&] { return std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 1}); });
    Database other(path.str());
    other.Exec(
        "CREATE TRIGGER keep BEFORE DELETE ON requests WHEN old.queue = 'c' BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const std::vector<std::string> queues = {"a", "b", "c", "d"};
    ASSERT_NO_FATAL_FAILURE(SubmitTwoEachHoldingTheFirstSend(host, *m, queues));
    std::vector<Drains::Slot*> drained;
    for (const std::string& queue : queues) drained.push_back(WatchDrain(m->get(), queue));
    vfs.HoldNextSync();  // a1's delete: b1, c1 and d1 are delivered meanwhile
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
    const bool sentMeanwhile = host.WaitForCalls(queues.size(), 10s);
    vfs.Release();
    ASSERT_TRUE(sentMeanwhile);
    for (size_t i : {0, 1, 3}) ASSERT_TRUE(WaitWatched(drained[i])) << queues[i];
    // Long enough for the refused delete's short pauses and a retry after
    // the retry delay, and for c2 to be sent if c1 had let go of its queue.
    EXPECT_FALSE(host.WaitForCalls(2 * queues.size(), 1500ms));
    EXPECT_EQ(Bodies(host.Calls(), "c"), std::vector<std::string>{"c1"});
    EXPECT_EQ(other.Column("SELECT queue FROM requests"), (std::vector<std::string>{"c", "c"}));

    other.Exec("DROP TRIGGER keep");
    ASSERT_TRUE(WaitWatched(drained[2]));
    for (const std::string& queue : queues) {
        EXPECT_EQ(Bodies(host.Calls(), queue), (std::vector<std::string>{queue + "1", queue + "2"})) << queue;
    }
    EXPECT_EQ(other.Rows(), 0u);
}

// A row this library cannot read stops only its own queue, at start-up and
// when a refill meets it: the other queues deliver, the row stays as it is
// (a row read before it in the same refill stays pending, not stranded as
// loaded), and the queue tries again after each retry delay, so it goes on
// by itself once the row is mended.
TEST(Delivery, AnUnreadableRowStopsOnlyItsOwnQueue) {
    TestSupport::TempPath path("delivery");
    auto BadRow = [](const std::string& id, const std::string& queue) {
        return "INSERT INTO requests VALUES ('00000000-0000-4000-8000-0000000000" + id + "', '" + queue +
               "', 1, 'https://h/bad', 'null', x'62616421', 'not-a-status', '2999-01-01T00:00:00.000Z', 0)";
    };
    {
        Host none;
        Manager creator(none, path.str(), {1, 8, 0});  // creates the table
    }
    Database file(path.str());
    file.Exec(BadRow("B0", "atStart"));

    Host host;
    host.Hold();
    Manager m(host, path.str(), {2, 3, 1});
    for (const char* body : {"A", "B", "C", "D"}) ASSERT_EQ(m.Submit("refill", body), PN_OK);  // D: store only
    ASSERT_TRUE(host.WaitForCalls(1));
    file.Exec(BadRow("B1", "refill"));  // after D in the order of the refill that follows A, B and C
    host.Release();
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& c) { return Bodies(c, "refill").size() >= 3; }));

    ASSERT_EQ(m.Submit("other", "o"), PN_OK);  // other queues deliver meanwhile
    ASSERT_TRUE(host.WaitUntil([](const std::vector<Call>& c) { return Bodies(c, "other").size() == 1; }));
    EXPECT_FALSE(host.WaitForCalls(5, 1500ms));  // a few retry periods
    EXPECT_EQ(Bodies(host.Calls(), "refill"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(Bodies(host.Calls(), "atStart").empty());
    EXPECT_EQ(file.Column("SELECT status FROM requests WHERE queue = 'refill' ORDER BY rowid"),
              (std::vector<std::string>{"0", "0"}));
    EXPECT_EQ(file.Column("SELECT count(*) FROM requests WHERE allowedStatus = 'not-a-status'"),
              std::vector<std::string>{"2"});

    Drains::Slot* refillDrained = WatchDrain(m.get(), "refill");
    Drains::Slot* startDrained = WatchDrain(m.get(), "atStart");
    file.Exec("UPDATE requests SET allowedStatus = '200' WHERE allowedStatus = 'not-a-status'");
    ASSERT_TRUE(WaitWatched(refillDrained));
    ASSERT_TRUE(WaitWatched(startDrained));
    EXPECT_EQ(Bodies(host.Calls(), "refill"), (std::vector<std::string>{"A", "B", "C", "D", "bad!"}));
    EXPECT_EQ(Bodies(host.Calls(), "atStart"), std::vector<std::string>{"bad!"});
    EXPECT_EQ(file.Rows(), 0u);
}

// Python's str(uuid.uuid4()) writes ids in lower case. Rows another program
// wrote so, among rows in upper case, are each delivered once and in order,
// from the first batch and from refills, and their rows go.
TEST(Delivery, RowsWhoseIdsAnotherProgramWroteInLowerCaseAreDeliveredOnceInOrder) {
    TestSupport::TempPath path("delivery");
    {
        Host none;
        Manager creator(none, path.str(), {1, 8, 0});  // creates the table
    }
    Database file(path.str());
    const std::string ids[] = {"5C1D2E3F-7A8B-4C9D-8E0F-1A2B3C4D5E61", "5c1d2e3f-7a8b-4c9d-8e0f-1a2b3c4d5e62",
                               "5C1D2E3F-7A8B-4C9D-8E0F-1A2B3C4D5E63", "5c1d2e3f-7a8b-4c9d-8e0f-1a2b3c4d5e64",
                               "5c1d2e3f-7a8b-4c9d-8e0f-1a2b3c4d5e65"};
    for (size_t i = 0; i < std::size(ids); ++i) {
        file.Exec("INSERT INTO requests VALUES ('" + ids[i] + "', 'q', 1, 'https://h/x', 'null', CAST('r" +
                  std::to_string(i + 1) + "' AS BLOB), '200', '2024-01-01T00:00:00.000Z', 0)");
    }
    Host host;
    host.Hold();
    Manager m(host, path.str(), {2, 2, 0});
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(m.Submit("q", "r6"), PN_OK);
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), Numbered("r", 1, 6));
    EXPECT_EQ(file.Rows(), 0u);
}

// Another program's row at or near the largest possible rowid, in another
// queue or in the submissions' own: past that rowid SQLite picks rowids at
// random, and forty submissions arrived shuffled. The rows that fit below
// it are taken and delivered in order; the others return 6 and store
// nothing. Once those rows are delivered, submissions are taken again.
TEST(Delivery, SubmissionsPastTheLargestRowidAreRefusedAndTheOrderHolds) {
    constexpr int64_t kLast = INT64_MAX;
    struct Case {
        std::string queue;  // the foreign row's
        int64_t rowid;
        int taken;  // of 41 submissions to "q"
    } cases[] = {{"foreign", kLast, 0}, {"q", kLast, 0}, {"foreign", kLast - 40, 40}};
    for (const Case& c : cases) {
        TestSupport::TempPath path("delivery");
        {
            Host none;
            Manager creator(none, path.str(), {1, 8, 0});
        }
        Database file(path.str());
        file.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
                  "status) VALUES (" + std::to_string(c.rowid) + ", '00000000-0000-4000-8000-0000000000F1', '" +
                  c.queue + "', 1, 'https://h/x', 'null', CAST('foreign' AS BLOB), '200', 'x', 0)");
        Host host;
        host.Hold();
        Manager m(host, path.str(), {2, 8, 0});
        ASSERT_TRUE(host.WaitForCalls(1));
        for (int i = 1; i <= 41; ++i) {
            EXPECT_EQ(m.Submit("q", "r" + std::to_string(i)), i <= c.taken ? PN_OK : PN_ERROR_QUEUE_REQUEST)
                << c.queue << " " << c.rowid << " " << i;
        }
        EXPECT_EQ(file.Rows(), 1u + static_cast<size_t>(c.taken));
        Drains::Slot* foreignDrained = WatchDrain(m.get(), c.queue);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(foreignDrained));
        ASSERT_TRUE(WaitWatched(drained));
        std::vector<std::string> expected = Numbered("r", 1, c.taken);
        if (c.queue == "q") expected.insert(expected.begin(), "foreign");
        EXPECT_EQ(Bodies(host.Calls(), "q"), expected) << c.queue << " " << c.rowid;
        EXPECT_EQ(file.Rows(), 0u);

        host.Hold();
        for (int i = 1; i <= 40; ++i) ASSERT_EQ(m.Submit("q", "s" + std::to_string(i)), PN_OK) << i;
        drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        const std::vector<std::string> bodies = Bodies(host.Calls(), "q");
        EXPECT_EQ(std::vector<std::string>(bodies.end() - 40, bodies.end()), Numbered("s", 1, 40));
    }
}

TEST(Delivery, ABatchSizeOfZeroIsTakenAsOne) {
    TestSupport::TempPath path("delivery");
    Host host;
    host.Hold();
    Manager m(host, path.str(), {2, 0, 0});
    for (const std::string& body : Numbered("r", 1, 3)) ASSERT_EQ(m.Submit("q", body), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    EXPECT_EQ(m.Size("q"), 3);  // overflow after the first: the store's count
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), Numbered("r", 1, 3));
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
