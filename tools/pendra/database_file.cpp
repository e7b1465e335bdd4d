#include "database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace PendraTool {
namespace {

// Puts the empty file at `temporary` in WAL. SQLite writes the database's
// first page, which records the mode, and removes the WAL when it closes.
bool PutInWal(const std::string& temporary) {
    sqlite3* db = nullptr;
    bool wal = false;
    if (sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            wal = std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal") == 0;
        }
        sqlite3_finalize(statement);
    }
    return sqlite3_close(db) == SQLITE_OK && wal;
}

}  // namespace

void CreateDatabaseInWal(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return;
    std::string made = path + ".new-XXXXXX";
    const int fd = mkostemp(made.data(), O_CLOEXEC);
    if (fd < 0) return;
    // mkostemp's 0600 is narrowed by the umask; SQLite gives the WAL and
    // shared-memory files the database's mode.
    const bool madePrivate = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    close(fd);  // before SQLite opens it: no lock of this process is on it
    const bool linked = madePrivate && PutInWal(made) && link(made.c_str(), path.c_str()) == 0;
    unlink(made.c_str());
    if (!linked) return;
    // The new name survives a power loss once its folder is synced.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

}  // namespace PendraTool
