#include "sqlite/database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/catalog.h"
#include "common/error.h"
#include "common/safe_close.h"
#include "sqlite/file_rules.h"
#include "sqlite/sqlite_error.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

std::string ErrorText(int error) { return std::strerror(error); }

[[noreturn]] void ThrowRefused(const std::u16string& shownName, const std::string& reason,
                               const Common::ErrorSite& site) {
    const std::string message = "The file '" + Strings::ConvertToUtf8(shownName) + "' is not used: " + reason + ".";
    Common::ThrowError(kFileRefusedError, message.c_str(), site);
}

[[noreturn]] void ThrowCreateFailure(const std::u16string& shownPath, int error, const Common::ErrorSite& site) {
    const std::u16string message =
        Strings::FormatPositional(Common::GetCatalogText(Common::kMsgOpenDatabase), {shownPath});
    Common::Error failure(kOpenDatabaseError, message.c_str(), site);
    const std::string reason =
        "Failed to create database '" + Strings::ConvertToUtf8(shownPath) + "': " + ErrorText(error) + ".";
    Common::SetReason(failure, Common::Error(kFileCreateError, reason.c_str(), site));
    throw failure;
}

// Throws 0x1B90010 naming `shownName` when `fault` says why it is not used.
void RefuseOn(const std::string& fault, const std::u16string& shownName, const Common::ErrorSite& site) {
    if (!fault.empty()) ThrowRefused(shownName, fault, site);
}

// The companion files SQLite keeps beside the database.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

void CheckCompanionFiles(const std::string& resolved, const struct stat& database) {
    for (const char* suffix : kCompanionSuffixes) {
        const std::string companion = resolved + suffix;
        struct stat status {};
        if (lstat(companion.c_str(), &status) != 0) continue;
        CheckCompanionFile(status, database, Strings::ToUtf16(companion));
    }
}

enum class Creation { Created, Exists, Impossible };

// Creates `name` empty with mode 0600. The file is made under a private name
// and closed before it gets `name`: no connection of this process can hold a
// record lock on it when its only descriptor closes. Impossible when the
// directory takes no new file (missing, closed to this user): SQLite's open
// then fails and tells why.
Creation CreatePrivateFile(const std::string& name, const std::u16string& shownPath) {
    std::string temporary = DirectoryOf(name) + "/.pendra-new-XXXXXX";
    const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) return Creation::Impossible;
    // mkostemp's 0600 is narrowed by the umask; set it whole.
    const int modeResult = fchmod(descriptor, S_IRUSR | S_IWUSR);
    const int modeError = errno;
    Common::SafeClose(descriptor);
    int error = 0;
    if (modeResult != 0) {
        error = modeError;
    } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // A file system without the no-replace rename: a link fails the same
        // way on an existing name.
        if (error == EINVAL || error == ENOSYS) error = link(temporary.c_str(), name.c_str()) == 0 ? 0 : errno;
    } else {
        return Creation::Created;
    }
    unlink(temporary.c_str());
    if (error == 0) return Creation::Created;
    if (error == EEXIST) return Creation::Exists;
    ThrowCreateFailure(shownPath, error, PN_SITE);
}

}  // namespace

std::string DatabaseFileName(const std::u16string& path) {
    if (path.empty() || path == u":memory:") return "";
    const std::string name = Strings::ConvertToUtf8(path);
    return name.rfind("file:", 0) == 0 ? "./" + name : name;
}

bool DefaultVfsIsSqlites() {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->zName == nullptr) return false;
    const std::string vfsName = vfs->zName;
    return vfsName == "unix" || vfsName.rfind("unix-", 0) == 0;
}

void CheckPrivateFile(const struct stat& status, const std::u16string& shownName) {
    RefuseOn(PrivateFileFault(status), shownName, PN_SITE);
}

void CheckCompanionFile(const struct stat& status, const struct stat& database, const std::u16string& shownName) {
    RefuseOn(CompanionFileFault(status, database), shownName, PN_SITE);
}

void CheckFolders(const std::string& resolved, const struct stat* database, const std::u16string& shownPath) {
    RefuseOn(FolderFault(resolved, database), shownPath, PN_SITE);
}

std::optional<FileIdentity> PrepareDatabaseFile(const std::string& name, const std::u16string& shownPath,
                                                FileTrust trust) {
    if (name.empty()) return std::nullopt;
    const std::string resolved = ResolveFileName(name);
    struct stat status {};
    if (!trust.folder) {
        const bool found = lstat(resolved.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        CheckFolders(resolved, found ? &status : nullptr, shownPath);
    }
    const bool creates = DefaultVfsIsSqlites();
    // Each turn loses a race with another program that makes or removes
    // the file; a few turns settle it.
    for (int turn = 0;; ++turn) {
        if (stat(name.c_str(), &status) == 0) break;
        if (errno != ENOENT) return std::nullopt;
        if (!creates) return std::nullopt;  // the host's VFS makes it, maybe elsewhere
        if (lstat(name.c_str(), &status) == 0) {
            // SQLite would create the missing target of the link, with its
            // own mode.
            if (S_ISLNK(status.st_mode)) ThrowRefused(shownPath, "it is a symbolic link to a missing file", PN_SITE);
        } else if (CreatePrivateFile(name, shownPath) == Creation::Impossible) {
            return std::nullopt;
        }
        if (turn == 3) ThrowCreateFailure(shownPath, EAGAIN, PN_SITE);
    }
    // SQLite cannot open a directory and says so.
    if (S_ISDIR(status.st_mode)) return std::nullopt;
    CheckPrivateFile(status, shownPath);
    CheckCompanionFiles(resolved, status);
    return FileIdentity{status.st_dev, status.st_ino};
}

void CheckOpenedFile(sqlite3* handle, const std::string& name, const FileIdentity& checked,
                     const std::u16string& shownPath) {
    // Not moved: the file SQLite opened is the one at `name` now (a VFS that
    // cannot tell leaves only the name to compare).
    int moved = 0;
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) moved = 0;
    struct stat status {};
    if (moved == 0 && stat(name.c_str(), &status) == 0 && status.st_dev == checked.device &&
        status.st_ino == checked.inode) {
        return;
    }
    ThrowRefused(shownPath, "it was replaced while it was being opened", PN_SITE);
}

}  // namespace Sqlite
