/*
 * Checks how a SQLite connection opens, runs transactions, reports errors and closes, on real
 * database files and real SQLite calls. The ConnectionTest cases start from the open `connection`
 * and the `path` of their fixture, while the OpenConnectionTest cases open for themselves, because
 * what the file or the VFS is before the open decides the result. Failures are caught with
 * CatchError and then compared by code, message and the function and source file that raised them.
 * Cases about durability and page writes open through a FaultVfs and compare its call counts
 * before and after a step. Two cases change SQLite's process-wide default VFS and put it back,
 * since later opens in the process depend on it.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "sqlite/query_result.h"
#include "sqlite/sqlite_test_util.h"
#include "support/fault_vfs.h"
#include "support/journal_mode.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::ExpectSite;
using SqliteTest::Message;

// The source file ExpectSite looks for when the connection itself raises the error; errors raised
// while compiling or running a statement name another file, which those tests spell out.
constexpr char kConnectionUnit[] = "src/sqlite/sqlite_connection.cpp";

class ConnectionTest : public SqliteTest::DatabaseTest {};

// The error is a chain: the outer one names the path for the caller, its reason carries SQLite's
// own code and text, and below that comes a VFS report that has to be empty. The process id in the
// directory's name keeps it from matching a directory that exists; SQLite creates a missing file
// but not a missing directory, hence code 14, SQLITE_CANTOPEN.
TEST(OpenConnectionTest, PathInMissingDirectoryNamesThePathWithTheLibraryErrorAsReason) {
    const std::string path = TestSupport::TempDirectory() + "/missing-" + std::to_string(getpid()) + "/requests.db";
    const Common::Error error = CatchError([&] { Sqlite::OpenConnection(Strings::ToUtf16(path)); });

    EXPECT_EQ(error.GetCode(), 0x1B90002u);
    EXPECT_EQ(Message(error), "Failed to open database '" + path + "'.");
    ExpectSite(error, "SqliteConnection", kConnectionUnit);

    const Common::Error reason = error.GetReason();
    EXPECT_EQ(reason.GetCode(), 0x1B90001u);
    EXPECT_EQ(Message(reason), "A SQLite library error. Code: '14/14/14'; Message: 'unable to open database file'.");
    ExpectSite(reason, "SqliteConnection", kConnectionUnit);
    // Opening has no SQL text, so the error is a plain one.
    EXPECT_STREQ(reason.GetFieldNames(), "$module");
    SqliteTest::ExpectEmptyVfsReport(reason.GetReason());
}

// Goes through both ends of a transaction on one connection, then reads the file through a second
// one, so that the final sum shows what reached the database and not just what the first
// connection saw.
TEST_F(ConnectionTest, TransactionsCommitAndRollBackAndSurviveReopening) {
    Execute(u"CREATE TABLE t (v INTEGER)");
    EXPECT_FALSE(connection->InTransaction());
    connection->BeginTransaction();
    EXPECT_TRUE(connection->InTransaction());
    Execute(u"INSERT INTO t VALUES (1)");
    connection->Rollback();
    EXPECT_FALSE(connection->InTransaction());
    EXPECT_EQ(QueryInt64(u"SELECT count(*) FROM t"), 0);

    connection->BeginTransaction();
    Execute(u"INSERT INTO t VALUES (7)");
    Execute(u"INSERT INTO t VALUES (8)");
    // The rolled back insert left the table empty, and without AUTOINCREMENT rowids start again
    // from 1: the row with 7 gets 1 and the row with 8 gets 2.
    EXPECT_EQ(connection->GetLastInsertRowId(), 2);
    connection->Commit();
    Execute(u"UPDATE t SET v = v + 1");
    EXPECT_EQ(connection->GetChanges(), 2);
    connection->Close();

    auto reopened = Sqlite::OpenConnection(Path());
    auto command = reopened->CreateCommand(u"SELECT sum(v) FROM t");
    // The update made 7 and 8 into 8 and 9, so 17; the 1 that was rolled back would have shown up
    // here as 19.
    EXPECT_EQ(command->ExecuteQuery()->GetInt64(0), 17);
}

// The count the store reads to tell that no row changed since its last
// insert: a trigger's rows count, the row a REPLACE deletes does not, and a
// statement that changes nothing leaves it.
TEST_F(ConnectionTest, TotalChangesCountEveryRowChangedTriggersIncluded) {
    Execute(u"CREATE TABLE t (k TEXT UNIQUE, v INTEGER)");
    Execute(u"CREATE TABLE log (v INTEGER)");
    Execute(u"CREATE TRIGGER logged AFTER INSERT ON t WHEN NEW.v > 10 BEGIN INSERT INTO log VALUES (NEW.v); END");
    // The order matters, as each statement works on the rows the earlier ones left. After the
    // three inserts t holds ('a', 2) and ('b', 11), so the UPDATE counts 2: the trigger fires on
    // inserts only, although v is then above 10. The last DELETE counts the same two rows and
    // leaves the log's row alone.
    struct Case {
        const char16_t* statement;
        int64_t counted;
    } cases[] = {
        {u"INSERT INTO t VALUES ('a', 1)", 1},
        {u"INSERT OR REPLACE INTO t VALUES ('a', 2)", 1},  // the replaced row's deletion is not counted
        {u"INSERT INTO t VALUES ('b', 11)", 2},            // and the trigger's row
        {u"UPDATE t SET v = v + 1", 2},
        {u"SELECT count(*) FROM t", 0},
        {u"DELETE FROM t WHERE k = 'none'", 0},
        {u"DELETE FROM t", 2},
    };
    for (const Case& c : cases) {
        // The total runs on from the opening of the connection, so only the difference across one
        // statement can be compared.
        const int64_t before = connection->GetTotalChanges();
        Execute(c.statement);
        EXPECT_EQ(connection->GetTotalChanges() - before, c.counted) << Strings::ToUtf8(c.statement);
    }
}

// A text comes back as its UTF-8 bytes, so the four characters of row 2 give five bytes, the last
// two for the accented letter. An empty blob is a valid, empty result and no error. Refused are an
// integer (row 4), a NULL (row 5) and a rowid that does not exist (row 6), with the same code for
// all three.
TEST_F(ConnectionTest, ReadBlobReadsABlobOrATextWholeAndRefusesAnythingElse) {
    Execute(u"CREATE TABLE t (v)");
    // 70001 bytes do not fit in one database page, whose largest size is 65536, so the value spans
    // several pages and a read that stopped after the first piece would differ from `large`.
    Execute(u"INSERT INTO t (rowid, v) VALUES (1, randomblob(70001)), (2, 'caf\u00e9'), (3, x''), (4, 42), (5, NULL)");
    std::vector<uint8_t> large =
        connection->CreateCommand(u"SELECT v FROM t WHERE rowid = 1")->ExecuteQuery()->GetBlob(0);
    ASSERT_EQ(large.size(), 70001u);
    EXPECT_EQ(connection->ReadBlob("t", "v", 1), large);
    EXPECT_EQ(connection->ReadBlob("t", "v", 2), (std::vector<uint8_t>{'c', 'a', 'f', 0xC3, 0xA9}));
    EXPECT_TRUE(connection->ReadBlob("t", "v", 3).empty());
    for (const int64_t rowid : {4, 5, 6}) {
        SCOPED_TRACE(rowid);
        const Common::Error error = CatchError([&] { connection->ReadBlob("t", "v", rowid); });
        EXPECT_EQ(error.GetCode(), 0x1B90001u);
        ExpectSite(error, "ReadBlob", kConnectionUnit);
    }
}

TEST_F(ConnectionTest, TheFileNameIsAbsoluteWithLinksResolved) {
    // With a null second argument realpath allocates the result, which the test has to free.
    // Comparing with it, and not with `path`, keeps the test right when the temporary directory is
    // itself reached through a link.
    char* real = realpath(path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(connection->GetFileName(), real);
    free(real);
    const std::string link = path.str() + ".symlink";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    auto linked = Sqlite::OpenConnection(Strings::ToUtf16(link));
    EXPECT_EQ(linked->GetFileName(), connection->GetFileName());
    unlink(link.c_str());
    // An in-memory database has no file, and its name is empty instead of an error.
    EXPECT_EQ(Sqlite::OpenConnection(u":memory:")->GetFileName(), "");
}

TEST_F(ConnectionTest, EveryOperationAfterCloseReportsNotConnected) {
    connection->Close();
    // A second Close is among the refused calls: closing is not idempotent. The plain getters are
    // listed too, since they also need a live handle; each call has to fail in the shared check,
    // which is why one site is expected for the whole list.
    const std::vector<std::function<void()>> operations = {
        [&] { connection->Close(); },
        [&] { connection->CreateCommand(u"SELECT 1"); },
        [&] { connection->BeginTransaction(); },
        [&] { connection->Commit(); },
        [&] { connection->Rollback(); },
        [&] { connection->GetLastInsertRowId(); },
        [&] { connection->GetChanges(); },
        [&] { connection->GetTotalChanges(); },
        [&] { connection->InTransaction(); },
        [&] { connection->GetFileName(); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        const Common::Error error = CatchError(operations[i]);
        EXPECT_EQ(error.GetCode(), 0x1B90003u);
        EXPECT_EQ(Message(error), "The SQLite database is not connected.");
        ExpectSite(error, "CheckConnectionEstablished", kConnectionUnit);
    }
}

// A live command keeps its statement prepared, and SQLite answers a close with 5, SQLITE_BUSY,
// while one exists. The refusal must not have dropped the handle: a new command still runs, and
// once the first command is gone the same connection closes.
TEST_F(ConnectionTest, CloseRefusedWhileACommandLivesLeavesTheConnectionUsable) {
    auto command = connection->CreateCommand(u"SELECT 1");
    const Common::Error error = CatchError([&] { connection->Close(); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    // rfind with position 0 matches only at the start of the string, so this compares the prefix
    // and leaves SQLite's wording after it open.
    EXPECT_EQ(Message(error).rfind("A SQLite library error. Code: '5/5/5'; Message: ", 0), 0u) << Message(error);
    ExpectSite(error, "Close", kConnectionUnit);

    EXPECT_EQ(connection->CreateCommand(u"SELECT 2")->ExecuteQuery()->GetInt32(0), 2);
    command.reset();
    connection->Close();
}

// Under LeakSanitizer this also shows that the handle is not leaked when the
// connection goes while one of its statements is still alive.
TEST_F(ConnectionTest, CommandOutlivingItsConnectionStillReleasesTheDatabase) {
    Execute(u"CREATE TABLE t (v INTEGER)");
    Execute(u"INSERT INTO t VALUES (1)");
    auto command = connection->CreateCommand(u"SELECT v FROM t");
    // The result stands on its first row with the SELECT unfinished, so the statement still holds
    // a read lock when the connection object goes.
    auto result = command->ExecuteQuery();
    EXPECT_EQ(result->GetInt32(0), 1);
    // The order is the point of the test: the connection goes first, then the result, then the
    // command that owns the last use of the database.
    connection.reset();
    result.reset();
    command.reset();

    auto other = Sqlite::OpenConnection(Path());
    // BEGIN EXCLUSIVE needs the file free of other connections' locks; a read lock left behind by
    // the old statement would make it fail as busy.
    auto exclusive = other->CreateCommand(u"BEGIN EXCLUSIVE");
    exclusive->ExecuteNonQuery();
    other->Rollback();
}

TEST_F(ConnectionTest, WriteAgainstAnOpenWriteTransactionFailsBusyAtOnce) {
    Execute(u"CREATE TABLE t (v INTEGER)");
    auto other = Sqlite::OpenConnection(Path());
    // The uncommitted insert holds the file's write lock until the Commit below. The second writer
    // gets SQLITE_BUSY, code 5, and its error carries the SQL text in the "command" field, unlike
    // an error from opening.
    other->BeginTransaction();
    other->CreateCommand(u"INSERT INTO t VALUES (1)")->ExecuteNonQuery();

    const std::u16string insert = u"INSERT INTO t VALUES (2)";
    auto command = connection->CreateCommand(insert);
    const Common::Error error = CatchError([&] { command->ExecuteNonQuery(); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    EXPECT_EQ(Message(error), "A SQLite library error. Code: '5/5/5'; Message: 'database is locked'.");
    ExpectSite(error, "ExecuteNonQuery", "src/sqlite/sqlite_command.cpp");
    EXPECT_EQ(std::u16string(error.GetWideText("command")), insert);

    // The failed step left the statement as it was: once the lock is gone,
    // the same command runs.
    other->Commit();
    command->ExecuteNonQuery();
    EXPECT_EQ(QueryInt64(u"SELECT count(*) FROM t"), 2);
}

// The layer takes no lock of its own: one connection serves every thread
// because SQLite serializes the calls on it.
TEST_F(ConnectionTest, ThreadsShareOneConnection) {
    Execute(u"CREATE TABLE t (thread INTEGER, n INTEGER)");
    // One transaction, begun here and committed after the joins, holds the inserts of all the
    // threads; SQLite keeps transactions per connection, not per thread, so a thread must not
    // begin one of its own.
    connection->BeginTransaction();
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([this, thread] {
            auto insert = connection->CreateCommand(u"INSERT INTO t VALUES (?, ?)");
            // Bound once, outside the loop: the value stays bound across executions, and only the
            // second parameter changes from row to row.
            insert->BindInt32(1, thread);
            for (int n = 0; n < 50; ++n) {
                insert->BindInt32(2, n);
                insert->ExecuteNonQuery();
            }
            auto count = connection->CreateCommand(u"SELECT count(*) FROM t WHERE thread = ?");
            count->BindInt32(1, thread);
            // Counts this thread's rows only, because the other threads may still be inserting.
            // The rows are not committed yet but are visible, as the reader is the same
            // connection.
            EXPECT_EQ(count->ExecuteQuery()->GetInt32(0), 50);
        });
    }
    for (auto& thread : threads) thread.join();
    connection->Commit();
    // thread * 100 + n is different for each pair because n stays below 50: thread 1 with n 3
    // gives 103. 4 threads by 50 rows make 200, so a lost row or one with mixed-up bindings lowers
    // the count.
    EXPECT_EQ(QueryInt64(u"SELECT count(DISTINCT thread * 100 + n) FROM t"), 200);
}

TEST(OpenConnectionTest, FileThatIsNotADatabaseFailsAtTheFirstCompile) {
    TestSupport::TempPath path("garbage");
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // The file must have content: an empty one is accepted as a new database. SQLite reads the
        // header only when a statement first needs it, so the error, 26 for SQLITE_NOTADB, comes
        // from the compile and not from the open call.
        const std::string garbage(4096, 'x');
        std::fwrite(garbage.data(), 1, garbage.size(), file);
        std::fclose(file);
    }
    // The first compile is the one of the settings that opening applies.
    const Common::Error error = CatchError([&] { Sqlite::OpenConnection(Strings::ToUtf16(path.str())); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    EXPECT_EQ(Message(error), "A SQLite library error. Code: '26/26/26'; Message: 'file is not a database'.");
    ExpectSite(error, "CompileQuery", "src/sqlite/sqlite_statement.cpp");
}

// A file keeps its journal mode: a new one the rollback journal, with the
// directory synced after the journal's deletion; one in WAL stays in it, and
// each commit syncs the WAL once, which makes it durable.
TEST(OpenConnectionTest, AFileKeepsItsJournalModeWithTheSyncsThatMakeACommitDurable) {
    using TestSupport::VfsCall;
    using TestSupport::VfsFile;
    // The directory sync that EXTRA adds to FULL happens inside the VFS's delete of the journal,
    // so it is not one of the three syncs counted for the rollback journal.
    const struct {
        TestSupport::JournalMode mode;
        std::string journalMode;
        int64_t synchronous;  // 2 FULL, 3 EXTRA
        int syncsPerCommit;   // the journal twice and the database; or the WAL
    } cases[] = {{TestSupport::JournalMode::Rollback, "delete", 3, 3}, {TestSupport::JournalMode::Wal, "wal", 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journalMode);
        TestSupport::TempPath path("journal-mode");
        TestSupport::CreateInMode(path.str(), c.mode);
        // Has to stand before the open, because a connection keeps the VFS it was opened with.
        TestSupport::FaultVfs vfs;
        auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
        auto text = [&](const char16_t* sql) { return connection->CreateCommand(sql)->ExecuteQuery()->GetNarrowString(0); };
        EXPECT_EQ(text(u"PRAGMA journal_mode"), c.journalMode);
        EXPECT_EQ(connection->CreateCommand(u"PRAGMA synchronous")->ExecuteQuery()->GetInt64(0), c.synchronous);
        connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
        auto syncs = [&] { return vfs.Calls(VfsCall::Sync, VfsFile::Main) + vfs.Calls(VfsCall::Sync, VfsFile::Journal); };
        // Taken after CREATE TABLE, so that the syncs of opening the file and of its first write
        // stay out of the count.
        const int before = syncs();
        constexpr int kCommits = 5;
        for (int i = 0; i < kCommits; ++i) {
            connection->BeginTransaction();
            connection->CreateCommand(u"INSERT INTO t VALUES (1)")->ExecuteNonQuery();
            connection->Commit();
        }
        // Five commits make 15 syncs with the rollback journal and 5 with the WAL. The comparison
        // is exact: one sync fewer would weaken durability, one more would slow each commit.
        EXPECT_EQ(syncs() - before, kCommits * c.syncsPerCommit);
        connection.reset();
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.journalMode) << "the mode did not outlive the connection";
    }
}

// Deleting a row of 1 MiB frees its 256 overflow pages. By default each is
// zeroed, so written (journaled first, or a frame of the WAL); with Fast the
// delete writes only the pages it changes, in both journal modes.
TEST(OpenConnectionTest, TheDeleteOfALargeRowZeroesItsPagesUnlessFast) {
    using TestSupport::VfsCall;
    using TestSupport::VfsFile;
    for (const auto mode : {TestSupport::JournalMode::Rollback, TestSupport::JournalMode::Wal}) {
        for (const auto freed : {Sqlite::FreedPages::Zeroed, Sqlite::FreedPages::Fast}) {
            SCOPED_TRACE(std::string(mode == TestSupport::JournalMode::Wal ? "wal" : "rollback") +
                         (freed == Sqlite::FreedPages::Fast ? ", fast" : ", zeroed"));
            TestSupport::TempPath path("large-delete");
            TestSupport::CreateInMode(path.str(), mode);
            TestSupport::FaultVfs vfs;
            // The value given for `freed` is the only thing that differs between the two runs in a
            // journal mode, so the difference in writes comes from it.
            auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()), {}, freed);
            connection->CreateCommand(u"CREATE TABLE t (x BLOB)")->ExecuteNonQuery();
            connection->CreateCommand(u"INSERT INTO t VALUES (randomblob(1048576))")->ExecuteNonQuery();
            auto writes = [&] {
                return vfs.Calls(VfsCall::Write, VfsFile::Main) + vfs.Calls(VfsCall::Write, VfsFile::Journal);
            };
            // Counted from after the insert, which itself writes the 256 pages and would hide what
            // the delete does.
            const int before = writes();
            connection->CreateCommand(u"DELETE FROM t")->ExecuteNonQuery();
            if (freed == Sqlite::FreedPages::Fast) {
                // The table's page, the free list's and the header, each
                // journaled and written; or each a frame of the WAL.
                EXPECT_LE(writes() - before, 24);
            } else {
                // At least one write for each of the 256 freed pages; what the journal adds
                // differs by mode, so only the lower bound is fixed. It lies far above the 24
                // allowed for Fast, so the two settings cannot be confused.
                EXPECT_GE(writes() - before, 256);
            }
            EXPECT_EQ(connection->CreateCommand(u"SELECT count(*) FROM t")->ExecuteQuery()->GetInt64(0), 0);
        }
    }
}

// Makes `path` hold a database in `mode` with one table, as its owner would.
void CreateDatabase(const std::string& path, TestSupport::JournalMode mode) {
    // The table matters as much as the mode: it makes sure that the file has a page. Without one,
    // the file would count as new and take the mode for new files, and the cases about existing
    // databases would test nothing.
    TestSupport::CreateInMode(path, mode);
    auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path));
    connection->CreateCommand(u"CREATE TABLE owners (x)")->ExecuteNonQuery();
}

// Only a file without a page takes the mode asked for new files, in the
// same open and before the caller writes; a database keeps its mode either
// way, and the syncs follow the mode the file ends in.
TEST(OpenConnectionTest, AFileWithoutAPageTakesTheModeForNewFilesAndADatabaseKeepsItsOwn) {
    enum class Found { Nothing, EmptyFile, RollbackDatabase, WalDatabase };
    using Sqlite::NewFileJournal;
    // The last two cases ask for the opposite of what the file has: a rollback database opened
    // with Wal still answers "delete", SQLite's name for the rollback journal, and a WAL database
    // opened with Rollback stays "wal".
    const struct {
        const char* name;
        Found found;
        NewFileJournal newFile;
        const char* mode;
    } cases[] = {
        {"missing, wal", Found::Nothing, NewFileJournal::Wal, "wal"},
        {"missing, rollback", Found::Nothing, NewFileJournal::Rollback, "delete"},
        {"empty, wal", Found::EmptyFile, NewFileJournal::Wal, "wal"},
        {"empty, rollback", Found::EmptyFile, NewFileJournal::Rollback, "delete"},
        {"rollback database, wal", Found::RollbackDatabase, NewFileJournal::Wal, "delete"},
        {"wal database, rollback", Found::WalDatabase, NewFileJournal::Rollback, "wal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("new-file-journal");
        if (c.found == Found::EmptyFile) {
            // O_EXCL makes the open fail if something already has the name, so the file is certain
            // to be new and zero bytes long.
            const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        } else if (c.found != Found::Nothing) {
            CreateDatabase(path.str(), c.found == Found::WalDatabase ? TestSupport::JournalMode::Wal
                                                                     : TestSupport::JournalMode::Rollback);
        }
        auto connection =
            Sqlite::OpenConnection(Strings::ToUtf16(path.str()), {}, Sqlite::FreedPages::Zeroed, c.newFile);
        // Another connection reads the mode from the file before this one
        // has written anything.
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.mode);
        const bool wal = std::string(c.mode) == "wal";
        // 2 is FULL and 3 is EXTRA: the level has to follow the mode the file ended in, not the
        // one asked for, so it is derived from c.mode and not from c.newFile.
        EXPECT_EQ(connection->CreateCommand(u"PRAGMA synchronous")->ExecuteQuery()->GetInt64(0), wal ? 2 : 3);
        connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
        connection.reset();
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.mode) << "the mode did not outlive the connection";
    }
}

// SQLite's "unix-dotfile" VFS has no shared memory, so no WAL: asked for
// it, SQLite answers the rollback journal, and the connection goes on in it
// with the rollback journal's syncs.
TEST(OpenConnectionTest, WhereSqliteCannotGiveWalANewFileStaysInTheRollbackJournal) {
    sqlite3_vfs* const usual = sqlite3_vfs_find(nullptr);
    sqlite3_vfs* const dotfile = sqlite3_vfs_find("unix-dotfile");
    ASSERT_NE(usual, nullptr);
    ASSERT_NE(dotfile, nullptr);
    // Puts the usual default back on every way out, including an ASSERT that returns early. It is
    // declared before the connection and the path, so it is destroyed after them.
    struct DefaultVfs {
        sqlite3_vfs* restored;
        ~DefaultVfs() { sqlite3_vfs_register(restored, 1); }
    } restore{usual};
    // The VFS is registered already; registering it again with 1 only makes it the default that
    // the open below picks up.
    ASSERT_EQ(sqlite3_vfs_register(dotfile, 1), SQLITE_OK);
    TestSupport::TempPath path("no-wal");
    auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()), {}, Sqlite::FreedPages::Zeroed,
                                             Sqlite::NewFileJournal::Wal);
    auto text = [&](const char16_t* sql) { return connection->CreateCommand(sql)->ExecuteQuery()->GetNarrowString(0); };
    EXPECT_EQ(text(u"PRAGMA journal_mode"), "delete");
    EXPECT_EQ(connection->CreateCommand(u"PRAGMA synchronous")->ExecuteQuery()->GetInt64(0), 3);
    connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
    connection->CreateCommand(u"INSERT INTO t VALUES (1)")->ExecuteNonQuery();
    EXPECT_EQ(connection->CreateCommand(u"SELECT count(*) FROM t")->ExecuteQuery()->GetInt64(0), 1);
    connection.reset();
    EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), "delete");
}

TEST(OpenConnectionTest, NoRegisteredVfsIsReportedBeforeOpening) {
    // Fills the list of VFSs before the loop empties it. Initializing again later does nothing, so
    // the open below does not bring them back.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    std::vector<sqlite3_vfs*> registered;
    // Removing the default makes another registered VFS the default, so asking for it again and
    // again walks the whole list until none is left. The usual default is the first one found.
    for (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs != nullptr; vfs = sqlite3_vfs_find(nullptr)) {
        registered.push_back(vfs);
        sqlite3_vfs_unregister(vfs);
    }
    TestSupport::TempPath path("novfs");
    const Common::Error error = CatchError([&] { Sqlite::OpenConnection(Strings::ToUtf16(path.str())); });
    // Done before any assertion, as a failing ASSERT returns and would leave the rest of the
    // process without a VFS. Each call makes its VFS the default, so going backwards ends with the
    // original one: found as A, B, C, they return as C, B, A, and A is the default again.
    for (auto it = registered.rbegin(); it != registered.rend(); ++it) sqlite3_vfs_register(*it, 1);

    ASSERT_FALSE(registered.empty());
    EXPECT_EQ(sqlite3_vfs_find(nullptr), registered.front());
    EXPECT_EQ(error.GetCode(), 0x1B90009u);
    EXPECT_EQ(Message(error), "The default SQLite VFS object is not valid.");
    ExpectSite(error, "CreateDefaultVfs", kConnectionUnit);
}

}  // namespace
