// The database file as the file system knows it: its name, and whether it is
// fit to hold this process's requests (bodies, Authorization headers).
//
//   const std::string name = Sqlite::DatabaseFileName(path);
//   auto checked = Sqlite::PrepareDatabaseFile(name, path, trust);  // before SQLite opens `name`
//   ...sqlite3_open_v2(name, ...)...
//   if (checked) Sqlite::CheckOpenedFile(handle, name, *checked, path);
//
// A new file is created empty with mode 0600 whatever the umask; SQLite
// gives its journal, WAL and shared-memory files the mode of the database
// file. An existing file is used only when it is a regular file with one
// name that belongs to this process's user or to root, or is shared with a
// group of this process (its group may read and write it), and that other
// users may not write; and only when SQLite opened the very file that was
// checked, not one a program moved onto its name meanwhile.
//
// The folders count as much as the file: whoever may create files in the
// database's folder may plant its journal or WAL before SQLite makes them,
// and whoever may rename entries of a folder above it may swap the whole
// path. So, as ssh's StrictModes, the database's folder must belong to this
// process's user or to root and be writable by no one else, each folder
// above it likewise or sticky; a folder writable by its group passes when
// that group is the database's and the database is shared with it. A
// caller may trust the folder instead (FileTrust::folder). The journal, WAL,
// shared-memory and lock files found beside the database are checked as the
// database is, except that, beside a shared database, they may belong to
// any user of its group.
//
// Nothing here opens the database file itself: closing a descriptor of it
// would drop the record locks that SQLite connections of this process hold
// on it. Every look goes through lstat of the path's components, and the
// identity SQLite opened is compared with the one checked.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sqlite/file_rules.h"

struct sqlite3;

namespace Sqlite {

constexpr uint32_t kFileRefusedError = 0x1B90010;
constexpr uint32_t kFileMovedError = 0x1B90011;
constexpr uint32_t kFileCreateError = 0x1B90012;

// The name SQLite is to open for `path`: empty for a database that has no
// file (":memory:", ""); a relative path SQLite would read as a URI
// ("file:...") is made a plain one ("./file:...").
std::string DatabaseFileName(const std::u16string& path);

struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// What a caller trusts beyond the checks above.
struct FileTrust {
    bool folder = false;  // the folders of the path are not checked
};

// True when the VFS SQLite uses when none is named is one of SQLite's own
// "unix" VFSes, which keep the database at its name in this file system.
// The library then makes a new file itself (private); on a host's own VFS,
// which may keep the data elsewhere, SQLite's open creates it.
bool DefaultVfsIsSqlites();

// Checks the folders of `name` (unless trusted), creates `name` when it does
// not exist and SQLite's own VFS is the default, and checks the file and the
// companion files found beside it; `shownPath` names it in errors. Returns
// the checked file's identity; none when there is no file to check (no name,
// a directory, a directory that takes no new file, a file a host's VFS has
// yet to make): the open then fails and SQLite tells why, or the VFS makes
// the file. Throws 0x1B90010 for a file or folder that is not used (the
// reason in the message), and 0x1B90002 with a 0x1B90012 reason when the
// file cannot be created.
std::optional<FileIdentity> PrepareDatabaseFile(const std::string& name, const std::u16string& shownPath,
                                                FileTrust trust);

// Throws 0x1B90010 naming `shownPath` and the folder unless every folder of
// `resolved` (an absolute name, links resolved) passes the rule above.
// `database` is the database file's status when it exists, for a folder
// shared with its group.
void CheckFolders(const std::string& resolved, const struct stat* database, const std::u16string& shownPath);

// After SQLite opened `name`: throws 0x1B90010 unless the file it opened is
// the `checked` one, so that no file put in its place between the check and
// the open is used. The caller closes `handle` then.
void CheckOpenedFile(sqlite3* handle, const std::string& name, const FileIdentity& checked,
                     const std::u16string& shownPath);

// Throws 0x1B90010 naming `shownName` unless `status` is of a regular file
// with one name, of this process's user or of root or shared with a group
// of this process, that other users may not write.
void CheckPrivateFile(const struct stat& status, const std::u16string& shownName);

// As CheckPrivateFile for a file kept beside the database whose status is
// `database`: beside a database shared with its group, the file may belong
// to anyone of that group.
void CheckCompanionFile(const struct stat& status, const struct stat& database, const std::u16string& shownName);

}  // namespace Sqlite
