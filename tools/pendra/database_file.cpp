#include "database_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace PendraTool {
namespace {

bool Fail(std::string* error, const std::string& what, const std::string& why) {
    *error = "cannot create " + what + ": " + why;
    return false;
}

// Puts the empty file at `temporary` in WAL. SQLite writes the database's
// first page, which records the mode, and removes the WAL when it closes.
bool PutInWal(const std::string& temporary, std::string* why) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (opened == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        std::string mode;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        if (mode != "wal") *why = mode.empty() ? sqlite3_errmsg(db) : "SQLite keeps it in " + mode;
        sqlite3_finalize(statement);
    } else {
        *why = sqlite3_errstr(opened);
    }
    if (sqlite3_close(db) != SQLITE_OK && why->empty()) *why = "the new database does not close";
    return why->empty();
}

}  // namespace

bool CreateDatabaseInWal(const std::string& path, std::string* error) {
    if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return true;  // the library opens it, or says why not
    std::vector<char> temporary(path.begin(), path.end());
    for (char c : std::string(".new-XXXXXX")) temporary.push_back(c);
    temporary.push_back('\0');
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Fail(error, path, std::strerror(errno));
    close(fd);  // before SQLite opens it: no lock of this process is on it
    const std::string made = temporary.data();
    std::string why;
    bool linked = false;
    if (PutInWal(made, &why)) {
        // link() never replaces: a file that another process created
        // meanwhile stays as it is.
        linked = link(made.c_str(), path.c_str()) == 0 || errno == EEXIST;
        if (!linked) why = std::strerror(errno);
    }
    unlink(made.c_str());
    if (!linked) return Fail(error, path, why);
    // The new name survives a power loss once its folder is synced.
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

}  // namespace PendraTool
