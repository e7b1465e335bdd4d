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
// not at all: it is made beside its final name and linked there, and link()
// never replaces a file, so two processes creating it at once both find one
// good file. Where it cannot be made so (a folder that refuses files, a file
// system without hard links or shared memory), nothing is left behind: the
// library then creates the file as usual, in the rollback journal, or says
// in its own words why it cannot.
void CreateDatabaseInWal(const std::string& path);

}  // namespace PendraTool
