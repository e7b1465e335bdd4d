// Who may own a file kept beside a database, and the folders above it: the
// rules alone, on what lstat reported, with no error machinery, so that the
// library (database_file.h, which throws) and the pendra tool (which prints)
// apply the same rules to their files.
//
//   if (const std::string fault = Sqlite::PrivateFileFault(status); !fault.empty()) ...refuse, saying `fault`;
//
// Each function returns why the file or folder is not to be used, as a
// clause ("other users may write to it"), or an empty text when it may be.
#pragma once

#include <sys/stat.h>

#include <string>

namespace Sqlite {

// Unless `status` is of a regular file with one name, of this process's user
// or of root or shared with a group of this process, that other users may
// not write.
std::string PrivateFileFault(const struct stat& status);

// As PrivateFileFault for a file kept beside the database whose status is
// `database`: beside a database shared with its group, the file may belong
// to anyone of that group.
std::string CompanionFileFault(const struct stat& status, const struct stat& database);

// Unless every folder of `resolved` (an absolute name, links resolved)
// belongs to this process's user or to root and is writable by no one else,
// each folder above the file's own likewise or sticky; a folder writable by
// its group passes when that group is the database's and the database
// (`database`, when it exists) is shared with it. A name that is not
// absolute, or a folder that cannot be looked at, passes: the open fails
// then and says why.
std::string FolderFault(const std::string& resolved, const struct stat* database);

// True when `database` is shared with its group on purpose (g+rw).
bool SharedWithGroup(const struct stat& database);

// `name` made absolute with every symbolic link resolved, as SQLite resolves
// it; a missing file gets its directory resolved and keeps its own name.
std::string ResolveFileName(const std::string& name);

// The folder part of `name`: "." when it has none.
std::string DirectoryOf(const std::string& name);

}  // namespace Sqlite
