// Sqlite::Connection: one open SQLite database, and the VFS it runs on.
//
//   auto connection = Sqlite::OpenConnection(u"/var/lib/host/requests.db");
//   auto command = connection->CreateCommand(u"DELETE FROM requests WHERE id = ?");
//   command->BindString(1, id);
//   command->ExecuteNonQuery();
//
// Every failure is thrown as a Common::Error. The layer takes no lock: one
// connection may be shared by several threads because SQLite serializes the
// calls on it (the library's default serialized threading mode). Commands and
// results may be destroyed after their connection, but not used after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "sqlite/database_file.h"

namespace Sqlite {

class Command;

// A VFS registered with SQLite, named so that a connection can be opened on it.
class Vfs : private Common::NonCopyable {
public:
    virtual ~Vfs() = default;
    // The name the VFS is registered under.
    virtual std::string GetName() const = 0;
};

class Connection : private Common::NonCopyable {
public:
    // Closes the database if it is still open; a failure of that close is
    // dropped.
    virtual ~Connection() = default;
    virtual void BeginTransaction() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // Throws 0x1B90003 when already closed, and the library error (the
    // connection staying open) while commands or results of it are alive.
    virtual void Close() = 0;
    // Compiles one statement; the text must hold exactly one.
    virtual std::unique_ptr<Command> CreateCommand(const std::u16string& sql) = 0;
    virtual int64_t GetLastInsertRowId() = 0;
    virtual int GetChanges() = 0;
    // Rows inserted, updated or deleted by every statement of the connection
    // since it opened, those of triggers included (sqlite3_total_changes64):
    // an unchanged count tells that no row changed in between.
    virtual int64_t GetTotalChanges() = 0;
    // True while an explicit transaction is open. SQLite itself may end one
    // after a failed statement (a full disk, an I/O error).
    virtual bool InTransaction() = 0;
    // The absolute UTF-8 name of the database file as SQLite opened it
    // (links resolved); empty for a database that has no file.
    virtual std::string GetFileName() = 0;
    // The bytes of the BLOB or TEXT value in `column` of the row `rowid` of
    // the rowid table `table`, read from the pages straight into the result:
    // no copy of the whole value is made in SQLite's memory, as a column of
    // a stepped statement makes one. Throws the library error for a row that
    // is missing or a value of another type.
    virtual std::vector<uint8_t> ReadBlob(const char* table, const char* column, int64_t rowid) = 0;
};

// The VFS that SQLite uses when none is named. Throws 0x1B90009 when SQLite
// has no VFS registered at all.
std::unique_ptr<Vfs> CreateDefaultVfs();

// Opens `path` read-write on the default VFS, creating the file when it does
// not exist (mode 0600, Sqlite::PrepareDatabaseFile; on a host's own default
// VFS, SQLite's open creates it), with extended result codes on. Throws
// 0x1B90010 for a file or folder that is not this process's to use (the
// folders unchecked with `trust.folder`), and 0x1B90002 naming the path,
// with the library error of the open as its reason. BeginTransaction and
// Commit throw 0x1B90011 once the file was removed or replaced under the
// connection.
//
// Freed pages are zeroed (secure_delete on, whatever SQLite's build chose)
// unless `freedPages` is Fast: SQLite then zeroes only what a delete writes
// anyway, and the overflow pages of a deleted row keep their bytes until
// they are reused or the file is vacuumed.
//
// A file that holds no page yet (one this open made, or found empty) is put
// in WAL, before anything is written to it, when `newFile` is Wal; a file
// that holds a database keeps its journal mode whatever `newFile` says.
// Where SQLite cannot give WAL (a VFS without shared memory), it answers
// another mode, and the file stays in the rollback journal.
enum class FreedPages { Zeroed, Fast };
enum class NewFileJournal { Rollback, Wal };
std::unique_ptr<Connection> OpenConnection(const std::u16string& path, FileTrust trust = {},
                                           FreedPages freedPages = FreedPages::Zeroed,
                                           NewFileJournal newFile = NewFileJournal::Rollback);

}  // namespace Sqlite
