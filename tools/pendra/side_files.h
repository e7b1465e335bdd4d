// The files the tool keeps beside the database: "FILE.lock", the journal of
// adds "FILE.adds" with SQLite's companions of it, and the run's socket
// "FILE.sock" (made 0600 by CommandListener, its peers' user checked). They
// hold who adds what and when, so they are as private as the database: made
// 0600 whatever the umask, and used only when the library's rules for the
// database's companion files hold (src/sqlite/file_rules.h: a regular file
// with one name, of this user or root, that others may not write), in
// folders the library would accept for the database (unless the folder is
// trusted, --trust-folder).
//
//   FileDescriptor lock = OpenSideFile(files, files.lock, &error);
//   if (!lock.valid()) ...refuse, printing error;
//
// The rules come from the library's sources, compiled into the tool: the
// library exports its C interface only, and copies of its checks here would
// drift from its own.
#pragma once

#include <string>

#include "ownership.h"

namespace PendraTool {

// False, with *error naming the database and the folder, when a folder of
// the database may not hold the tool's files; true for a trusted folder.
bool CheckSideFolder(const DatabaseFiles& files, std::string* error);

// Opens `path` beside the database for reading and writing, never through
// a symbolic link, creating it 0600 when it is missing; an invalid
// descriptor with *error naming `path` when it cannot be opened or is not
// fit to be used.
FileDescriptor OpenSideFile(const DatabaseFiles& files, const std::string& path, std::string* error);

// For a side file that SQLite opens: creates `path` empty and 0600 when it
// is missing, and checks it and the journal, WAL and shared-memory files
// found beside it; false with *error naming the file refused.
bool PrepareSideDatabase(const DatabaseFiles& files, const std::string& path, std::string* error);

}  // namespace PendraTool
