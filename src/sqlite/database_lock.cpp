#include "sqlite/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/safe_close.h"
#include "sqlite/connection.h"
#include "sqlite/database_file.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

constexpr const char* kLockSuffix = "-pendra-lock";

// The database files of the locks this process holds, by device and inode.
struct HeldFiles {
    Common::Mutex mutex;
    std::set<std::pair<dev_t, ino_t>> files GUARDED_BY(mutex);
};

HeldFiles& Held() {
    static HeldFiles held;
    return held;
}

[[noreturn]] void ThrowInUse(const std::u16string& path, const Common::ErrorSite& site, const char* by = "") {
    const std::string message =
        "The database '" + Strings::ConvertToUtf8(path) + "' is in use by another manager" + by + ".";
    Common::ThrowError(kDatabaseInUseError, message.c_str(), site);
}

// Earlier builds held their path with an flock on the database file
// itself. The kernel's table of locks tells one without a descriptor of the
// file: a line of /proc/locks reads "1: FLOCK  ADVISORY  WRITE 1234
// fe:00:5310329 0 EOF" (a waiting lock has "->" after its number). Without
// that table nothing can be told and nothing is refused.
bool FlockedByAnyone(const FileIdentity& file) {
    FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return false;
    bool found = false;
    // The kernel writes a line per lock; a bound keeps a huge table from
    // holding the open up.
    char line[256];
    for (int lines = 0; !found && lines < 1000000 && std::fgets(line, sizeof line, table) != nullptr; ++lines) {
        // A line cut by the buffer is read on as the next, which matches no
        // lock's shape.
        char kind[16] = {};
        unsigned deviceMajor = 0, deviceMinor = 0;
        uintmax_t inode = 0;
        if (std::sscanf(line, "%*d: %15s %*s %*s %*d %x:%x:%" SCNuMAX, kind, &deviceMajor, &deviceMinor, &inode) != 4) {
            continue;
        }
        found = std::strcmp(kind, "FLOCK") == 0 && deviceMajor == major(file.device) &&
                deviceMinor == minor(file.device) && inode == file.inode;
    }
    Common::SafeFclose(table);
    return found;
}

Common::Error LockFailure(const std::u16string& path, int error, const Common::ErrorSite& site) {
    const std::string message =
        "Failed to lock database '" + Strings::ConvertToUtf8(path) + "': " + std::strerror(error) + ".";
    return Common::Error(kDatabaseLockError, message.c_str(), site);
}

// A lock file with another name (a hard link) is another file's: its
// descriptor must never be opened and closed here. Beside a database shared
// with its group, the lock file may be any of that group's.
void CheckLockFile(const struct stat& status, const struct stat* database, const std::u16string& shownName) {
    if (database != nullptr) {
        CheckCompanionFile(status, *database, shownName);
    } else {
        CheckPrivateFile(status, shownName);
    }
}

// Owns a descriptor of the lock file until it is handed over.
struct Descriptor {
    int value = -1;
    ~Descriptor() {
        if (value >= 0) Common::SafeClose(value);
    }
    int Release() { return std::exchange(value, -1); }
};

}  // namespace

DatabaseLock::DatabaseLock(const std::u16string& path, FileTrust trust) {
    const std::string name = DatabaseFileName(path);
    if (name.empty()) return;
    const std::string resolved = ResolveFileName(name);
    const std::string lockName = resolved + kLockSuffix;
    const std::u16string shownLock = Strings::ToUtf16(lockName);

    // The folder is checked before anything is made in it.
    struct stat databaseStatus {};
    const struct stat* database =
        lstat(resolved.c_str(), &databaseStatus) == 0 && S_ISREG(databaseStatus.st_mode) ? &databaseStatus : nullptr;
    if (!trust.folder) CheckFolders(resolved, database, path);
    const bool shared = database != nullptr && SharedWithGroup(*database);

    struct stat status {};
    if (lstat(lockName.c_str(), &status) == 0) CheckLockFile(status, database, shownLock);
    // Nothing is made beside a file that is refused anyway.
    if (database != nullptr) CheckPrivateFile(*database, path);
    Descriptor lockFile;
    // Read-only and non-blocking: a FIFO put in its place opens at once and
    // is refused below. Beside a shared database the group locks it too.
    const mode_t lockMode =
        shared ? (databaseStatus.st_mode & (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP)) : S_IRUSR | S_IWUSR;
    lockFile.value =
        open(lockName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, lockMode);
    if (lockFile.value < 0) {
        const int error = errno;
        if (error == ELOOP && lstat(lockName.c_str(), &status) == 0) CheckLockFile(status, database, shownLock);
        // Mostly the database's directory is missing or closed to this user:
        // SQLite's open fails too, and its error tells the host more. A
        // connection opened by SQLite closes without harm to other locks.
        OpenConnection(path, trust);
        throw LockFailure(path, error, PN_SITE);
    }
    if (fstat(lockFile.value, &status) != 0) throw LockFailure(path, errno, PN_SITE);
    CheckLockFile(status, database, shownLock);
    if (shared && status.st_uid == geteuid() && status.st_gid != databaseStatus.st_gid) {
        // Made here, in this process's group: it takes the database's, so
        // that the next manager of that group can open it. A failure leaves
        // it to this user only.
        if (fchown(lockFile.value, static_cast<uid_t>(-1), databaseStatus.st_gid) == 0) {
            (void)fchmod(lockFile.value, lockMode);
        }
    }
    if (flock(lockFile.value, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) ThrowInUse(path, PN_SITE);
        throw LockFailure(path, errno, PN_SITE);
    }

    if (const std::optional<FileIdentity> file = PrepareDatabaseFile(resolved, path, trust)) {
        if (FlockedByAnyone(*file)) ThrowInUse(path, PN_SITE, " of an earlier build (an flock holds the file itself)");
        HeldFiles& held = Held();
        Common::MutexLock guard(&held.mutex);
        if (!held.files.insert({file->device, file->inode}).second) ThrowInUse(path, PN_SITE);
        fileHeld = true;
        device = file->device;
        inode = file->inode;
    }
    descriptor = lockFile.Release();
}

DatabaseLock::~DatabaseLock() {
    if (descriptor < 0) return;
    if (fileHeld) {
        HeldFiles& held = Held();
        Common::MutexLock guard(&held.mutex);
        held.files.erase({device, inode});
    }
    Common::SafeClose(descriptor);  // drops the flock
}

}  // namespace Sqlite
