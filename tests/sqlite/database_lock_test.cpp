// One owner per database path: two locks in this process, a lock held by
// another process, the record locks SQLite holds, a file removed or
// replaced under its owner, the lock file's own safety, and in-memory
// databases.
#include "sqlite/database_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>

#include "sqlite/database_file.h"
#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::Message;

class DatabaseLockTest : public SqliteTest::DatabaseTest {
protected:
    ~DatabaseLockTest() override { unlink(LockFile().c_str()); }

    // A write transaction by the sqlite3 shell, another process: 0 when it
    // committed, non-zero when the file was locked (the shell sets no busy
    // timeout).
    int WriteFromShell() {
        const std::string command =
            "sqlite3 '" + path.str() + "' 'BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS s (x); COMMIT;' 2>/dev/null";
        return std::system(command.c_str());
    }
    std::string LockFile() const { return Sqlite::ResolveFileName(path.str()) + "-pendra-lock"; }
};

TEST_F(DatabaseLockTest, ASecondLockInThisProcessIsRefusedNamingThePath) {
    Sqlite::DatabaseLock first(Path());
    const Common::Error error = CatchError([&] { Sqlite::DatabaseLock refused(Path()); });
    EXPECT_EQ(error.GetCode(), Sqlite::kDatabaseInUseError);
    EXPECT_EQ(Message(error), "The database '" + path.str() + "' is in use by another manager.");
    SqliteTest::ExpectSite(error, "DatabaseLock", "src/sqlite/database_lock.cpp");

    // The same file under another name is the same file: a symbolic link
    // resolves to the held path; a hard link gives the file a second name,
    // which no lock can be told by.
    for (const bool symbolic : {true, false}) {
        const std::string alias = path.str() + ".link";
        ASSERT_EQ(symbolic ? symlink(path.c_str(), alias.c_str()) : link(path.c_str(), alias.c_str()), 0);
        EXPECT_EQ(CatchError([&] { Sqlite::DatabaseLock refused(Strings::ToUtf16(alias)); }).GetCode(),
                  symbolic ? Sqlite::kDatabaseInUseError : Sqlite::kFileRefusedError)
            << (symbolic ? "symbolic link" : "hard link");
        unlink(alias.c_str());
        unlink((alias + "-pendra-lock").c_str());
    }
}

TEST_F(DatabaseLockTest, ARefusalLeavesTheHoldersRecordLocksInPlace) {
    Sqlite::DatabaseLock first(Path());
    Execute(u"CREATE TABLE t (x)");
    connection->BeginTransaction();
    Execute(u"INSERT INTO t VALUES (1)");  // holds SQLite's reserved lock
    ASSERT_NE(WriteFromShell(), 0);
    CatchError([&] { Sqlite::DatabaseLock refused(Path()); });
    // Still locked for other processes: no descriptor of the file was closed.
    EXPECT_NE(WriteFromShell(), 0);
    connection->Commit();
    EXPECT_EQ(WriteFromShell(), 0);
}

TEST_F(DatabaseLockTest, ALockHeldByAnotherProcessIsRefusedAndOtherProgramsStillWrite) {
    { Sqlite::DatabaseLock made(Path()); }  // the lock file exists from now on
    // flock(1) holds the lock in a child, says so, and keeps it until its
    // stdin closes.
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const std::string lockFile = LockFile();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        execlp("flock", "flock", "-x", "-n", lockFile.c_str(), "sh", "-c", "echo held; cat >/dev/null", nullptr);
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    pollfd ready{output[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    char word[5] = {};
    ASSERT_EQ(read(output[0], word, 4), 4);
    ASSERT_STREQ(word, "held");

    const Common::Error error = CatchError([&] { Sqlite::DatabaseLock refused(Path()); });
    EXPECT_EQ(error.GetCode(), Sqlite::kDatabaseInUseError);
    EXPECT_EQ(WriteFromShell(), 0);  // only owners of the lock are refused
    close(input[1]);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    Sqlite::DatabaseLock taken(Path());  // the child's end released it
}

TEST_F(DatabaseLockTest, ReleasingTheLockLetsTheNextOwnerIn) {
    std::optional<Sqlite::DatabaseLock> first(std::in_place, Path());
    first.reset();
    Sqlite::DatabaseLock taken(Path());
    const int descriptor = open(LockFile().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    EXPECT_NE(flock(descriptor, LOCK_EX | LOCK_NB), 0);  // an flock on the lock file
    close(descriptor);
}

TEST_F(DatabaseLockTest, ThePathStaysHeldWhenItsFileIsRemovedOrReplaced) {
    Sqlite::DatabaseLock first(Path());
    TestSupport::TempPath other("replacement");
    { auto made = Sqlite::OpenConnection(Strings::ToUtf16(other.str())); }
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(CatchError([&] { Sqlite::DatabaseLock refused(Path()); }).GetCode(), Sqlite::kDatabaseInUseError);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(CatchError([&] { Sqlite::DatabaseLock refused(Path()); }).GetCode(), Sqlite::kDatabaseInUseError);
}

// The lock file is the library's own: made 0600, held through a descriptor
// that programs the host executes do not inherit, and never a file that a
// link or another user put in its place.
TEST_F(DatabaseLockTest, TheLockFileIsPrivateAndCloseOnExec) {
    const mode_t previous = umask(0);
    std::optional<Sqlite::DatabaseLock> held(std::in_place, Path());
    umask(previous);
    struct stat status {};
    ASSERT_EQ(stat(LockFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    int found = 0;
    DIR* descriptors = opendir("/proc/self/fd");
    ASSERT_NE(descriptors, nullptr);
    while (const dirent* entry = readdir(descriptors)) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || LockFile() != target) continue;
        ++found;
        EXPECT_NE(fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC, 0);
    }
    closedir(descriptors);
    EXPECT_EQ(found, 1);
    held.reset();

    const std::string target = path.str() + ".target";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), LockFile().c_str()), 0); }},
        {"writable by others",
         [&] {
             const int made = open(LockFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             ASSERT_GE(made, 0);
             close(made);
             ASSERT_EQ(chmod(LockFile().c_str(), 0606), 0);
         }},
        {"a second name", [&] { ASSERT_EQ(link(path.c_str(), LockFile().c_str()), 0); }},
    };
    for (const Case& planted : cases) {
        unlink(LockFile().c_str());
        planted.plant();
        const Common::Error error = CatchError([&] { Sqlite::DatabaseLock refused(Path()); });
        EXPECT_EQ(error.GetCode(), Sqlite::kFileRefusedError) << planted.what;
        EXPECT_NE(Message(error).find("'" + LockFile() + "' is not used"), std::string::npos) << Message(error);
        EXPECT_NE(access(target.c_str(), F_OK), 0) << planted.what;  // a link is never followed
    }
}

TEST(DatabaseLockMemory, DatabasesWithoutAFileTakeNoLock) {
    // Two at once: neither holds anything the other would find taken, and
    // no lock file is made for a name that is no file.
    std::optional<Sqlite::DatabaseLock> first, second;
    EXPECT_NO_THROW(first.emplace(u":memory:"));
    EXPECT_NO_THROW(second.emplace(u":memory:"));
    struct stat status {};
    EXPECT_NE(lstat(":memory:-pendra-lock", &status), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
