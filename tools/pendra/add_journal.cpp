/*
 * Keeps the names of stored adds, each with the second it was written, in a small SQLite database
 * held by one connection from Open to Close. Open prunes old names, then replaces the owner mark,
 * and copies names out of the request rows if the earlier mark was not closed. Open, Lookup,
 * Record and Close take the mutex and the private helpers run with it held, so a helper must not
 * call them. The flag complete links them: a failed copy or Record clears it, after which a
 * missing name reads as kUnknown and Close leaves the mark open.
 */
#include "add_journal.h"

#include <sqlite3.h>

#include <chrono>
#include <vector>

#include "side_files.h"

namespace PendraTool {

namespace {

constexpr int64_t kKeptSeconds = 24 * 3600;
constexpr int kBusyMs = 2000;  // another program reading the file: wait for it, within a bound
constexpr unsigned kPruneEvery = 4096;  // records between prunings, for an owner that lives long

int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A prepared statement, finalized on destruction.
class Statement {
public:
    // A failed prepare leaves ok false, and Bind and Step then report failure, so callers chain
    // them without checking the constructor.
    Statement(sqlite3* db, const char* sql) { ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive the call.
        // Parameters count from 1, result columns from 0.
        return ok && sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, int64_t number) { return ok && sqlite3_bind_int64(statement, index, number) == SQLITE_OK; }
    // SQLITE_ROW, SQLITE_DONE, or an error (also when preparing failed).
    int Step() { return ok ? sqlite3_step(statement) : SQLITE_ERROR; }
    std::string Text(int column) const {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        // A NULL column, such as the result for a JSON text without the key, reads as empty.
        return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : "";
    }
    int64_t Number(int column) const { return sqlite3_column_int64(statement, column); }

private:
    sqlite3_stmt* statement = nullptr;
    bool ok = false;
};

// A connection, closed on destruction.
struct Connection {
    ~Connection() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

}  // namespace

AddJournal::~AddJournal() {
    std::lock_guard<std::mutex> guard(mutex);
    sqlite3_close(db);
}

bool AddJournal::Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool AddJournal::SetClosed(bool closed) {
    // The fixed rowid keeps the table at one row, which each call replaces.
    Statement set(db, "INSERT OR REPLACE INTO owner (rowid, open) VALUES (1, ?)");
    return set.Bind(1, int64_t{closed ? 0 : 1}) && set.Step() == SQLITE_DONE;
}

bool AddJournal::Open(std::string* error) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!PrepareSideDatabase(files, path, error)) return false;
    // Only the owner of the file opens it: an exclusive lock for the whole
    // connection lets WAL work without a shared-memory file.
    const bool opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                        nullptr) == SQLITE_OK &&
                        sqlite3_busy_timeout(db, kBusyMs) == SQLITE_OK && Exec("PRAGMA locking_mode = EXCLUSIVE") &&
                        Exec("PRAGMA journal_mode = WAL") && Exec("PRAGMA synchronous = FULL") &&
                        Exec("CREATE TABLE IF NOT EXISTS adds (name TEXT PRIMARY KEY, at INTEGER) WITHOUT ROWID") &&
                        Exec("CREATE TABLE IF NOT EXISTS owner (open INTEGER)");
    bool wasClosed = false;
    // Read before SetClosed(false) overwrites the mark. A new journal has no row, so it counts as
    // not closed.
    if (opened) {
        Statement read(db, "SELECT open FROM owner WHERE rowid = 1");
        wasClosed = read.Step() == SQLITE_ROW && read.Number(0) == 0;
    }
    if (!opened || !Prune() || !SetClosed(false)) {
        *error = "cannot open " + path + ", which records the stored adds: " +
                 (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        // Closed after the message is built, because sqlite3_errmsg reads from the connection.
        sqlite3_close(db);
        db = nullptr;
        return false;
    }
    // A failed copy does not fail Open; it leaves lookups of missing names at kUnknown.
    complete = wasClosed || ReadStoredNames();
    return true;
}

bool AddJournal::ReadStoredNames() {
    // Declared before the statements, so that they are finalized first; sqlite3_close refuses a
    // connection that still has statements.
    Connection store;
    const int rc = sqlite3_open_v2(files.database.c_str(), &store.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_CANTOPEN) return true;  // no database yet: nothing stored
    if (rc != SQLITE_OK || sqlite3_busy_timeout(store.db, kBusyMs) != SQLITE_OK) return false;
    sqlite3_exec(store.db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    Statement tables(store.db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'requests'");
    if (tables.Step() != SQLITE_ROW) return false;
    if (tables.Number(0) == 0) return true;
    // json_valid keeps malformed text away from json_extract, where it would raise an error and
    // end the read.
    Statement names(store.db,
                    "SELECT json_extract(headers, '$.\"Pendra-Add\"') FROM requests "
                    "WHERE instr(headers, 'Pendra-Add') > 0 AND json_valid(headers)");
    // Names are gathered before the first insert, so a read that fails partway adds nothing.
    std::vector<std::string> found;
    int step = SQLITE_ROW;
    while ((step = names.Step()) == SQLITE_ROW) {
        if (const std::string name = names.Text(0); !name.empty()) found.push_back(name);
    }
    if (step != SQLITE_DONE || !Exec("BEGIN")) return false;
    const int64_t now = WallSeconds();
    for (const std::string& name : found) {
        // REPLACE restarts a known name's day, while Record's IGNORE keeps its first time.
        Statement insert(db, "INSERT OR REPLACE INTO adds (name, at) VALUES (?, ?)");
        if (!insert.Bind(1, name) || !insert.Bind(2, now) || insert.Step() != SQLITE_DONE) {
            Exec("ROLLBACK");
            return false;
        }
    }
    return Exec("COMMIT");
}

bool AddJournal::Prune() {
    Statement prune(db, "DELETE FROM adds WHERE at < ?");
    // With the clock at 200000 the cutoff is 113600: a name written at 113599 goes, one at 113600
    // stays.
    return prune.Bind(1, WallSeconds() - kKeptSeconds) && prune.Step() == SQLITE_DONE;
}

AddJournal::Known AddJournal::Lookup(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    Statement find(db, "SELECT 1 FROM adds WHERE name = ?");
    if (!find.Bind(1, name)) return Known::kUnknown;
    const int step = find.Step();
    if (step == SQLITE_ROW) return Known::kStored;
    return step == SQLITE_DONE && complete ? Known::kNotStored : Known::kUnknown;
}

bool AddJournal::Record(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    // A name already present is ignored and still steps to SQLITE_DONE, so recording it twice
    // returns true.
    Statement insert(db, "INSERT OR IGNORE INTO adds (name, at) VALUES (?, ?)");
    const bool recorded = insert.Bind(1, name) && insert.Bind(2, WallSeconds()) && insert.Step() == SQLITE_DONE;
    complete = complete && recorded;
    if (++records % kPruneEvery == 0) Prune();
    return recorded;
}

void AddJournal::Close() {
    std::lock_guard<std::mutex> guard(mutex);
    if (db == nullptr) return;
    if (complete) SetClosed(true);
    sqlite3_close(db);
    db = nullptr;
}

}  // namespace PendraTool
