/*
 * Sets and reads a database file's journal mode through short-lived connections of its own, which
 * name the "unix" VFS and so bypass a test's default one.
 */
#include "support/journal_mode.h"

#include <sqlite3.h>

namespace TestSupport {
namespace {

// Returns the first column of the first row, or an empty string on failure.
std::string Exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            if (text != nullptr) answer = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

}  // namespace

std::string ModeName(const ::testing::TestParamInfo<JournalMode>& info) {
    return info.param == JournalMode::Wal ? "Wal" : "Rollback";
}

void CreateInMode(const std::string& path, JournalMode mode) {
    if (mode == JournalMode::Wal) {
        ASSERT_EQ(Exec(path, "PRAGMA journal_mode = WAL"), "wal") << path;
    }
}

std::string ReadJournalMode(const std::string& path) { return Exec(path, "PRAGMA journal_mode"); }

}  // namespace TestSupport
