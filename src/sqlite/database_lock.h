// Sqlite::DatabaseLock: one owner at a time for a database path, across
// every process of the machine.
//
//   Sqlite::DatabaseLock lock(path);  // throws 0x1B9000E when held
//   auto connection = Sqlite::OpenConnection(path);
//
// The lock is flock() on a file of this library's own beside the database:
// the database's name, links resolved, followed by "-pendra-lock" (the
// pendra tool's own lock is "FILE.lock"). It is created with mode 0600 when
// missing and is never removed: removing it would let a second owner lock a
// new file while the first still holds the old one. An flock belongs to its
// open file description: a second open of the file in this process
// conflicts with it, the kernel drops it when the process dies, so a crash
// never leaves the path held, and programs the host executes do not inherit
// it (close-on-exec). Because it is kept beside the path, not on the
// database file, the path stays held when the database file is removed or
// replaced under its owner.
//
// No descriptor of the database file itself is opened: closing one would
// drop every POSIX record lock this process holds on that file, those of
// the host's own SQLite connections included. The lock excludes only other
// DatabaseLock owners; any program may still read and write the database.
//
// Before it returns, the database file exists or was checked
// (Sqlite::PrepareDatabaseFile): a new one is created with mode 0600, an
// existing one that other users control, or that has a second name, is
// refused, and so is one in a folder others control (unless trusted); the
// folder is checked before the lock file is made in it. Beside a database
// shared with its group the lock file takes the database's group and mode
// without the bits for others, so that any manager of that group can take
// it. Earlier builds locked the database file itself with flock: a file an
// flock holds, as the kernel's table of locks (/proc/locks) tells, is taken
// for held by such a manager. Those builds do not see this lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/non_copyable.h"
#include "sqlite/database_file.h"

namespace Sqlite {

constexpr uint32_t kDatabaseInUseError = 0x1B9000E;
constexpr uint32_t kDatabaseLockError = 0x1B9000F;

class DatabaseLock : private Common::NonCopyable {
public:
    // Takes the lock for the database at `path`, also the name shown in
    // errors. Throws 0x1B9000E when another owner holds it, in this process
    // or another, or a manager of an earlier build; 0x1B90010 when the lock file (or the database file) is not
    // this process's to use (Sqlite::CheckPrivateFile, and a lock file must
    // have one name only); when the lock file cannot be opened, the error of
    // SQLite's open of the database (a missing directory fails both), else
    // 0x1B9000F, as when it cannot be locked. A database without a file (in
    // memory) takes no lock. With `trust.folder` the folders are not
    // checked.
    explicit DatabaseLock(const std::u16string& path, FileTrust trust = {});
    ~DatabaseLock();

private:
    int descriptor = -1;    // of the lock file; -1: no file
    bool fileHeld = false;  // the database file's identity below is in the held set
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace Sqlite
