#include "sqlite/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/catalog.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/safe_close.h"
#include "sqlite/connection.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

// "The database '{0}' is in use by another manager."
constexpr uint32_t kMsgDatabaseInUse = 174;
// "Failed to lock database '{0}': {1}."
constexpr uint32_t kMsgDatabaseLock = 175;

// The files locked by this process, by device and inode.
struct HeldFiles {
    Common::Mutex mutex;
    std::set<std::pair<dev_t, ino_t>> files GUARDED_BY(mutex);
};

HeldFiles& Held() {
    static HeldFiles held;
    return held;
}

[[noreturn]] void ThrowInUse(const std::u16string& path, const Common::ErrorSite& site) {
    const std::u16string message = Strings::FormatPositional(Common::GetCatalogText(kMsgDatabaseInUse), {path});
    Common::ThrowError(kDatabaseInUseError, message.c_str(), site);
}

[[noreturn]] void ThrowLockFailure(const std::u16string& path, int error, const Common::ErrorSite& site) {
    const std::u16string message = Strings::FormatPositional(Common::GetCatalogText(kMsgDatabaseLock),
                                                             {path, Strings::ToUtf16(std::strerror(error))});
    Common::ThrowError(kDatabaseLockError, message.c_str(), site);
}

}  // namespace

DatabaseLock::DatabaseLock(Connection& connection, const std::u16string& shownPath) {
    const std::string name = connection.GetFileName();
    if (name.empty()) return;
    HeldFiles& held = Held();
    Common::MutexLock guard(&held.mutex);
    struct stat status {};
    if (stat(name.c_str(), &status) != 0) ThrowLockFailure(shownPath, errno, PN_SITE);
    if (held.files.count({status.st_dev, status.st_ino}) != 0) ThrowInUse(shownPath, PN_SITE);
    const int opened = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) ThrowLockFailure(shownPath, errno, PN_SITE);
    if (fstat(opened, &status) != 0) {
        const int error = errno;
        Common::SafeClose(opened);
        ThrowLockFailure(shownPath, error, PN_SITE);
    }
    // The name was moved onto a held file since the check: closing this
    // descriptor would drop the holder's record locks, so it stays open.
    if (held.files.count({status.st_dev, status.st_ino}) != 0) ThrowInUse(shownPath, PN_SITE);
    if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        Common::SafeClose(opened);
        if (error == EWOULDBLOCK) ThrowInUse(shownPath, PN_SITE);
        ThrowLockFailure(shownPath, error, PN_SITE);
    }
    held.files.insert({status.st_dev, status.st_ino});
    descriptor = opened;
    device = status.st_dev;
    inode = status.st_ino;
}

DatabaseLock::~DatabaseLock() {
    if (descriptor < 0) return;
    HeldFiles& held = Held();
    Common::MutexLock guard(&held.mutex);
    Common::SafeClose(descriptor);  // drops the flock
    held.files.erase({device, inode});
}

}  // namespace Sqlite
