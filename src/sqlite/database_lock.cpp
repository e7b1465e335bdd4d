#include "sqlite/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void ThrowInUse(const std::u16string& path, const Common::ErrorSite& site) {
    const std::string message = "The database '" + Strings::ConvertToUtf8(path) + "' is in use by another manager.";
    Common::ThrowError(kDatabaseInUseError, message.c_str(), site);
}

Common::Error LockFailure(const std::u16string& path, int error, const Common::ErrorSite& site) {
    const std::string message =
        "Failed to lock database '" + Strings::ConvertToUtf8(path) + "': " + std::strerror(error) + ".";
    return Common::Error(kDatabaseLockError, message.c_str(), site);
}

// A lock file with another name (a hard link) is another file's: its
// descriptor must never be opened and closed here.
void CheckLockFile(const struct stat& status, const std::u16string& shownName) {
    CheckPrivateFile(status, shownName);
    if (status.st_nlink != 1) {
        const std::string message =
            "The file '" + Strings::ConvertToUtf8(shownName) + "' is not used: it has more than one name.";
        Common::ThrowError(kFileRefusedError, message.c_str(), PN_SITE);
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

DatabaseLock::DatabaseLock(const std::u16string& path) {
    const std::string name = DatabaseFileName(path);
    if (name.empty()) return;
    const std::string resolved = ResolveFileName(name);
    const std::string lockName = resolved + kLockSuffix;
    const std::u16string shownLock = Strings::ToUtf16(lockName);

    struct stat status {};
    if (lstat(lockName.c_str(), &status) == 0) CheckLockFile(status, shownLock);
    Descriptor lockFile;
    // Read-only and non-blocking: a FIFO put in its place opens at once and
    // is refused below.
    lockFile.value =
        open(lockName.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (lockFile.value < 0) {
        const int error = errno;
        if (error == ELOOP && lstat(lockName.c_str(), &status) == 0) CheckLockFile(status, shownLock);
        // Mostly the database's directory is missing or closed to this user:
        // SQLite's open fails too, and its error tells the host more. A
        // connection opened by SQLite closes without harm to other locks.
        OpenConnection(path);
        throw LockFailure(path, error, PN_SITE);
    }
    if (fstat(lockFile.value, &status) != 0) throw LockFailure(path, errno, PN_SITE);
    CheckLockFile(status, shownLock);
    if (flock(lockFile.value, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) ThrowInUse(path, PN_SITE);
        throw LockFailure(path, errno, PN_SITE);
    }

    if (const std::optional<FileIdentity> file = PrepareDatabaseFile(resolved, path)) {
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
