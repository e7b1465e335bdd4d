// Queue modes in the request store, on real files in both journal modes: the
// mode row written with a queue's first row, the migration of files whose
// queues were parked before modes existed, fetches that stop at a parked row
// (Hold) or pass over it and park unreadable rows (Skip).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "host_harness.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"
#include "support/fault_vfs.h"
#include "support/journal_mode.h"

namespace {

using Pendra::QueueMode;
using Pendra::Request;
using Pendra::SqliteStorage;
using TestHost::Database;

Request Make(const std::u16string& queue, const std::string& body) {
    Request r;
    Common::NewGuid(r.id, 0);
    r.queue = queue;
    r.type = 2;
    r.url = u"https://example.test/a";
    r.allowedStatus = {200};
    r.body.assign(body.begin(), body.end());
    r.creationTime = Common::DateTime(Common::DateTime::Kind::Utc, 1714997007, 0);
    return r;
}

std::vector<std::string> Bodies(const Pendra::RequestBatch& batch) {
    std::vector<std::string> bodies;
    for (const Request& r : batch) bodies.emplace_back(r.body.begin(), r.body.end());
    return bodies;
}

class QueueModes : public ::testing::TestWithParam<TestSupport::JournalMode> {
protected:
    void SetUp() override { TestSupport::CreateInMode(path.str(), GetParam()); }
    std::unique_ptr<SqliteStorage> Open(QueueMode creation = QueueMode::Hold) {
        auto store = std::make_unique<SqliteStorage>(Strings::ToUtf16(path.str()));
        store->SetCreationMode(creation);
        return store;
    }
    // a, b, c in queue q, b parked after a failed attempt.
    std::unique_ptr<SqliteStorage> ParkedInTheMiddle(QueueMode creation) {
        auto store = Open(creation);
        store->KeepAttempts();
        for (Request* r : {&a, &b, &c}) store->StoreRequest(*r);
        store->RecordAttempt(b.id, Pendra::AttemptRecord{1, 401, "Unauthorized", 1000}, true);
        return store;
    }

    TestSupport::TempPath path{"modes"};
    Request a = Make(u"q", "a");
    Request b = Make(u"q", "b");
    Request c = Make(u"q", "c");
};

// A parked row holds a Hold queue: the fetch stops before it and says so, by
// each fetch and from a new store; requeue sends it next, remove lets the
// rest go.
TEST_P(QueueModes, AParkedRowKeepsTheRowsBehindItInAHoldQueue) {
    const struct {
        const char* release;
        std::vector<std::string> after;
    } cases[] = {{"requeue", {"b", "c"}}, {"remove", {"c"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        std::filesystem::remove(path.str());
        SetUp();
        ParkedInTheMiddle(QueueMode::Hold).reset();
        auto store = Open();
        EXPECT_EQ(store->ModeOf(u"q"), QueueMode::Hold);

        std::vector<Pendra::QueueBatch> all = store->FetchPendingAll(10);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(Bodies(all[0].requests), std::vector<std::string>{"a"});
        ASSERT_TRUE(all[0].held.has_value());
        EXPECT_EQ(all[0].held->id, Common::GuidToString(b.id));
        EXPECT_EQ(all[0].held->attempts.lastStatus, 401);
        EXPECT_EQ(all[0].held->attempts.lastDetail, "Unauthorized");

        // Nothing more while a is held, and nothing once it is gone.
        std::optional<Pendra::HeldHead> held;
        EXPECT_TRUE(store->FetchPending(u"q", 10, Pendra::kNoByteBudget, nullptr, &held).empty());
        EXPECT_TRUE(held.has_value());
        store->DeleteRequest(a.id);
        held.reset();
        EXPECT_TRUE(store->FetchPending(u"q", 10, Pendra::kNoByteBudget, nullptr, &held).empty());
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->id, Common::GuidToString(b.id));

        const Pendra::QueueCounts counts = store->CountQueue(u"q");
        EXPECT_EQ(counts.mode, QueueMode::Hold);
        ASSERT_TRUE(counts.held.has_value());
        EXPECT_EQ(counts.held->id, Common::GuidToString(b.id));
        PNQueueState state{};
        Pendra::FillStoredState(counts, std::nullopt, state);
        EXPECT_EQ(state.mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
        EXPECT_EQ(state.held, 1u);
        EXPECT_EQ(std::string(state.heldId), Common::GuidToString(b.id));
        EXPECT_EQ(state.heldStatus, 401);
        EXPECT_EQ(std::string(state.heldDetail), "Unauthorized");

        if (std::string(c.release) == "requeue") {
            EXPECT_EQ(store->RequeueParked(u"q", b.id, std::nullopt).count, 1);
        } else {
            EXPECT_TRUE(store->RemoveQueueRequest(u"q", b.id));
        }
        held.reset();
        EXPECT_EQ(Bodies(store->FetchPending(u"q", 10, Pendra::kNoByteBudget, nullptr, &held)), c.after);
        EXPECT_FALSE(held.has_value());
        EXPECT_FALSE(store->CountQueue(u"q").held.has_value());
    }
}

// The batch reports the parked row only when it reaches it: not when its
// limit ends it before a pending row that lies between.
TEST_P(QueueModes, ABatchReportsTheParkedRowOnlyWhenItReachesIt) {
    auto store = ParkedInTheMiddle(QueueMode::Hold);
    // A batch that ends right before it, by its limit, reaches it too.
    for (const uint32_t limit : {1u, 2u, 0u}) {
        SCOPED_TRACE(limit);
        std::optional<Pendra::HeldHead> held;
        Pendra::RequestBatch batch = store->FetchPending(u"q", limit, Pendra::kNoByteBudget, nullptr, &held);
        EXPECT_EQ(batch.size(), limit == 1 ? 1u : 0u);
        EXPECT_TRUE(held.has_value());
        for (const Request& r : batch) store->DeleteRequest(r.id);
    }
    // Two pending rows before the parked one, a limit of one: the first
    // batch does not reach it, the second does.
    store->RemoveQueueRequest(u"q", b.id);
    Request d = Make(u"q", "d");
    Request e = Make(u"q", "e");
    store->StoreRequest(d);
    store->StoreRequest(e);
    store->RecordAttempt(e.id, Pendra::AttemptRecord{1, 500, "", 1000}, true);
    std::optional<Pendra::HeldHead> held;
    EXPECT_EQ(Bodies(store->FetchPending(u"q", 1, Pendra::kNoByteBudget, nullptr, &held)),
              std::vector<std::string>{"c"});
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(Bodies(store->FetchPending(u"q", 1, Pendra::kNoByteBudget, nullptr, &held)),
              std::vector<std::string>{"d"});
    EXPECT_TRUE(held.has_value());
}

// A Skip queue passes over its parked rows, with nothing held.
TEST_P(QueueModes, ASkipQueueDeliversPastItsParkedRows) {
    ParkedInTheMiddle(QueueMode::Skip).reset();
    auto store = Open();  // a Hold creator: the queue keeps its stored mode
    EXPECT_EQ(store->ModeOf(u"q"), QueueMode::Skip);
    std::vector<Pendra::QueueBatch> all = store->FetchPendingAll(10);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(Bodies(all[0].requests), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(all[0].held.has_value());
    const Pendra::QueueCounts counts = store->CountQueue(u"q");
    EXPECT_EQ(counts.mode, QueueMode::Skip);
    EXPECT_FALSE(counts.held.has_value());
    EXPECT_EQ(counts.parked, 1);
}

// The mode row is written with a queue's first row from the creator's mode,
// changes only by SetQueueMode (also before the first row), survives a
// reopen and goes with the queue.
TEST_P(QueueModes, TheModeIsStoredWithTheFirstRowAndChangedOnlyBySettingIt) {
    Database file(path.str());
    const auto modeRows = [&] { return file.Column("SELECT queue || '=' || mode FROM queue_modes ORDER BY queue"); };
    {
        auto store = Open(QueueMode::Skip);
        store->StoreRequest(Make(u"s", "1"));
        store->StoreRequest(Make(u"s", "2"));
        store->SetQueueMode(u"early", QueueMode::Skip);  // no row yet
        EXPECT_EQ(modeRows(), (std::vector<std::string>{"early=1", "s=1"}));
    }
    {
        auto store = Open(QueueMode::Hold);
        EXPECT_EQ(store->ModeOf(u"s"), QueueMode::Skip);
        EXPECT_EQ(store->ModeOf(u"early"), QueueMode::Skip);
        EXPECT_EQ(store->ModeOf(u"unknown"), QueueMode::Hold);
        store->StoreRequest(Make(u"early", "3"));
        store->StoreRequest(Make(u"h", "4"));
        EXPECT_EQ(modeRows(), (std::vector<std::string>{"early=1", "h=0", "s=1"}));
        store->SetQueueMode(u"s", QueueMode::Hold);
        store->SetQueueMode(u"h", QueueMode::Skip);
        EXPECT_EQ(store->ModeOf(u"s"), QueueMode::Hold);
        store->DeleteQueue(u"early");
        EXPECT_EQ(store->ModeOf(u"early"), QueueMode::Hold);
        EXPECT_EQ(modeRows(), (std::vector<std::string>{"h=1", "s=0"}));
    }
    // A mode row another program wrote after the open is kept, not replaced.
    auto store = Open(QueueMode::Hold);
    file.Exec("INSERT INTO queue_modes VALUES ('other', 1)");
    store->StoreRequest(Make(u"other", "5"));
    EXPECT_EQ(store->ModeOf(u"other"), QueueMode::Skip);
    EXPECT_EQ(modeRows(), (std::vector<std::string>{"h=1", "other=1", "s=0"}));
}

// A file of a build before modes: the open that creates the table stores
// Skip for the queues that have parked rows, and only that open.
TEST_P(QueueModes, QueuesParkedBeforeModesExistedBecomeSkip) {
    ParkedInTheMiddle(QueueMode::Hold).reset();
    {
        Database file(path.str());
        file.Exec("DROP TABLE queue_modes");
        file.Exec(
            "INSERT INTO requests (id, queue, type, url, headers, allowedStatus, creationTime, status) VALUES "
            "('00000000-0000-4000-8000-00000000000A', 'clear', 1, 'u', 'null', '200', 'x', 0)");
    }
    {
        auto store = Open();
        EXPECT_EQ(store->ModeOf(u"q"), QueueMode::Skip);
        EXPECT_EQ(store->ModeOf(u"clear"), QueueMode::Hold);
        EXPECT_EQ(Bodies(store->FetchPending(u"q", 10)), (std::vector<std::string>{"a", "c"}));
    }
    Database file(path.str());
    EXPECT_EQ(file.Column("SELECT queue || '=' || mode FROM queue_modes"), std::vector<std::string>{"q=1"});
    // Parked later, under the table: the queue keeps its mode at the next open.
    file.Exec("UPDATE requests SET status = 3 WHERE queue = 'clear'");
    EXPECT_EQ(Open()->ModeOf(u"clear"), QueueMode::Hold);
    EXPECT_EQ(file.Column("SELECT count(*) FROM queue_modes"), std::vector<std::string>{"1"});
}

// A row that cannot be read: a Skip queue parks it with the detail
// "unreadable" and goes on; a Hold queue stops and changes nothing.
TEST_P(QueueModes, AnUnreadableRowIsParkedInASkipQueueAndStopsAHoldQueue) {
    for (const QueueMode mode : {QueueMode::Skip, QueueMode::Hold}) {
        const bool skip = mode == QueueMode::Skip;
        SCOPED_TRACE(skip ? "skip" : "hold");
        for (const bool all : {false, true}) {
            std::filesystem::remove(path.str());
            SetUp();
            auto store = Open(mode);
            store->StoreRequest(a);
            Database file(path.str());
            file.Exec(
                "INSERT INTO requests (rowid, id, queue, type, url, headers, allowedStatus, creationTime, status)"
                " VALUES (2, '00000000-0000-4000-8000-00000000000B', 'q', 1, 'u', 'null', '200,abc', 'x', 0)");
            Request later = Make(u"q", "c");
            store->StoreRequest(later);
            if (!skip) {
                if (all) {
                    const auto batches = store->FetchPendingAll(10);
                    ASSERT_EQ(batches.size(), 1u);
                    EXPECT_EQ(batches[0].error.GetCode(), Pendra::kUnreadableRowError);
                } else {
                    EXPECT_THROW(store->FetchPending(u"q", 10), Common::Error);
                }
                EXPECT_EQ(file.Column("SELECT group_concat(status) FROM requests"), std::vector<std::string>{"0,0,0"});
                continue;
            }
            std::vector<std::string> bodies;
            if (all) {
                const auto batches = store->FetchPendingAll(10);
                ASSERT_EQ(batches.size(), 1u);
                EXPECT_TRUE(batches[0].error.IsEmpty());
                bodies = Bodies(batches[0].requests);
            } else {
                bodies = Bodies(store->FetchPending(u"q", 10));
            }
            EXPECT_EQ(bodies, (std::vector<std::string>{"a", "c"}));
            EXPECT_EQ(file.Column("SELECT status FROM requests WHERE rowid = 2"), std::vector<std::string>{"3"});
            EXPECT_EQ(file.Column("SELECT lastDetail FROM request_attempts"), std::vector<std::string>{"unreadable"});
            EXPECT_FALSE(store->UnreadableRowOf(u"q").has_value());
            // Its attempts go with it.
            EXPECT_TRUE(
                store->RemoveQueueRequest(u"q", Strings::ToGuid(std::string("00000000-0000-4000-8000-00000000000B"))));
            EXPECT_EQ(file.Column("SELECT count(*) FROM request_attempts"), std::vector<std::string>{"0"});
        }
    }
}

// A write that fails leaves the modes the store knows as the file has them:
// a failed first row, mode change or queue delete changes nothing (another
// program's trigger makes each write of queue_modes fail).
TEST_P(QueueModes, AFailedWriteLeavesTheKnownModesAsTheFileHasThem) {
    auto store = Open(QueueMode::Skip);
    store->StoreRequest(Make(u"kept", "1"));
    Database file(path.str());
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
        file.Exec(std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                  " ON queue_modes BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_THROW(store->StoreRequest(Make(u"new", "2")), Common::Error);
    EXPECT_EQ(store->ModeOf(u"new"), QueueMode::Hold);  // no row: the creation mode is not known
    EXPECT_THROW(store->SetQueueMode(u"kept", QueueMode::Hold), Common::Error);
    EXPECT_EQ(store->ModeOf(u"kept"), QueueMode::Skip);
    EXPECT_THROW(store->DeleteQueue(u"kept"), Common::Error);
    EXPECT_EQ(store->ModeOf(u"kept"), QueueMode::Skip);
    EXPECT_EQ(file.Column("SELECT count(*) FROM requests"), std::vector<std::string>{"1"});

    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) file.Exec(std::string("DROP TRIGGER refuse_") + when);
    store->StoreRequest(Make(u"new", "2"));  // writes the row the failed one did not
    EXPECT_EQ(store->ModeOf(u"new"), QueueMode::Skip);
    EXPECT_EQ(file.Column("SELECT queue || '=' || mode FROM queue_modes ORDER BY queue"),
              (std::vector<std::string>{"kept=1", "new=1"}));
}

// A commit that fails undoes what its writes changed in the modes the store
// knows: a first row's mode, a mode set, a mode deleted with its queue.
TEST_P(QueueModes, AFailedCommitUndoesTheModesItsWritesChanged) {
    TestSupport::FaultVfs vfs;
    auto store = Open(QueueMode::Skip);
    store->StoreRequest(Make(u"kept", "1"));
    // The commit's sync fails when the group's last statement wrote queue_modes.
    vfs.Inject({TestSupport::VfsCall::Sync, TestSupport::VfsFile::Any, SQLITE_IOERR, "queue_modes"});
    EXPECT_THROW(store->StoreRequest(Make(u"new", "2")), Common::Error);
    EXPECT_EQ(store->ModeOf(u"new"), QueueMode::Hold);
    EXPECT_THROW(store->SetQueueMode(u"kept", QueueMode::Hold), Common::Error);
    EXPECT_EQ(store->ModeOf(u"kept"), QueueMode::Skip);
    EXPECT_THROW(store->DeleteQueue(u"kept"), Common::Error);
    EXPECT_EQ(store->ModeOf(u"kept"), QueueMode::Skip);
    vfs.Clear();
    store->StoreRequest(Make(u"new", "3"));  // the mode row is written again
    EXPECT_EQ(store->ModeOf(u"new"), QueueMode::Skip);
    store.reset();
    EXPECT_EQ(Open()->ModeOf(u"new"), QueueMode::Skip);
}

INSTANTIATE_TEST_SUITE_P(, QueueModes, TestSupport::kJournalModes, TestSupport::ModeName);

}  // namespace
