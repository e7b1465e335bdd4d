// Faults of the disk and of other programs, met by a running manager: a VFS
// under SQLite fails chosen calls of chosen statements (a full disk, I/O
// errors, a lock, damaged pages), and real second connections hold the file.
// Each fault gives its result code and error chain; once it clears, the
// manager goes on by itself, and every queue delivers each acknowledged
// request once, in order, none skipped or repeated. Every test runs on a
// file in the rollback journal and on one in WAL; a fault that a WAL never
// meets where the case puts it (a commit writes and syncs only the WAL, opens
// it once, deletes nothing) is left out there.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "http/host_harness.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/utf8.h"
#include "support/fault_vfs.h"
#include "support/journal_mode.h"

namespace {

using namespace TestHost;
using TestSupport::Fault;
using TestSupport::FaultVfs;
using TestSupport::JournalMode;
using TestSupport::TempPath;
using TestSupport::VfsCall;
using TestSupport::VfsFile;

const char* CallName(VfsCall call) {
    switch (call) {
        case VfsCall::Open: return "open";
        case VfsCall::Read: return "read";
        case VfsCall::Write: return "write";
        case VfsCall::Sync: return "sync";
        case VfsCall::Lock: return "lock";
        case VfsCall::Truncate: return "truncate";
        case VfsCall::FileSize: return "size";
        case VfsCall::Delete: return "delete";
    }
    return "?";
}

std::string Describe(const Fault& f) {
    const char* file = f.file == VfsFile::Main ? "database" : f.file == VfsFile::Journal ? "journal" : "any file";
    return std::string(CallName(f.call)) + " of " + file + (f.statement.empty() ? "" : " in " + f.statement) +
           (f.damage ? " damaged" : " fails with " + std::to_string(f.code));
}

// The primary SQLite code that a 0x1B90001 error names in its message.
int PrimaryCode(const Common::Error& e) {
    const std::string message = Strings::ToUtf8(e.GetMessage());
    const size_t at = message.find("Code: '");
    if (at == std::string::npos) return -1;
    const size_t slash = message.find('/', at);
    return slash == std::string::npos ? -1 : std::atoi(message.c_str() + slash + 1);
}

std::vector<uint32_t> Codes(Common::Error e) {
    std::vector<uint32_t> codes;
    for (; !e.IsEmpty(); e = e.GetReason()) codes.push_back(e.GetCode());
    return codes;
}

Pendra::Request MakeRequest(const std::u16string& queue) {
    Pendra::Request r;
    Common::NewGuid(r.id, 0);
    r.queue = queue;
    r.type = 1;
    r.url = u"https://example.test/a";
    r.allowedStatus = {200};
    r.creationTime = Common::DateTime::Now();
    return r;
}

// A connection of another program, on SQLite's own VFS so that its locks
// are not counted as the manager's.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);  // waits out the manager's own transactions
    }
    ~OtherProgram() { sqlite3_close(db); }
    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    int Count() {
        int rows = -1;
        sqlite3_exec(
            db, "SELECT count(*) FROM requests",
            [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
            },
            &rows, nullptr);
        return rows;
    }

private:
    sqlite3* db = nullptr;
};

// SQLite keeps the pages it read while the file is unchanged, so a damaged
// page is read from the disk only after another program wrote to the file,
// and stays in the cache until one writes again: the damage comes and goes
// with such a write.
void WriteAsAnotherProgram(const std::string& path) {
    static int version = 0;
    OtherProgram other(path);
    EXPECT_EQ(other.Exec(("PRAGMA user_version = " + std::to_string(++version)).c_str()), SQLITE_OK);
}

// The queue "q" has sent `sent` and waits while the fault lasts; `clear`
// ends it; then every request is delivered once, in order, and no row is
// left.
void ExpectTheQueueGoesOnOnceCleared(Manager& m, Host& host, const std::string& path,
                                     const std::vector<std::string>& sent, const std::vector<std::string>& all,
                                     const std::function<void()>& clear) {
    EXPECT_EQ(Bodies(host.Calls(), "q"), sent) << "sent while the fault lasted";
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    clear();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), all);
    EXPECT_EQ(Database(path).Rows(), 0u);
}

// With a batch of one, the held host's queue "q" gets A in memory and B and C
// in the store only; then A is delivered and deleted, and the refill that
// follows is held just before it locks the file: to read it in the rollback
// journal; in WAL, where a read takes no lock that a writer can hold, to
// write the marks.
void HoldTheRefillAfterA(FaultVfs& vfs, Host& host, Manager& m) {
    for (const char* b : {"A", "B", "C"}) ASSERT_EQ(m.Submit("q", b), PN_OK);
    vfs.Hold(VfsCall::Lock, VfsFile::Main, "SELECT");
    host.Release();
    ASSERT_TRUE(vfs.WaitHeld());
}

// Pages that read back damaged from the file that holds them: in WAL the
// pages written since the last checkpoint are read from the WAL.
Fault DamagedPages(JournalMode mode, std::string statement = "") {
    Fault damage = Fault::Damage(std::move(statement));
    if (mode == JournalMode::Wal) damage.file = VfsFile::Journal;
    return damage;
}

// A fault of the rollback journal as a WAL meets it, or none: SQLite writes
// the WAL only at the commit, whatever statement made the change.
std::optional<Fault> AtCommit(Fault f) {
    f.statement.clear();
    return f;
}

// ---------------------------------------------------------------------------
// The store alone: each operation meeting each fault throws the SQLite error
// with the fault's code behind the library's, and leaves every row as it was.

class StoreFaults : public ::testing::TestWithParam<JournalMode> {};

TEST_P(StoreFaults, EachOperationFailsWithTheFaultsCodeAndLeavesTheRowsAsTheyWere) {
    enum class Op { Store, Mend, Delete, Fetch };
    const bool wal = GetParam() == JournalMode::Wal;
    const std::nullopt_t none = std::nullopt;
    const Fault walWriteFull{VfsCall::Write, VfsFile::Journal, SQLITE_FULL};
    struct Case {
        Op op;
        Fault rollback;
        std::optional<Fault> wal;  // the fault as a WAL meets it, if it does
    } cases[] = {
        {Op::Store, {VfsCall::Write, VfsFile::Journal, SQLITE_FULL, "INSERT"}, walWriteFull},
        {Op::Store, {VfsCall::Write, VfsFile::Main, SQLITE_FULL}, none},
        {Op::Store, {VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR}, Fault{VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR}},
        {Op::Store, {VfsCall::Sync, VfsFile::Main, SQLITE_IOERR}, none},
        {Op::Store, {VfsCall::Open, VfsFile::Journal, SQLITE_CANTOPEN}, none},
        {Op::Store, {VfsCall::Lock, VfsFile::Main, SQLITE_BUSY, "INSERT"}, Fault{VfsCall::Lock, VfsFile::Main, SQLITE_BUSY, "INSERT"}},
        // An open mending the marks an earlier build left.
        {Op::Mend, {VfsCall::Write, VfsFile::Journal, SQLITE_FULL, "UPDATE"}, walWriteFull},
        {Op::Mend, {VfsCall::Write, VfsFile::Main, SQLITE_FULL}, none},
        {Op::Mend, {VfsCall::Sync, VfsFile::Main, SQLITE_IOERR}, none},
        {Op::Mend, {VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR}, Fault{VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR}},
        {Op::Delete, {VfsCall::Write, VfsFile::Main, SQLITE_FULL, "DELETE"}, none},
        {Op::Delete, {VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR, "DELETE"}, Fault{VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR, "DELETE"}},
        {Op::Delete, {VfsCall::Read, VfsFile::Main, SQLITE_IOERR, "DELETE"}, none},  // a WAL reads from its cache
        {Op::Delete, {VfsCall::Write, VfsFile::Journal, SQLITE_FULL, "DELETE"}, AtCommit({VfsCall::Write, VfsFile::Journal, SQLITE_FULL})},
        {Op::Fetch, {VfsCall::Read, VfsFile::Main, SQLITE_IOERR, "SELECT"}, none},
        {Op::Fetch, {VfsCall::Lock, VfsFile::Main, SQLITE_BUSY, "SELECT"}, none},  // a WAL reader takes no lock of the file
        {Op::Fetch, Fault::Damage("SELECT"), DamagedPages(JournalMode::Wal, "SELECT")},
    };
    for (const Case& c : cases) {
        if (wal && !c.wal) continue;
        const Fault& fault = wal ? *c.wal : c.rollback;
        SCOPED_TRACE(Describe(fault));
        FaultVfs vfs;
        TempPath path("store-fault");
        TestSupport::CreateInMode(path.str(), GetParam());
        auto open = [&] { return std::make_unique<Pendra::SqliteStorage>(Strings::ToUtf16(path.str())); };
        std::unique_ptr<Pendra::SqliteStorage> store = open();
        std::vector<Pendra::Request> rows;
        for (int i = 0; i < 3; ++i) {
            rows.push_back(MakeRequest(u"q"));
            store->StoreRequest(rows.back(), i == 0);
        }
        if (c.op == Op::Mend) {
            store.reset();
            Database(path.str()).Exec("UPDATE requests SET status = 1 + (rowid = 3)");
        }
        const Pendra::Request extra = MakeRequest(u"q");
        auto run = [&] {
            switch (c.op) {
                case Op::Store: store->StoreRequest(extra, true); break;
                case Op::Mend: store = open(); break;
                case Op::Delete: store->DeleteRequest(rows[0].id); break;
                case Op::Fetch: store->FetchPending(u"q", 10); break;
            }
        };
        const std::vector<std::string> before = Database(path.str()).Column("SELECT id || status FROM requests ORDER BY id");
        vfs.Inject(fault);
        if (fault.damage) WriteAsAnotherProgram(path.str());
        try {
            run();
            ADD_FAILURE() << "the operation did not fail";
        } catch (const Common::Error& e) {
            EXPECT_EQ(Codes(e), (std::vector<uint32_t>{0x1B90001, 0x1B9000D}));
            // In WAL the first page is among those the WAL holds, and its
            // damage makes the file read as no database at all.
            const int code = PrimaryCode(e);
            if (fault.damage) {
                EXPECT_TRUE(code == SQLITE_CORRUPT || (wal && code == SQLITE_NOTADB)) << code;
            } else {
                EXPECT_EQ(code, fault.code);
            }
        }
        EXPECT_GE(vfs.Injected(), 1);
        vfs.Clear();
        if (fault.damage) WriteAsAnotherProgram(path.str());
        EXPECT_EQ(Database(path.str()).Column("SELECT id || status FROM requests ORDER BY id"), before);
        EXPECT_NO_THROW(run()) << "the store did not recover";
    }
}

// ---------------------------------------------------------------------------
// Submissions: a submission that meets a fault gives 6 and stores nothing;
// the next one, once the fault cleared, is taken, and the queue delivers
// exactly what was acknowledged, in order.

class SubmissionFaults : public ::testing::TestWithParam<JournalMode> {};

TEST_P(SubmissionFaults, AFailedSubmissionStoresNothingAndTheQueueGoesOn) {
    const std::vector<Fault> both = {
        {VfsCall::Write, VfsFile::Journal, SQLITE_FULL},
        {VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR},
        {VfsCall::Lock, VfsFile::Main, SQLITE_BUSY},
    };
    const std::vector<Fault> rollbackOnly = {
        {VfsCall::Write, VfsFile::Main, SQLITE_FULL},       {VfsCall::Sync, VfsFile::Main, SQLITE_IOERR},
        {VfsCall::Open, VfsFile::Journal, SQLITE_CANTOPEN}, {VfsCall::Read, VfsFile::Main, SQLITE_IOERR},
        {VfsCall::Delete, VfsFile::Journal, SQLITE_IOERR},
    };
    std::vector<Fault> faults = both;
    if (GetParam() == JournalMode::Rollback) faults.insert(faults.end(), rollbackOnly.begin(), rollbackOnly.end());
    FaultVfs vfs;
    TempPath path("submit-fault");
    TestSupport::CreateInMode(path.str(), GetParam());
    Host host;
    host.Hold();  // no delivery touches the file while the faults come
    Manager m(host, path.str(), {2, 4, 1});
    std::vector<std::string> acknowledged;
    ASSERT_EQ(m.Submit("q", "a0"), PN_OK);
    acknowledged.push_back("a0");
    ASSERT_TRUE(host.WaitForCalls(1));
    int n = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(Describe(f));
        const std::string refused = "x" + std::to_string(n), taken = "a" + std::to_string(++n);
        vfs.Inject(f);
        EXPECT_EQ(m.Submit("q", refused), PN_ERROR_QUEUE_REQUEST);
        EXPECT_GE(vfs.Injected(), 1);
        vfs.Clear();
        EXPECT_EQ(Database(path.str()).Rows(), acknowledged.size()) << "a refused submission left a row";
        ASSERT_EQ(m.Submit("q", taken), PN_OK);
        acknowledged.push_back(taken);
    }
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Bodies(host.Calls(), "q"), acknowledged);
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// ---------------------------------------------------------------------------
// Deliveries: the store fails after a send was accepted (its delete), or
// when the queue fetches its next batch (either of its two reads). The queue sends nothing else while it cannot record the outcome or
// load the next request, never sends a delivered request again, and goes on
// by itself once the fault clears.

struct DeliveryCase {
    const char* during;  // the body whose accepted send brings the fault
    Fault fault;
    bool wal;  // met in WAL too
    JournalMode mode = JournalMode::Rollback;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) {
    *out << "during " << c.during << ": " << Describe(c.fault) << (c.mode == JournalMode::Wal ? " in WAL" : "");
}

// Each case in each journal mode that meets it.
std::vector<DeliveryCase> InBothModes(std::vector<DeliveryCase> cases) {
    std::vector<DeliveryCase> all;
    for (DeliveryCase c : cases) {
        all.push_back(c);
        c.mode = JournalMode::Wal;
        if (c.wal) all.push_back(c);
    }
    return all;
}

class DeliveryFaults : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(DeliveryFaults, TheQueueWaitsForTheStoreAndThenDeliversEveryRequestOnceInOrder) {
    const DeliveryCase& c = GetParam();
    SCOPED_TRACE(Describe(c.fault));
    FaultVfs vfs;
    TempPath path("delivery-fault");
    TestSupport::CreateInMode(path.str(), c.mode);
    const std::vector<std::string> bodies = {"A", "B", "C", "D", "E"};
    {
        Host host;
        host.decide = [&](const Call& call) {
            if (call.body == c.during) vfs.Inject(c.fault);
            return 200;
        };
        host.Hold();
        Manager m(host, path.str(), {2, 2, 1});  // A and B in memory, the rest in the store
        for (const std::string& b : bodies) ASSERT_EQ(m.Submit("q", b), PN_OK);
        host.Release();
        ASSERT_TRUE(vfs.WaitInjected(3)) << "the manager did not try again";
        const auto until = std::find(bodies.begin(), bodies.end(), c.during) + 1;
        ExpectTheQueueGoesOnOnceCleared(m, host, path.str(), std::vector<std::string>(bodies.begin(), until), bodies,
                                        [&] { vfs.Clear(); });
    }
    // Nothing comes back at the next start.
    Host again;
    { Manager m(again, path.str(), {2, 2, 1}); }
    EXPECT_TRUE(again.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeliveryFaults,
    ::testing::ValuesIn(InBothModes({
        {"A", {VfsCall::Write, VfsFile::Journal, SQLITE_FULL, "DELETE"}, true},
        {"A", {VfsCall::Write, VfsFile::Main, SQLITE_IOERR, "DELETE"}, false},
        {"A", {VfsCall::Sync, VfsFile::Any, SQLITE_IOERR, "DELETE"}, true},
        {"A", {VfsCall::Lock, VfsFile::Main, SQLITE_BUSY, "DELETE"}, true},
        {"B", {VfsCall::Read, VfsFile::Main, SQLITE_IOERR, "SELECT"}, false},
        {"B", {VfsCall::Lock, VfsFile::Main, SQLITE_BUSY, "SELECT"}, false},
    })),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return "Case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Other programs holding the file.

// A held host, a manager on a fresh file with batches of `batch`, and a
// connection of another program to the file.
class LockedFile : public ::testing::TestWithParam<JournalMode> {
protected:
    void Open(uint32_t batch) {
        TestSupport::CreateInMode(path.str(), GetParam());
        host.Hold();
        m = std::make_unique<Manager>(host, path.str(), PNManagerConfig{2, batch, 1});
        other = std::make_unique<OtherProgram>(path.str());
        refusedBefore = vfs.Refused(VfsCall::Lock, VfsFile::Main);
    }
    // The queue "q" waits while the other program holds the file, and goes on once it commits.
    void ExpectTheQueueGoesOnOnceItCommits() {
        ExpectTheQueueGoesOnOnceCleared(*m, host, path.str(), {"A"}, {"A", "B", "C"},
                                        [&] { EXPECT_EQ(other->Exec("COMMIT"), SQLITE_OK); });
    }

    FaultVfs vfs;
    TempPath path{"locked"};
    Host host;
    std::unique_ptr<Manager> m;
    std::unique_ptr<OtherProgram> other;
    int refusedBefore = 0;
};

// A reader's open transaction (a backup, a shell) keeps the delete of a
// delivered request from committing in the rollback journal. In WAL it
// keeps only the checkpoint from copying past what it reads: the queue
// drains under it, and its snapshot stays whole.
TEST_P(LockedFile, AReaderDuringADeleteHoldsTheQueueUntilItEndsInTheRollbackJournalOnly) {
    Open(4);
    host.decide = [&](const Call& call) {
        if (call.body == "A") {
            EXPECT_EQ(other->Exec("BEGIN; SELECT count(*) FROM requests;"), SQLITE_OK);
        }
        return 200;
    };
    for (const char* b : {"A", "B", "C"}) ASSERT_EQ(m->Submit("q", b), PN_OK);
    host.Release();
    if (GetParam() == JournalMode::Rollback) {
        ASSERT_TRUE(vfs.WaitRefused(VfsCall::Lock, VfsFile::Main, refusedBefore + 3));
        ExpectTheQueueGoesOnOnceItCommits();
        return;
    }
    ASSERT_TRUE(WaitDrained(m->get(), "q"));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    EXPECT_EQ(other->Count(), 3) << "the reader's snapshot changed";
    EXPECT_EQ(other->Exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(other->Count(), 0);
}

// A writer's exclusive transaction keeps a refill from reading in the
// rollback journal. In WAL a refill only reads, and a writer blocks no
// reader: there is nothing to hold it, so it runs in the rollback journal only.
class LockedFileInRollback : public LockedFile {};

TEST_P(LockedFileInRollback, AWriterDuringARefillHoldsTheQueueUntilItEnds) {
    Open(1);
    ASSERT_NO_FATAL_FAILURE(HoldTheRefillAfterA(vfs, host, *m));
    EXPECT_EQ(other->Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    vfs.Resume();
    ASSERT_TRUE(vfs.WaitRefused(VfsCall::Lock, VfsFile::Main, refusedBefore + 1));
    ExpectTheQueueGoesOnOnceItCommits();
}

// ---------------------------------------------------------------------------
// The file deleted under a running manager: nothing more is acknowledged
// (a row written to a file nobody can open again is lost), no request is
// sent twice, the manager still goes away in bounded time, and a new one on
// the same path starts over on a new file.
class DeletedFile : public ::testing::TestWithParam<JournalMode> {};

TEST_P(DeletedFile, AManagerWhoseFileWasDeletedAcknowledgesNothingMore) {
    TempPath path("deleted");
    TestSupport::CreateInMode(path.str(), GetParam());
    Host host;
    host.Hold();
    {
        Manager m(host, path.str(), {2, 4, 1});
        ASSERT_EQ(m.Submit("q", "A"), PN_OK);
        ASSERT_TRUE(host.WaitForCalls(1));
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_EQ(m.Submit("q", "B"), PN_ERROR_QUEUE_REQUEST);
        EXPECT_EQ(m.Submit("other", "C"), PN_ERROR_QUEUE_REQUEST);
        host.Release();
        ASSERT_TRUE(host.WaitForFinished(1));
    }
    EXPECT_EQ(Bodies(host.Calls(), "q"), std::vector<std::string>{"A"});
    EXPECT_TRUE(Bodies(host.Calls(), "other").empty());
    Host again;
    Manager m(again, path.str(), {2, 4, 1});
    EXPECT_TRUE(m.Queues().empty());
    ASSERT_EQ(m.Submit("q", "D"), PN_OK);
    ASSERT_TRUE(WaitDrained(m.get(), "q"));
    EXPECT_EQ(Bodies(again.Calls(), "q"), std::vector<std::string>{"D"});
}

// ---------------------------------------------------------------------------
// Faults met by PNManagerAlloc on a file that holds requests an earlier build
// left marked, so that the open writes (a damaged page, a read, write or sync
// that fails, a journal that cannot be created): 2 with the chain of the
// SQLite error, whose code is the fault's; once the fault clears, the same
// file opens and delivers what it holds, in order.
class AllocFaults : public ::testing::TestWithParam<JournalMode> {};

TEST_P(AllocFaults, AllocFailsWithTheFaultsCodeAndTheFileOpensOnceItClears) {
    const struct {
        Fault fault;
        bool wal;  // met in WAL too
    } cases[] = {
        {Fault::Damage(), true},  // the last close wrote the WAL back: pages come from the database
        {{VfsCall::Read, VfsFile::Main, SQLITE_IOERR}, true},
        {{VfsCall::Write, VfsFile::Journal, SQLITE_FULL}, true},
        {{VfsCall::Sync, VfsFile::Main, SQLITE_IOERR}, false},
        {{VfsCall::Sync, VfsFile::Journal, SQLITE_IOERR}, true},
        {{VfsCall::Open, VfsFile::Journal, SQLITE_CANTOPEN}, true},
    };
    for (const auto& [f, wal] : cases) {
        if (GetParam() == JournalMode::Wal && !wal) continue;
        SCOPED_TRACE(Describe(f));
        TempPath path("alloc-fault");
        TestSupport::CreateInMode(path.str(), GetParam());
        {
            Host refusing;
            refusing.decide = [](const Call&) { return 503; };
            Manager m(refusing, path.str(), {2, 4, 3600});
            for (const char* b : {"A", "B", "C"}) ASSERT_EQ(m.Submit("q", b), PN_OK);
            ASSERT_TRUE(refusing.WaitForFinished(1));
        }
        Database(path.str()).Exec("UPDATE requests SET status = 1 WHERE rowid < 3");
        FaultVfs vfs;
        vfs.Inject(f);
        const Common::Error chain = FailedAlloc(path.str());
        // The SQLite error, at the head or behind the failed opening (0x1B90002).
        const Common::Error sqlite = chain.GetCode() == 0x1B90002 ? chain.GetReason() : chain;
        EXPECT_EQ(Codes(sqlite), (std::vector<uint32_t>{0x1B90001, 0x1B9000D}));
        EXPECT_EQ(PrimaryCode(sqlite), f.damage ? SQLITE_CORRUPT : f.code);
        EXPECT_GE(vfs.Injected(), 1);
        vfs.Clear();
        Host host;
        Manager m(host, path.str(), {2, 4, 1});
        ASSERT_TRUE(WaitDrained(m.get(), "q"));
        EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C"}));
    }
}

// On a full disk (every write fails) a manager opens on a file that needs no
// mending: the open writes nothing, the queues are listed and counted, and
// the first requests are sent; their deletes wait for room, and once there
// is room every request is delivered once, in order.
TEST_P(AllocFaults, AManagerStartsOnAFullDisk) {
    TempPath path("full-disk");
    TestSupport::CreateInMode(path.str(), GetParam());
    {
        Host refusing;
        refusing.decide = [](const Call&) { return 503; };
        Manager m(refusing, path.str(), {2, 4, 3600});
        for (const char* b : {"A", "B", "C"}) ASSERT_EQ(m.Submit("q", b), PN_OK);
        ASSERT_EQ(m.Submit("p", "D"), PN_OK);
        ASSERT_TRUE(refusing.WaitForFinished(2));
    }
    FaultVfs vfs;
    vfs.Inject({VfsCall::Write, VfsFile::Any, SQLITE_FULL});
    Host host;
    host.Hold();  // no send ends before the open is checked
    Manager m(host, path.str(), {2, 2, 1});
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m.Queues(), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(m.Size("q"), 3);  // overflow: counted in the file
    EXPECT_EQ(m.Size("p"), 1);
    EXPECT_EQ(vfs.Injected(), 0);  // nothing tried to write
    host.Release();
    ASSERT_TRUE(vfs.WaitInjected(2));  // the deletes of the first deliveries
    vfs.Clear();
    ASSERT_TRUE(WaitDrained(m.get(), "q"));
    ASSERT_TRUE(WaitDrained(m.get(), "p"));
    EXPECT_EQ(Bodies(host.Calls(), "q"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(Bodies(host.Calls(), "p"), std::vector<std::string>{"D"});
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

// A page that reads back damaged when a refill reads it: the queue waits,
// sending nothing, and goes on once the page reads back sound.
class DamagedFile : public ::testing::TestWithParam<JournalMode> {};

// In the rollback journal only: a refill in WAL takes no lock of the file to
// be held at; StoreFaults meets damaged WAL pages.
TEST_P(DamagedFile, APageDamagedAtARefillHoldsTheQueueUntilItReadsBack) {
    FaultVfs vfs;
    TempPath path("damaged-refill");
    TestSupport::CreateInMode(path.str(), GetParam());
    Host host;
    host.Hold();
    Manager m(host, path.str(), {2, 1, 1});
    ASSERT_NO_FATAL_FAILURE(HoldTheRefillAfterA(vfs, host, m));
    vfs.Inject(DamagedPages(GetParam(), "SELECT"));
    WriteAsAnotherProgram(path.str());
    vfs.Resume();
    // The first read and the retries, each of which reads the file's header again.
    ASSERT_TRUE(vfs.WaitInjected(6));
    ExpectTheQueueGoesOnOnceCleared(m, host, path.str(), {"A"}, {"A", "B", "C"}, [&] {
        vfs.Clear();
        WriteAsAnotherProgram(path.str());
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreFaults, TestSupport::kJournalModes, TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SubmissionFaults, TestSupport::kJournalModes, TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, LockedFile, TestSupport::kJournalModes, TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, DeletedFile, TestSupport::kJournalModes, TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, AllocFaults, TestSupport::kJournalModes, TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, LockedFileInRollback, ::testing::Values(JournalMode::Rollback), TestSupport::ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, DamagedFile, ::testing::Values(JournalMode::Rollback), TestSupport::ModeName);

}  // namespace
