// One owner per database file: two locks in this process, a lock held by
// another process, the record locks SQLite holds, and in-memory databases.
#include "sqlite/database_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::Message;

class DatabaseLockTest : public SqliteTest::DatabaseTest {
protected:
    // A write transaction by the sqlite3 shell, another process: 0 when it
    // committed, non-zero when the file was locked (the shell sets no busy
    // timeout).
    int WriteFromShell() {
        const std::string command =
            "sqlite3 '" + path.str() + "' 'BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS s (x); COMMIT;' 2>/dev/null";
        return std::system(command.c_str());
    }
};

TEST_F(DatabaseLockTest, ASecondLockInThisProcessIsRefusedNamingThePath) {
    Sqlite::DatabaseLock first(*connection, Path());
    auto second = Sqlite::OpenConnection(Path());
    const Common::Error error = CatchError([&] { Sqlite::DatabaseLock refused(*second, Path()); });
    EXPECT_EQ(error.GetCode(), Sqlite::kDatabaseInUseError);
    EXPECT_EQ(Message(error), "The database '" + path.str() + "' is in use by another manager.");
    SqliteTest::ExpectSite(error, "DatabaseLock", "src/sqlite/database_lock.cpp");

    // The same file under another name is the same file.
    const std::string alias = path.str() + ".link";
    ASSERT_EQ(link(path.c_str(), alias.c_str()), 0);
    auto third = Sqlite::OpenConnection(Strings::ToUtf16(alias));
    EXPECT_EQ(CatchError([&] { Sqlite::DatabaseLock refused(*third, Strings::ToUtf16(alias)); }).GetCode(),
              Sqlite::kDatabaseInUseError);
    third.reset();
    unlink(alias.c_str());
}

TEST_F(DatabaseLockTest, ARefusalLeavesTheHoldersRecordLocksInPlace) {
    Sqlite::DatabaseLock first(*connection, Path());
    Execute(u"CREATE TABLE t (x)");
    connection->BeginTransaction();
    Execute(u"INSERT INTO t VALUES (1)");  // holds SQLite's reserved lock
    ASSERT_NE(WriteFromShell(), 0);
    auto second = Sqlite::OpenConnection(Path());
    CatchError([&] { Sqlite::DatabaseLock refused(*second, Path()); });
    second.reset();
    // Still locked for other processes: no descriptor of the file was closed.
    EXPECT_NE(WriteFromShell(), 0);
    connection->Commit();
    EXPECT_EQ(WriteFromShell(), 0);
}

TEST_F(DatabaseLockTest, ALockHeldByAnotherProcessIsRefusedAndOtherProgramsStillWrite) {
    // flock(1) holds the lock in a child, says so, and keeps it until its
    // stdin closes.
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        execlp("flock", "flock", "-x", "-n", path.c_str(), "sh", "-c", "echo held; cat >/dev/null", nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    pollfd ready{output[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    char word[5] = {};
    ASSERT_EQ(read(output[0], word, 4), 4);
    ASSERT_STREQ(word, "held");

    const Common::Error error = CatchError([&] { Sqlite::DatabaseLock refused(*connection, Path()); });
    EXPECT_EQ(error.GetCode(), Sqlite::kDatabaseInUseError);
    EXPECT_EQ(WriteFromShell(), 0);  // only owners of the lock are refused
    close(input[1]);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Sqlite::DatabaseLock taken(*connection, Path());  // the child's end released it
}

TEST_F(DatabaseLockTest, ReleasingTheLockLetsTheNextOwnerIn) {
    std::optional<Sqlite::DatabaseLock> first(std::in_place, *connection, Path());
    first.reset();
    auto second = Sqlite::OpenConnection(Path());
    Sqlite::DatabaseLock taken(*second, Path());
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_NE(flock(descriptor, LOCK_EX | LOCK_NB), 0);  // an flock on the file itself
    close(descriptor);
}

TEST(DatabaseLockMemory, DatabasesWithoutAFileTakeNoLock) {
    auto one = Sqlite::OpenConnection(u":memory:");
    auto two = Sqlite::OpenConnection(u":memory:");
    Sqlite::DatabaseLock first(*one, u":memory:");
    Sqlite::DatabaseLock second(*two, u":memory:");
}

}  // namespace
