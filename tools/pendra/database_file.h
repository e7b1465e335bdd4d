// The tool's own database is in WAL: each commit then costs one sync where
// the rollback journal costs five, with the same durability. The library
// keeps the journal mode of the file it opens, so the tool creates the file
// in WAL before its first manager opens it; a file that exists already keeps
// whatever mode its owner gave it.
#pragma once

#include <string>

namespace PendraTool {

// Creates `path` as an empty database in WAL, readable and writable by its
// owner only, unless a file of that name exists. The file appears whole or
// not at all: it is made beside its final name and linked there, so two
// processes creating it at once both find one good file. False with `error`
// set when it cannot be made.
bool CreateDatabaseInWal(const std::string& path, std::string* error);

}  // namespace PendraTool
