// Sqlite::DatabaseLock: one owner at a time for a database file, across
// every process of the machine.
//
//   auto connection = Sqlite::OpenConnection(path);
//   Sqlite::DatabaseLock lock(*connection, path);  // throws 0x1B9000E when held
//
// The lock is flock() on a descriptor of the database file itself. Such a
// lock belongs to that open file description: SQLite's record locks and
// closes never touch it, a second open of the file in this process conflicts
// with it, and the kernel drops it when the process dies, so a crash never
// leaves the file held. It excludes only other DatabaseLock owners; any
// program may still read and write the database.
//
// Closing any descriptor of a file drops every POSIX record lock that this
// process holds on it, SQLite's included. So a second lock in this process
// on a held file is refused from a table of held files before anything is
// opened, and the descriptor is closed only where no connection of this
// library holds such a lock: when another process turned the lock down, and
// in the destructor. A host that keeps its own connection to the same file
// in the same process should not be inside a transaction on it then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/non_copyable.h"

namespace Sqlite {

class Connection;

constexpr uint32_t kDatabaseInUseError = 0x1B9000E;
constexpr uint32_t kDatabaseLockError = 0x1B9000F;

class DatabaseLock : private Common::NonCopyable {
public:
    // Takes the lock on the file `connection` has open; `shownPath` names it
    // in errors. Throws 0x1B9000E when another owner holds it, in this
    // process or another, and 0x1B9000F when the file cannot be opened or
    // locked. A database without a file (in memory) takes no lock.
    DatabaseLock(Connection& connection, const std::u16string& shownPath);
    ~DatabaseLock();

private:
    int descriptor = -1;  // -1: no file
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace Sqlite
