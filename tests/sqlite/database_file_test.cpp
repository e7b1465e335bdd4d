// The database file's modes and identity: a new file and the files SQLite
// makes beside it are private whatever the umask; a link to a missing file
// is not followed; a commit into a file that was moved away fails.
#include "sqlite/database_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::Message;

mode_t ModeOf(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat(name.c_str(), &status), 0) << name;
    return status.st_mode & 07777;
}

TEST(DatabaseFile, NewFilesAreReadableByTheirOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        TestSupport::TempPath path("private");
        const mode_t previous = umask(mask);
        auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
        umask(previous);
        EXPECT_EQ(ModeOf(path.str()), 0600u) << "umask " << mask;
        connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
        connection->BeginTransaction();
        connection->CreateCommand(u"INSERT INTO t VALUES (1)")->ExecuteNonQuery();
        EXPECT_EQ(ModeOf(path.str() + "-journal"), 0600u) << "umask " << mask;
        connection->Commit();
        connection->CreateCommand(u"PRAGMA journal_mode = WAL")->ExecuteQuery();
        connection->CreateCommand(u"INSERT INTO t VALUES (2)")->ExecuteNonQuery();
        EXPECT_EQ(ModeOf(path.str() + "-wal"), 0600u) << "umask " << mask;
        EXPECT_EQ(ModeOf(path.str() + "-shm"), 0600u) << "umask " << mask;
        connection.reset();
        unlink((path.str() + "-wal").c_str());
        unlink((path.str() + "-shm").c_str());
    }
}

TEST(DatabaseFile, ALinkToAMissingFileIsRefusedAndNotFollowed) {
    TestSupport::TempPath path("dangling");
    const std::string target = path.str() + ".target";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    const Common::Error error = CatchError([&] { Sqlite::OpenConnection(Strings::ToUtf16(path.str())); });
    EXPECT_EQ(error.GetCode(), Sqlite::kFileRefusedError);
    EXPECT_EQ(Message(error), "The file '" + path.str() + "' is not used: it is a symbolic link to a missing file.");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// The default VFS with one change: right before SQLite's own open of a main
// database file it moves `planted` onto that name, as a program racing the
// library's check of the file would.
class SwappingVfs {
public:
    SwappingVfs(const std::string& plantedFile, const std::string& target) {
        real = sqlite3_vfs_find(nullptr);
        shim = *real;
        shim.zName = "swapping";
        shim.xOpen = Open;
        planted = plantedFile;
        name = target;
        sqlite3_vfs_register(&shim, 1);
    }
    ~SwappingVfs() { sqlite3_vfs_unregister(&shim); }

private:
    static int Open(sqlite3_vfs*, const char* file, sqlite3_file* handle, int flags, int* outFlags) {
        if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && !planted.empty()) {
            EXPECT_EQ(rename(planted.c_str(), name.c_str()), 0);
            planted.clear();
        }
        return real->xOpen(real, file, handle, flags, outFlags);
    }

    static inline sqlite3_vfs* real = nullptr;
    static inline std::string planted;
    static inline std::string name;
    sqlite3_vfs shim{};
};

TEST(DatabaseFile, AFilePutInPlaceBetweenTheCheckAndTheOpenIsRefused) {
    TestSupport::TempPath path("swapped");
    TestSupport::TempPath planted("planted");
    Sqlite::OpenConnection(Strings::ToUtf16(planted.str()))
        ->CreateCommand(u"CREATE TABLE planted (x)")
        ->ExecuteNonQuery();
    // The file is there to be checked: on a VFS of its own the host (here
    // the swapping one) makes a missing file itself.
    Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
    const Common::Error error = CatchError([&] {
        SwappingVfs swapping(planted.str(), path.str());
        Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
    });
    EXPECT_EQ(error.GetCode(), Sqlite::kFileRefusedError);
    EXPECT_EQ(Message(error), "The file '" + path.str() + "' is not used: it was replaced while it was being opened.");
}

// A name SQLite would read as a URI names a file like any other, so that the
// checks and the lock apply to the file SQLite opens.
TEST(DatabaseFile, ANameThatLooksLikeAUriIsAFileName) {
    ASSERT_EQ(chdir(TestSupport::TempDirectory().c_str()), 0);
    const std::string name = "file:uri-" + std::to_string(getpid()) + ".db?mode=memory";
    const mode_t previous = umask(022);
    auto connection = Sqlite::OpenConnection(Strings::ToUtf16(name));
    umask(previous);
    connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
    EXPECT_EQ(connection->GetFileName(), Sqlite::ResolveFileName(name));
    EXPECT_EQ(ModeOf(name), 0600u);
    connection.reset();
    unlink(name.c_str());
}

// SQLite itself refuses such a write only with a rollback journal, and
// names no file; in WAL mode the write would land in a file that no longer
// has the name. The file moves before the transaction or inside it.
TEST(DatabaseFile, AWriteIntoAFileMovedAwayFailsNamingThePath) {
    for (const char16_t* mode : {u"DELETE", u"WAL"}) {
        for (const bool insideTransaction : {false, true}) {
            TestSupport::TempPath path("moved");
            TestSupport::TempPath moved("moved-away");
            auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
            connection->CreateCommand(u"PRAGMA journal_mode = " + std::u16string(mode))->ExecuteQuery();
            connection->CreateCommand(u"CREATE TABLE t (x)")->ExecuteNonQuery();
            auto move = [&] { ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0); };
            if (!insideTransaction) move();
            const Common::Error error = CatchError([&] {
                connection->BeginTransaction();
                connection->CreateCommand(u"INSERT INTO t VALUES (1)")->ExecuteNonQuery();
                if (insideTransaction) move();
                connection->Commit();
            });
            EXPECT_EQ(error.GetCode(), Sqlite::kFileMovedError)
                << Strings::ToUtf8(mode) << (insideTransaction ? ", inside" : ", before");
            EXPECT_EQ(Message(error),
                      "The database file '" + path.str() + "' was removed or replaced while it was open.");
            if (connection->InTransaction()) connection->Rollback();
            connection.reset();
            for (const char* suffix : {"-wal", "-shm"}) unlink((moved.str() + suffix).c_str());
        }
    }
}

}  // namespace
