// The database file as the file system knows it: its name, and whether it is
// fit to hold this process's requests (bodies, Authorization headers).
//
//   const std::string name = Sqlite::DatabaseFileName(path);
//   auto checked = Sqlite::PrepareDatabaseFile(name, path);  // before SQLite opens `name`
//   ...sqlite3_open_v2(name, ...)...
//   if (checked) Sqlite::CheckOpenedFile(handle, name, *checked, path);
//
// A new file is created empty with mode 0600 whatever the umask; SQLite
// gives its journal, WAL and shared-memory files the mode of the database
// file. An existing file is used only when it is a regular file that belongs
// to this process's user or to root and that other users may not write (a
// file shared with a group on purpose is used), and only when SQLite opened
// the very file that was checked, not one a program moved onto its name
// meanwhile (a program that may rename files in the directory can still
// swap it twice around both looks). Nothing here opens the
// database file itself: closing a descriptor of it would drop the record
// locks that SQLite connections of this process hold on it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace Sqlite {

constexpr uint32_t kFileRefusedError = 0x1B90010;
constexpr uint32_t kFileMovedError = 0x1B90011;
constexpr uint32_t kFileCreateError = 0x1B90012;

// The name SQLite is to open for `path`: empty for a database that has no
// file (":memory:", ""); a relative path SQLite would read as a URI
// ("file:...") is made a plain one ("./file:...").
std::string DatabaseFileName(const std::u16string& path);

// `name` made absolute with every symbolic link resolved, as SQLite resolves
// it; a missing file gets its directory resolved and keeps its own name.
std::string ResolveFileName(const std::string& name);

struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// Creates `name` when it does not exist and checks it; `shownPath` names it
// in errors. Returns the checked file's identity; none when there is no file
// to check (no name, a directory, a directory that takes no new file): the
// open then fails and SQLite tells why. Throws 0x1B90010 for a file that is
// not used (the reason in the message), and 0x1B90002 with a 0x1B90012
// reason when the file cannot be created.
std::optional<FileIdentity> PrepareDatabaseFile(const std::string& name, const std::u16string& shownPath);

// After SQLite opened `name`: throws 0x1B90010 unless the file it opened is
// the `checked` one, so that no file put in its place between the check and
// the open is used. The caller closes `handle` then.
void CheckOpenedFile(sqlite3* handle, const std::string& name, const FileIdentity& checked,
                     const std::u16string& shownPath);

// Throws 0x1B90010 naming `shownName` unless `status` is of a regular file
// of this process's user or of root that other users may not write.
void CheckPrivateFile(const struct stat& status, const std::u16string& shownName);

}  // namespace Sqlite
