// How the request store commits: writes of many threads share commits, a
// write that fails fails only its caller, a commit that fails fails every
// write it carried, and nothing is acknowledged that the file does not hold.
// The store runs on a VFS that can hold or fail a sync, over a real file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "host_harness.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/utf8.h"
#include "support/sync_vfs.h"

namespace {

using Pendra::Request;
using Pendra::SqliteStorage;
using TestHost::Database;

Request Make(const std::string& queue) {
    Request r;
    Common::NewGuid(r.id, 0);
    r.queue = Strings::ToUtf16(queue);
    r.type = 1;
    r.url = u"https://example.test/a";
    r.headers = {{"X-Test", "1"}};
    r.body = std::vector<uint8_t>(200, 7);
    r.allowedStatus = {200};
    r.creationTime = Common::DateTime::Now();
    return r;
}

std::string IdOf(const Request& r) { return Common::GuidToString(r.id); }

// True when `action` returns; false when it throws a Common::Error.
bool Succeeds(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

// Counts threads that are about to run, so that a test waits for them.
class Started {
public:
    void Arrive() {
        std::lock_guard<std::mutex> guard(mutex);
        ++count;
        changed.notify_all();
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, TestHost::kBound, [&] { return count >= n; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
};

class StoreCommits : public ::testing::Test {
protected:
    std::unique_ptr<SqliteStorage> Open() {
        return vfs.OpenOn([&] { return std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str())); });
    }

    // Runs `first` on a thread of its own and holds its commit in its first
    // sync (or `hold`); meanwhile runs each of `others` on a thread of its
    // own, then lets the commit go, so that the others have queued behind
    // it. `whileHeld` runs while the commit is held. Tells for each of
    // `others` whether it returned; `first` must.
    std::vector<bool> BehindAHeldCommit(const std::function<void()>& first,
                                        const std::vector<std::function<void()>>& others,
                                        const std::function<void()>& whileHeld = [] {},
                                        void (TestSupport::SyncVfs::*hold)() = &TestSupport::SyncVfs::HoldNextSync) {
        (vfs.*hold)();
        std::atomic<bool> firstDone{false};
        std::thread leader([&] { firstDone = Succeeds(first); });
        EXPECT_TRUE(vfs.WaitHeld());
        whileHeld();
        Started started;
        std::vector<char> done(others.size(), 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < others.size(); ++i) {
            threads.emplace_back([&, i] {
                started.Arrive();
                done[i] = Succeeds(others[i]);
            });
        }
        EXPECT_TRUE(started.WaitFor(others.size()));
        vfs.Release();
        leader.join();
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(firstDone);
        return std::vector<bool>(done.begin(), done.end());
    }

    // The ids of the rows in the file, with their status.
    std::map<std::string, std::string> Rows() {
        Database file(path.str());
        std::map<std::string, std::string> rows;
        for (const std::string& row : file.Column("SELECT id || ' ' || status FROM requests")) {
            rows[row.substr(0, row.find(' '))] = row.substr(row.find(' ') + 1);
        }
        return rows;
    }

    TestSupport::TempPath path{"commits"};
    TestSupport::SyncVfs vfs;
    std::unique_ptr<SqliteStorage> store = Open();  // goes before the VFS
};

TEST_F(StoreCommits, ManyThreadsShareCommitsAndEveryWriteIsDurable) {
    constexpr size_t kThreads = 8, kEach = 25;
    std::vector<std::vector<Request>> requests(kThreads);
    for (size_t t = 0; t < kThreads; ++t) {
        for (size_t i = 0; i < kEach; ++i) requests[t].push_back(Make("q" + std::to_string(t)));
    }
    const int before = vfs.JournalsDeleted();
    vfs.HoldNextSync();  // the first commit waits until every thread writes
    Started started;
    std::atomic<size_t> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.Arrive();
            for (size_t i = 0; i < kEach; ++i) {
                // Taken into memory first, then left to the store, as a queue does.
                if (!Succeeds([&] { store->StoreRequest(requests[t][i], i < kEach / 2); })) ++failures;
            }
        });
    }
    EXPECT_TRUE(vfs.WaitHeld());
    EXPECT_TRUE(started.WaitFor(kThreads));
    vfs.Release();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0u);
    EXPECT_LT(vfs.JournalsDeleted() - before, static_cast<int>(kThreads * kEach));  // commits were shared

    const std::map<std::string, std::string> rows = Rows();
    EXPECT_EQ(rows.size(), kThreads * kEach);
    for (size_t t = 0; t < kThreads; ++t) {
        std::vector<std::string> pending;
        for (size_t i = 0; i < kEach; ++i) {
            const auto row = rows.find(IdOf(requests[t][i]));
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->second, "0");  // nothing marks a row taken
            if (i >= kEach / 2) pending.push_back(IdOf(requests[t][i]));
        }
        // Each thread's pending requests come back in the order it wrote them.
        std::vector<std::string> fetched;
        for (const Request& r : store->FetchPending(requests[t][0].queue, 100)) fetched.push_back(IdOf(r));
        EXPECT_EQ(fetched, pending) << t;
    }
}

// A sync of the group behind a held commit fails: every caller of that group
// fails, every other caller's row is in the file, and the store goes on.
TEST_F(StoreCommits, AFailedCommitFailsEveryWriteItCarriedAndAcknowledgesNothingItLost) {
    struct Case {
        const char* name;
        int kind;
    } cases[] = {{"journal", SQLITE_OPEN_MAIN_JOURNAL}, {"database", SQLITE_OPEN_MAIN_DB}};
    std::map<std::string, bool> acknowledged;
    for (const Case& c : cases) {
        // Which writes the failed commit carries depends on the threads'
        // timing; rounds go on until it carried more than one.
        bool sharedFailure = false;
        for (int round = 0; round < 20 && !sharedFailure; ++round) {
            const Request first = Make("first");
            std::vector<Request> others;
            std::vector<std::function<void()>> writes;
            for (int i = 0; i < 4; ++i) others.push_back(Make("q" + std::to_string(i % 2)));
            for (int i = 0; i < 4; ++i) writes.push_back([&, i] { store->StoreRequest(others[i], i % 2 == 0); });
            const int failedBefore = vfs.SyncsFailed();
            const int deleted = vfs.JournalsDeleted();
            const std::vector<bool> done = BehindAHeldCommit([&] { store->StoreRequest(first); }, writes, [&] {
                vfs.FailFirstSyncAfter(deleted + 1, c.kind);  // after the held commit
            });
            ASSERT_EQ(vfs.SyncsFailed(), failedBefore + 1) << c.name;
            acknowledged[IdOf(first)] = true;
            for (int i = 0; i < 4; ++i) acknowledged[IdOf(others[i])] = done[i];
            sharedFailure = std::count(done.begin(), done.end(), false) >= 2;
            const std::map<std::string, std::string> rows = Rows();
            for (const auto& [id, stored] : acknowledged) EXPECT_EQ(rows.count(id), stored ? 1u : 0u) << c.name;
        }
        EXPECT_TRUE(sharedFailure) << c.name;
    }
    // The store goes on, and the file holds the same after a restart.
    const Request later = Make("first");
    store->StoreRequest(later);
    acknowledged[IdOf(later)] = true;
    store.reset();
    store = Open();
    const std::map<std::string, std::string> rows = Rows();
    for (const auto& [id, stored] : acknowledged) EXPECT_EQ(rows.count(id), stored ? 1u : 0u) << id;
}

// A write that the file refuses (here by a trigger another program put on
// the table) fails its own caller only; the writes sharing its commit are
// stored, taken into memory or not.
TEST_F(StoreCommits, AWriteThatFailsFailsOnlyItsCaller) {
    struct Case {
        const char* trigger;
        bool loaded;
    } cases[] = {
        {"BEFORE INSERT ON requests WHEN NEW.queue = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END", false},
        // Ends the whole transaction: the writes before it are applied again.
        {"BEFORE INSERT ON requests WHEN NEW.queue = 'refused' BEGIN SELECT RAISE(ROLLBACK, 'refused'); END", false},
        {"AFTER INSERT ON requests WHEN NEW.queue = 'refused' BEGIN SELECT RAISE(ABORT, 'no'); END", true},
        {"AFTER INSERT ON requests WHEN NEW.queue = 'refused' BEGIN SELECT RAISE(ROLLBACK, 'no'); END", true},
    };
    for (const Case& c : cases) {
        { Database(path.str()).Exec(std::string("CREATE TRIGGER refuse ") + c.trigger); }
        bool shared = false;
        for (int round = 0; round < 20 && !shared; ++round) {
            const Request first = Make("a");
            std::vector<Request> others = {Make("a"), Make("b"), Make("refused"), Make("b"), Make("a")};
            std::vector<std::function<void()>> writes;
            for (size_t i = 0; i < others.size(); ++i) {
                writes.push_back([&, i] { store->StoreRequest(others[i], c.loaded); });
            }
            const int deleted = vfs.JournalsDeleted();
            const std::vector<bool> done = BehindAHeldCommit([&] { store->StoreRequest(first); }, writes);
            // Fewer commits than writes stored: some shared one.
            shared = vfs.JournalsDeleted() - deleted - 1 < std::count(done.begin(), done.end(), true);
            const std::map<std::string, std::string> rows = Rows();
            EXPECT_EQ(rows.count(IdOf(first)), 1u);
            for (size_t i = 0; i < others.size(); ++i) {
                const bool refused = others[i].queue == u"refused";
                EXPECT_EQ(done[i], !refused) << c.trigger;
                const auto row = rows.find(IdOf(others[i]));
                if (refused) {
                    EXPECT_EQ(row, rows.end()) << c.trigger;
                } else if (row == rows.end()) {
                    ADD_FAILURE() << c.trigger << ": a row lost";
                } else {
                    EXPECT_EQ(row->second, "0") << c.trigger;
                }
            }
        }
        EXPECT_TRUE(shared) << c.trigger;
        { Database(path.str()).Exec("DROP TRIGGER refuse"); }
    }
}

// The writes of one commit follow one another's rowids without reading the
// table again, unless a row changed in between: here another program's
// trigger adds a row after each insert of one queue, and the next insert of
// the same transaction comes after it rather than replacing it.
TEST_F(StoreCommits, AnInsertAfterARowAnotherProgramsTriggerAddedComesAfterIt) {
    {
        Database(path.str())
            .Exec(
                "CREATE TRIGGER copy AFTER INSERT ON requests WHEN NEW.queue = 'copied' BEGIN "
                "INSERT INTO requests (id, queue, status) VALUES (NEW.id || '-copy', 'copies', 0); END");
    }
    bool shared = false;
    for (int round = 0; round < 20 && !shared; ++round) {
        const Request first = Make("a");
        std::vector<Request> others;
        std::vector<std::function<void()>> writes;
        for (int i = 0; i < 6; ++i) others.push_back(Make(i % 2 == 0 ? "copied" : "a"));
        for (size_t i = 0; i < others.size(); ++i) writes.push_back([&, i] { store->StoreRequest(others[i]); });
        const int deleted = vfs.JournalsDeleted();
        const std::vector<bool> done = BehindAHeldCommit([&] { store->StoreRequest(first); }, writes);
        EXPECT_EQ(std::count(done.begin(), done.end(), true), 6);
        shared = vfs.JournalsDeleted() - deleted - 1 < 6;
        const std::map<std::string, std::string> rows = Rows();
        for (const Request& r : others) {
            EXPECT_EQ(rows.count(IdOf(r)), 1u);
            if (r.queue == u"copied") {
                EXPECT_EQ(rows.count(IdOf(r) + "-copy"), 1u) << "a copy replaced";
            }
        }
        EXPECT_EQ(rows.size(), 1u + 6 + 3) << round;
        for (const char16_t* queue : {u"a", u"copied", u"copies"}) store->DeleteQueue(queue);
    }
    EXPECT_TRUE(shared);
}

// Deletes and taken submissions queue with submissions and share their
// commits; a refill behind them reads once the group is written, and writes
// nothing.
TEST_F(StoreCommits, DeletesAndTakenSubmissionsShareCommitsAndARefillReadsBehindThem) {
    bool shared = false;
    for (int round = 0; round < 20 && !shared; ++round) {
        std::vector<Request> stored;
        for (const char* queue : {"done", "done", "done", "refill", "refill", "mark"}) stored.push_back(Make(queue));
        for (const Request& r : stored) store->StoreRequest(r, r.queue == u"done");
        const Request first = Make("new"), second = Make("new"), third = Make("mark");
        Pendra::RequestBatch fetched;
        const std::vector<std::function<void()>> writes = {
            [&] { store->DeleteRequest(stored[0].id); },
            [&] { store->DeleteRequest(stored[1].id); },
            [&] { fetched = store->FetchPending(u"refill", 10); },
            [&] { store->DeleteRequest(stored[2].id); },
            [&] { store->StoreRequest(second); },
            [&] { store->StoreRequest(third, true); },
        };
        const int writing = static_cast<int>(writes.size()) - 1;  // all but the fetch
        const int deleted = vfs.JournalsDeleted();
        const std::vector<bool> done = BehindAHeldCommit([&] { store->StoreRequest(first); }, writes);
        EXPECT_EQ(std::count(done.begin(), done.end(), true), static_cast<long>(writes.size()));
        shared = vfs.JournalsDeleted() - deleted - 1 < writing;
        ASSERT_EQ(fetched.size(), 2u);
        EXPECT_EQ(fetched[0].id, stored[3].id);
        EXPECT_EQ(fetched[1].id, stored[4].id);
        EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{IdOf(stored[3]), "0"},
                                                               {IdOf(stored[4]), "0"},
                                                               {IdOf(stored[5]), "0"},
                                                               {IdOf(first), "0"},
                                                               {IdOf(second), "0"},
                                                               {IdOf(third), "0"}}));
        for (const char16_t* queue : {u"refill", u"mark", u"new"}) store->DeleteQueue(queue);
    }
    EXPECT_TRUE(shared);
}

// The callers queued while a group is applied (here held in its first
// statement) join that group and its commit.
TEST_F(StoreCommits, WritesQueuedWhileAGroupIsAppliedJoinItsCommit) {
    bool joined = false;
    for (int round = 0; round < 20 && !joined; ++round) {
        const Request first = Make("a");
        std::vector<Request> others;
        std::vector<std::function<void()>> writes;
        for (int i = 0; i < 4; ++i) others.push_back(Make("b"));
        for (int i = 0; i < 4; ++i) writes.push_back([&, i] { store->StoreRequest(others[i], true); });
        const int deleted = vfs.JournalsDeleted();
        const std::vector<bool> done = BehindAHeldCommit([&] { store->StoreRequest(first); }, writes, [] {},
                                                         &TestSupport::SyncVfs::HoldNextJournalWrite);
        EXPECT_EQ(std::count(done.begin(), done.end(), true), 4);
        joined = vfs.JournalsDeleted() - deleted == 1;
        const std::map<std::string, std::string> rows = Rows();
        EXPECT_EQ(rows.count(IdOf(first)), 1u);
        for (const Request& r : others) EXPECT_EQ(rows.count(IdOf(r)), 1u);
    }
    EXPECT_TRUE(joined);
}

// Each writing call is one transaction, whatever number of rows it writes;
// fetches and an open with nothing to mend write nothing.
TEST_F(StoreCommits, EachCallCommitsOnce) {
    std::vector<Request> rows;
    for (int i = 0; i < 15; ++i) rows.push_back(Make("q" + std::to_string(i % 3)));
    const Request loaded = Make("q0");
    struct Case {
        const char* name;
        std::function<void()> call;
        int commits;
        std::string statuses;  // of every row, in rowid order, afterwards
    } cases[] = {
        {"submissions", [&] { for (const Request& r : rows) store->StoreRequest(r); }, 15, "000000000000000"},
        {"a submission taken into memory", [&] { store->StoreRequest(loaded, true); }, 1, "0000000000000000"},
        {"a batch of one queue", [&] { store->FetchPending(u"q1", 10); }, 0, "0000000000000000"},
        {"the batches of every queue", [&] { store->FetchPendingAll(10); }, 0, "0000000000000000"},
        {"an open with nothing to mend", [&] { store.reset(); store = Open(); }, 0, "0000000000000000"},
        // An earlier build's marks (on a connection of another VFS), then the open that mends them.
        {"an open that mends marks",
         [&] {
             store.reset();
             Database(path.str()).Exec("UPDATE requests SET status = CASE rowid WHEN 1 THEN 2 ELSE 1 END WHERE rowid < 4");
             store = Open();
         },
         1, "000000000000000"},
        {"a queue's deletion", [&] { store->DeleteQueue(u"q0"); }, 1, "0000000000"},
    };
    for (const Case& c : cases) {
        const int before = vfs.JournalsDeleted();
        c.call();
        EXPECT_EQ(vfs.JournalsDeleted() - before, c.commits) << c.name;
        std::string statuses;
        for (const std::string& s : Database(path.str()).Column("SELECT status FROM requests ORDER BY rowid")) {
            statuses += s;
        }
        EXPECT_EQ(statuses, c.statuses) << c.name;
    }
}

// Another program reading the file keeps every commit from completing: each
// caller fails at once (no busy wait), and nothing of theirs is kept.
TEST_F(StoreCommits, AReaderHoldingTheFileFailsEveryCommitAndKeepsNothing) {
    const Request kept = Make("q");
    store->StoreRequest(kept);
    Database reader(path.str());
    reader.Exec("BEGIN");
    EXPECT_EQ(reader.Column("SELECT count(*) FROM requests"), std::vector<std::string>{"1"});
    std::vector<Request> refused;
    for (int i = 0; i < 6; ++i) refused.push_back(Make("q"));
    std::vector<std::function<void()>> writes;
    for (size_t i = 0; i < refused.size(); ++i) {
        writes.push_back([&, i] { store->StoreRequest(refused[i], i % 2 == 0); });
    }
    writes.push_back([&] { store->DeleteRequest(kept.id); });
    std::vector<std::thread> threads;
    std::vector<char> done(writes.size(), 1);
    for (size_t i = 0; i < writes.size(); ++i) threads.emplace_back([&, i] { done[i] = Succeeds(writes[i]); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), 0);
    reader.Exec("COMMIT");
    EXPECT_EQ(Rows(), (std::map<std::string, std::string>{{IdOf(kept), "0"}}));
    const Request after = Make("q");
    store->StoreRequest(after);
    EXPECT_EQ(Rows().size(), 2u);
}

}  // namespace
