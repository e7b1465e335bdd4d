// The database file as the file system knows it: its name, and whether it is
// fit to hold this process's requests (bodies, Authorization headers).
//
//   const std::string name = Sqlite::DatabaseFileName(path);
//   Sqlite::PrepareDatabaseFile(name, path);  // before SQLite opens `name`
//
// A new file is created empty with mode 0600 whatever the umask; SQLite
// gives its journal, WAL and shared-memory files the mode of the database
// file. An existing file is used only when it is a regular file that belongs
// to this process's user or to root and that other users may not write (a
// file shared with a group on purpose is used). Nothing here opens the
// database file itself: closing a descriptor of it would drop the record
// locks that SQLite connections of this process hold on it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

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

// Creates `name` when it does not exist and checks it when it does; `shownPath`
// names it in errors. Throws 0x1B90010 for a file that is not used (the
// reason in the message), and 0x1B90002 with a 0x1B90012 reason when the
// file cannot be created. Other failures (a missing directory) are left to
// SQLite's open, which reports them.
void PrepareDatabaseFile(const std::string& name, const std::u16string& shownPath);

// Throws 0x1B90010 naming `shownName` unless `status` is of a regular file
// of this process's user or of root that other users may not write.
void CheckPrivateFile(const struct stat& status, const std::u16string& shownName);

}  // namespace Sqlite
