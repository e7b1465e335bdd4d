#include "side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sqlite/file_rules.h"

namespace PendraTool {
namespace {

constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;

std::string Refused(const std::string& path, const std::string& fault) { return path + " is not used: " + fault; }

// The database's status when it is a regular file, for the group that
// shares it.
bool DatabaseStatus(const DatabaseFiles& files, struct stat* status) {
    return lstat(files.database.c_str(), status) == 0 && S_ISREG(status->st_mode);
}

std::string SideFileFault(const DatabaseFiles& files, const struct stat& status) {
    struct stat database {};
    return DatabaseStatus(files, &database) ? Sqlite::CompanionFileFault(status, database)
                                            : Sqlite::PrivateFileFault(status);
}

// Creates `path` with mode 0600 whatever the umask; an invalid descriptor
// with errno EEXIST when something has that name already.
FileDescriptor CreatePrivate(const std::string& path, std::string* error) {
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivate));
    if (!fd.valid()) {
        if (errno != EEXIST) *error = "cannot create " + path + ": " + std::strerror(errno);
        return fd;
    }
    if (fchmod(fd.get(), kPrivate) != 0) {
        *error = "cannot make " + path + " private: " + std::strerror(errno);
        unlink(path.c_str());
        return FileDescriptor();
    }
    return fd;
}

}  // namespace

bool CheckSideFolder(const DatabaseFiles& files, std::string* error) {
    if (files.trustFolder) return true;
    struct stat database {};
    const bool found = DatabaseStatus(files, &database);
    const std::string fault = Sqlite::FolderFault(Sqlite::ResolveFileName(files.database), found ? &database : nullptr);
    if (fault.empty()) return true;
    *error = "the files beside " + files.database + " are not used: " + fault;
    return false;
}

FileDescriptor OpenSideFile(const DatabaseFiles& files, const std::string& path, std::string* error) {
    if (!CheckSideFolder(files, error)) return FileDescriptor();
    // Each turn loses a race with a program that removes the file between
    // the two opens; a few turns settle it.
    for (int turn = 0; turn < 4; ++turn) {
        FileDescriptor fd = CreatePrivate(path, error);
        if (!error->empty()) return fd;
        // Not blocking: a planted FIFO is refused, not waited on.
        if (!fd.valid()) fd.Reset(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid() && errno == ENOENT) continue;
        if (!fd.valid()) {
            const int opening = errno;
            // Another user's file, say, is refused as such rather than as
            // one that cannot be opened.
            struct stat status {};
            const std::string fault = opening == ELOOP                    ? "it is a symbolic link"
                                      : lstat(path.c_str(), &status) == 0 ? SideFileFault(files, status)
                                                                          : "";
            *error = !fault.empty() ? Refused(path, fault) : "cannot open " + path + ": " + std::strerror(opening);
            return fd;
        }
        struct stat status {};
        if (fstat(fd.get(), &status) != 0) {
            *error = "cannot look at " + path + ": " + std::strerror(errno);
            return FileDescriptor();
        }
        if (const std::string fault = SideFileFault(files, status); !fault.empty()) {
            *error = Refused(path, fault);
            return FileDescriptor();
        }
        return fd;
    }
    *error = "cannot open " + path + ": it keeps disappearing";
    return FileDescriptor();
}

bool PrepareSideDatabase(const DatabaseFiles& files, const std::string& path, std::string* error) {
    if (!CheckSideFolder(files, error)) return false;
    // Closed before SQLite opens it: no connection of this process holds a
    // record lock on a file made just now.
    CreatePrivate(path, error);
    if (!error->empty()) return false;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string name = path + suffix;
        struct stat status {};
        if (lstat(name.c_str(), &status) != 0) continue;
        if (const std::string fault = SideFileFault(files, status); !fault.empty()) {
            *error = Refused(name, fault);
            return false;
        }
    }
    return true;
}

}  // namespace PendraTool
