/*
 * Times bare SQLite on the store's table, and bare fdatasync, to give rates the store can be held
 * against. A floor makes its file, opens a Database on it, prepares texts, ids and rows, calls
 * WaitQuiet, and only then hands its operation to Measure, so that set-up stays out of the
 * figures. GroupCommitDeletes keeps its own clocks, since several threads delete through one
 * GroupDeleter there. The shape file's path, the random engine and the quiet tally outlive each
 * call; SetStoreShape has to run before the floors it is to affect.
 */
#include "raw_store.h"

#include <fcntl.h>
#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace Bench {
namespace {

using Clock = std::chrono::steady_clock;

// The store's table and statements, text for text.
const char16_t kCreateTable[] =
    u"CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,"
    u"body BLOB,allowedStatus TEXT,creationTime DATETIME,status INTEGER)";
const char16_t kInsert[] =
    u"INSERT OR REPLACE INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
    u"VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)";
const char16_t kMarkLoaded[] = u"UPDATE requests set status = 1 where id = ?";
// The store's insert as it is now: it gives each row its rowid, the largest plus one.
const char16_t kStoreInsert[] =
    u"INSERT OR REPLACE INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
    u"status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";
// SQLite makes the whole change before it hands out the first returned row, so one step is enough.
// That step gives SQLITE_ROW when the id was there and SQLITE_DONE when it was not; the callers
// accept both, so deleting an absent id is no error.
const char16_t kDeleteRequest[] = u"DELETE FROM requests WHERE id = ? RETURNING rowid, queue";
const char16_t kBegin[] = u"BEGIN";
const char16_t kCommit[] = u"COMMIT";
const char16_t kRollback[] = u"ROLLBACK";
const char16_t kSelectById[] = u"SELECT rowid, * FROM requests WHERE id = ?";
const char16_t kResetLoaded[] = u"UPDATE requests set status = 0 where status = 1";
const char kAllowedStatus[] = "200,201,204";

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Owns one connection. Statements prepared on it must be finalized before it is destroyed, since
// sqlite3_close refuses while one is left; that is why a KeptStatement is declared after its
// Database and a FloorFile before it.
class Database {
public:
    // Opens `path` as it is; a floor's connection also sets its journal and
    // its synchronous setting (WAL: FULL, one sync per commit).
    explicit Database(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            // SQLite usually gives a handle even when opening fails. The message is read from it
            // before it is closed, and it is closed here because the destructor does not run for a
            // constructor that throws.
            std::string message = "cannot open " + path + ": " + sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(message);
        }
        Run(kCreateTable);
    }
    // Once the delegated constructor has returned, the object counts as built, so a throw from a
    // setting below still closes the connection. `sync` is looked at only for a rollback journal.
    // That branch sets no journal mode: the file keeps the one it came with, and a file SQLite
    // creates has a rollback journal.
    Database(const std::string& path, Journal journal, Sync sync = Sync::Default, Erase erase = Erase::AsLibrary)
        : Database(path) {
        // Set in both cases, so that the default the SQLite library was built with does not decide
        // how much a delete writes.
        Exec(erase == Erase::Fast ? "PRAGMA secure_delete = FAST" : "PRAGMA secure_delete = ON");
        if (journal == Journal::Wal) {
            SetMode("wal");
            Exec("PRAGMA synchronous = FULL");
        } else if (sync == Sync::Extra) {
            Exec("PRAGMA synchronous = EXTRA");
        }
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The caller owns the result and finalizes it. On failure SQLite leaves the pointer null, so
    // there is nothing to release before the throw.
    sqlite3_stmt* Prepare(const char16_t* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare16_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Fail("prepare");
        return statement;
    }
    void Step(sqlite3_stmt* statement) {
        const int result = sqlite3_step(statement);
        if (result != SQLITE_DONE && result != SQLITE_ROW) {
            // Finalized before the throw, so callers need no clean-up of their own on this path.
            // The connection still holds the step's error for Fail to read.
            sqlite3_finalize(statement);
            Fail("step");
        }
    }
    void Run(const char16_t* sql) {
        sqlite3_stmt* statement = Prepare(sql);
        Step(statement);
        sqlite3_finalize(statement);
    }
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }
    // The text of the first column of the first row of `sql`.
    std::string Text(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) Fail(sql);
        std::string text;
        // No row and a NULL value both give an empty string.
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return text;
    }
    void SetMode(const std::string& mode) {
        const std::string now = Text(("PRAGMA journal_mode = " + mode).c_str());
        if (now != mode) throw std::runtime_error("journal_mode " + mode + " refused: " + now);
    }
    [[noreturn]] void Fail(const char* what) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }

private:
    sqlite3* db = nullptr;
};

// A statement compiled once and kept for the connection's life; each use
// ends as the store ends its uses: reset, its bindings cleared.
class KeptStatement {
public:
    KeptStatement(Database& db, const char16_t* sql) : db(db), statement(db.Prepare(sql)) {}
    ~KeptStatement() { sqlite3_finalize(statement); }
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;
    sqlite3_stmt* get() const { return statement; }
    void Run() {
        const int result = sqlite3_step(statement);
        // Reset and cleared before the result is looked at, so the statement can be used again
        // even after a failed step; GroupDeleter relies on this when a group fails and the next
        // one follows.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (result != SQLITE_DONE && result != SQLITE_ROW) db.Fail("step");
    }

private:
    Database& db;
    sqlite3_stmt* statement;
};

void BindText16(sqlite3_stmt* statement, int index, const std::u16string& text) {
    // The length is in bytes, two for each UTF-16 unit: a 36-character id gives 72.
    // SQLITE_TRANSIENT makes SQLite copy the text, so it need not outlive the call. An empty
    // string is bound as empty text, not NULL.
    sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
}

std::string GuidText(std::mt19937_64& random) {
    // Bits 12 to 15 of `high` become the first digit of the third group: 0xABCD there turns into
    // 4BCD. In `low` the top two bits become 10, so the fourth group starts with 8, 9, A or B. The
    // text is 36 characters and its end mark, within the 40 below.
    const uint64_t high = (random() & ~0xF000ull) | 0x4000ull;  // version 4
    const uint64_t low = (random() & ~(3ull << 62)) | (2ull << 62);  // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
    return text;
}

std::mt19937_64& Random() {
    // One engine for the whole program, with no lock: ids are drawn from one thread at a time.
    // GroupCommitDeletes draws all of its ids before it starts its workers.
    static std::mt19937_64 random(std::random_device{}());
    return random;
}

// Local date and time with milliseconds and the zone: "Z" for offset zero,
// else "+hh:mm" / "-hh:mm", as the store writes creation times.
std::string CreationTime(std::chrono::system_clock::time_point at) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string result(text, length);
    std::snprintf(text, sizeof text, ".%03d", static_cast<int>(milliseconds % 1000));
    result += text;
    // In minutes, rounded towards zero: 19800 seconds give 330 and "+05:30". The sign is printed
    // apart from the hours because -1800 seconds give -30, whose hour part is 0 and would lose it;
    // the result is "-00:30".
    const long offset = local.tm_gmtoff / 60;
    if (offset == 0) return result + "Z";
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return result + text;
}

std::string HeadersJson(const Payload& payload) {
    Json::Value value;
    // Json::Value keeps its members sorted by name, so the order of the headers in the payload
    // does not show in the text. FastWriter ends the text with a newline, which is stored with it.
    for (const auto& [name, text] : payload.headers) value[name] = text;
    Json::FastWriter writer;
    return writer.write(value);
}

struct RowTexts {
    std::u16string queue, url, headers, allowed, time;
};

RowTexts SubmissionTexts(const std::string& queue) {
    const Payload& payload = StandardPayload();
    return {Utf16(queue), Utf16(payload.url), Utf16(HeadersJson(payload)), Utf16(kAllowedStatus),
            Utf16(CreationTime(std::chrono::system_clock::now()))};
}

// Binds a row's columns from id to creationTime, as the store binds them,
// to the parameters from `first` on.
void BindRow(sqlite3_stmt* statement, int first, const RowTexts& texts, const std::u16string& id,
             const std::string& body) {
    // Fills eight parameters, `first` to `first` + 7. kInsert starts at 1; kStoreInsert starts at
    // 2, because its parameter 1 is the rowid, which the caller binds. The status is a literal in
    // both statements.
    BindText16(statement, first, id);
    BindText16(statement, first + 1, texts.queue);
    sqlite3_bind_int(statement, first + 2, 1);
    BindText16(statement, first + 3, texts.url);
    BindText16(statement, first + 4, texts.headers);
    sqlite3_bind_blob(statement, first + 5, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    BindText16(statement, first + 6, texts.allowed);
    BindText16(statement, first + 7, texts.time);
}

// One insert as the store first bound it, prepared for this call.
void Insert(Database& db, const RowTexts& texts, const std::u16string& id,
            const std::string& body = StandardPayload().body) {
    sqlite3_stmt* statement = db.Prepare(kInsert);
    BindRow(statement, 1, texts, id, body);
    db.Step(statement);
    sqlite3_finalize(statement);
}

void ById(Database& db, const char16_t* sql, const std::u16string& id) {
    sqlite3_stmt* statement = db.Prepare(sql);
    BindText16(statement, 1, id);
    // Outside a transaction this is a commit of its own. For the DELETE with RETURNING, the step
    // stops at the row and the commit comes when the statement is finalized, so both calls belong
    // inside the timed part.
    db.Step(statement);
    sqlite3_finalize(statement);
}

// The file every floor database starts as; empty: none.
std::string& ShapeFile() {
    static std::string path;
    return path;
}

// A fresh floor database in `dir`, a copy of the store's empty file when
// one is set, removed with this object.
class FloorFile {
public:
    explicit FloorFile(const std::string& dir) : path(dir + "/floor.db") {
        // An earlier run that was cut short may have left files here. A stale journal or WAL
        // beside a new main file could be taken for that file's own, so they go along with it
        // before the copy.
        Remove();
        if (!ShapeFile().empty()) std::filesystem::copy_file(ShapeFile(), path);
    }
    ~FloorFile() { Remove(); }
    FloorFile(const FloorFile&) = delete;
    FloorFile& operator=(const FloorFile&) = delete;
    const std::string path;

private:
    void Remove() {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }
};

// Guards the tally and the switch below. WaitQuiet holds it only to read the one and update the
// other, not while it waits.
std::mutex quietMutex;
QuietTally quietTally;
bool quietWaits = true;

long DirtyKb() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    long value = 0;
    long total = 0;
    std::string unit;
    while (meminfo >> name >> value) {
        // The names are compared with their colon, so WritebackTmp is not counted. The rest of
        // each line is then dropped, whether or not it holds a unit. If the file cannot be read
        // the total is 0, which WaitQuiet takes as settled.
        if (name == "Dirty:" || name == "Writeback:") total += value;
        std::getline(meminfo, unit);
    }
    return total;
}

// Times `count` calls of `operation(i)`; one call may do several operations.
template <typename Operation>
Rate Measure(int count, int operationsPerCall, Operation operation) {
    std::vector<double> each;
    each.reserve(static_cast<size_t>(count));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Clock::time_point before = Clock::now();
        operation(i);
        each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(each.begin(), each.end());
    Rate rate;
    // Counts operations, not calls: 100 calls of 10 operations in 2 seconds give 500 per second.
    // The 99th percentile below is for a whole call, so with a group it is the time of the whole
    // transaction.
    rate.perSecond = count * operationsPerCall / seconds;
    // Of 200 sorted times this takes index 198, the second longest; of 100 it takes index 99, the
    // longest.
    rate.p99Ms = each.empty() ? 0 : each[std::min(each.size() - 1, each.size() * 99 / 100)];
    return rate;
}

std::vector<std::u16string> NewIds(int count) {
    std::vector<std::u16string> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ids.push_back(Utf16(GuidText(Random())));
    return ids;
}

// A floor file holding `count` rows, written in one transaction; their ids.
std::vector<std::u16string> Fill(Database& db, int count, size_t bodyBytes = 200) {
    const RowTexts texts = SubmissionTexts("floor");
    const std::string body(bodyBytes, 'x');
    std::vector<std::u16string> ids = NewIds(count);
    // One transaction makes the filling cost one commit instead of one for each row.
    db.Exec("BEGIN");
    for (const auto& id : ids) Insert(db, texts, id, body);
    db.Exec("COMMIT");
    return ids;
}

Rate Submissions(const std::string& dir, int count, int group, bool transaction, Journal journal,
                 Sync sync = Sync::Default) {
    FloorFile file(dir);
    Database db(file.path, journal, sync);
    const RowTexts texts = SubmissionTexts("floor");
    const std::vector<std::u16string> ids = NewIds(count * group);
    WaitQuiet(dir);
    return Measure(count, group, [&](int i) {
        // Without the transaction, the insert and the update below each commit by themselves, so
        // one submission costs two commits. With it, the whole group costs one. Either way an
        // insert and its update count as one operation.
        if (transaction) db.Exec("BEGIN");
        for (int k = 0; k < group; ++k) {
            const std::u16string& id = ids[static_cast<size_t>(i * group + k)];
            Insert(db, texts, id);
            ById(db, kMarkLoaded, id);
        }
        if (transaction) db.Exec("COMMIT");
    });
}

Rate StoreInserts(const std::string& dir, int count, int group, Journal journal, Sync sync) {
    FloorFile file(dir);
    Database db(file.path, journal, sync);
    const RowTexts texts = SubmissionTexts("floor");
    const std::string& body = StandardPayload().body;
    const std::vector<std::u16string> ids = NewIds(count * group);
    KeptStatement insert(db, kStoreInsert);
    KeptStatement begin(db, kBegin);
    KeptStatement commit(db, kCommit);
    WaitQuiet(dir);
    return Measure(count, group, [&](int i) {
        // A group of one needs no BEGIN: the insert commits by itself.
        if (group > 1) begin.Run();
        for (int k = 0; k < group; ++k) {
            const int row = i * group + k;
            // The table starts empty and the rows go in one after another, so `row` + 1 is the
            // largest rowid plus one, as the store would choose it.
            sqlite3_bind_int64(insert.get(), 1, row + 1);
            BindRow(insert.get(), 2, texts, ids[static_cast<size_t>(row)], body);
            insert.Run();
        }
        if (group > 1) commit.Run();
    });
}

// Group commit of deletes on one connection: each caller queues its delete
// and waits; the first caller in the queue leads, commits the deletes queued
// then (at most `most`) in one transaction, and wakes their callers and the
// next leader.
class GroupDeleter {
public:
    // `most` must be at least 1, since a leader's group has to hold the leader itself. The
    // connection and the four statements are used by the current leader alone, outside the mutex;
    // being at the front of the queue is what gives the right to use them.
    GroupDeleter(Database& db, size_t most)
        : db(db),
          most(most),
          remove(db, kDeleteRequest),
          begin(db, kBegin),
          commit(db, kCommit),
          rollback(db, kRollback) {}

    // Returns once the delete of `id` is committed; throws its group's failure.
    void Delete(const std::u16string& id) {
        // Lives on this caller's stack while the queue and the leader's group point to it. That
        // holds because Delete does not return before a leader, perhaps this caller, has taken it
        // off the queue.
        Waiter self(id);
        std::unique_lock<std::mutex> guard(mutex);
        queued.push_back(&self);
        // A caller wakes either because a leader has settled its delete or because it has reached
        // the front and must lead. The leader stays at the front while it works, so later callers
        // go on waiting.
        self.wake.wait(guard, [&] { return self.done || queued.front() == &self; });
        if (!self.done) {
            const size_t count = std::min(queued.size(), most);
            std::vector<Waiter*> group(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(count));
            // Let go during the database work, so that others can queue meanwhile and TakeQueued
            // can lock the same mutex.
            guard.unlock();
            std::exception_ptr failure;
            try {
                begin.Run();
                // As the store does, the deletes queued while the group's
                // are applied join it, within the bound.
                for (size_t i = 0; i < group.size() || TakeQueued(group); ++i) {
                    BindText16(remove.get(), 1, *group[i]->id);
                    remove.Run();
                }
                commit.Run();
            } catch (...) {
                failure = std::current_exception();
                // Stepped directly and its result ignored, since KeptStatement::Run would throw
                // out of this handler. There may be nothing to roll back, as when BEGIN itself
                // failed.
                sqlite3_stmt* undo = rollback.get();
                sqlite3_step(undo);
                sqlite3_reset(undo);
            }
            guard.lock();
            // The group is the front part of the queue in the same order, and newcomers are added
            // only at the back, so one pop for each member removes just that member. Waking is
            // done under the lock: a waiter that saw `done` could otherwise return and destroy its
            // condition variable during the call.
            for (Waiter* waiter : group) {
                queued.pop_front();
                waiter->failure = failure;
                waiter->done = true;
                if (waiter != &self) waiter->wake.notify_one();
            }
            if (!queued.empty()) queued.front()->wake.notify_one();
        }
        if (self.failure) std::rethrow_exception(self.failure);
    }

private:
    struct Waiter;
    // Extends the group with what follows it in the queue. With 3 in the group, 7 queued and
    // `most` 5, it adds the entries at 3 and 4 and returns true; the next call finds no room and
    // returns false, which ends the leader's loop.
    bool TakeQueued(std::vector<Waiter*>& group) {
        std::lock_guard<std::mutex> guard(mutex);
        const size_t count = std::min(queued.size(), most);
        if (count <= group.size()) return false;
        group.insert(group.end(), queued.begin() + static_cast<std::ptrdiff_t>(group.size()),
                     queued.begin() + static_cast<std::ptrdiff_t>(count));
        return true;
    }
    struct Waiter {
        explicit Waiter(const std::u16string& id) : id(&id) {}
        const std::u16string* id;
        bool done = false;
        std::exception_ptr failure;
        std::condition_variable wake;
    };
    Database& db;
    const size_t most;
    KeptStatement remove, begin, commit, rollback;
    std::mutex mutex;
    std::deque<Waiter*> queued;
};

Rate Deletes(const std::string& dir, int count, int group, Journal journal, size_t bodyBytes = 200,
             Erase erase = Erase::AsLibrary) {
    FloorFile file(dir);
    Database db(file.path, journal, Sync::Default, erase);
    const std::vector<std::u16string> ids = Fill(db, count * group, bodyBytes);
    WaitQuiet(dir);
    return Measure(count, group, [&](int i) {
        if (group > 1) db.Exec("BEGIN");
        for (int k = 0; k < group; ++k) ById(db, kDeleteRequest, ids[static_cast<size_t>(i * group + k)]);
        if (group > 1) db.Exec("COMMIT");
    });
}

Rate ReadsAndDeletes(const std::string& dir, int count, int group, Journal journal, size_t bodyBytes) {
    FloorFile file(dir);
    Database db(file.path, journal);
    const std::vector<std::u16string> ids = Fill(db, count * group, bodyBytes);
    WaitQuiet(dir);
    size_t read = 0;
    const Rate rate = Measure(count, group, [&](int i) {
        // Opened even for a group of one, so that the read and the delete of a row share one
        // transaction.
        db.Exec("BEGIN");
        for (int k = 0; k < group; ++k) {
            const std::u16string& id = ids[static_cast<size_t>(i * group + k)];
            sqlite3_stmt* select = db.Prepare(kSelectById);
            BindText16(select, 1, id);
            db.Step(select);
            for (int column = 0; column < sqlite3_column_count(select); ++column) {
                read += static_cast<size_t>(sqlite3_column_bytes(select, column));
            }
            sqlite3_finalize(select);
            ById(db, kDeleteRequest, id);
        }
        db.Exec("COMMIT");
    });
    // Every row must have given at least its body. An id that was not found adds nothing to
    // `read`, so a floor that skipped rows fails here instead of reporting too good a rate.
    if (read < static_cast<size_t>(count) * group * bodyBytes) throw std::runtime_error("rows not read whole");
    return rate;
}

}  // namespace

Rate ReadsAndDeletesGrouped(const std::string& dir, int count, int group, Journal journal, size_t bodyBytes) {
    // The division rounds down: 1000 rows in groups of 300 make 3 transactions and 900 rows, and
    // the rate is taken over those 900. The other grouped floors divide in the same way.
    return ReadsAndDeletes(dir, count / group, group, journal, bodyBytes);
}

void SetStoreShape(const std::string& emptyStore) { ShapeFile() = emptyStore; }

const char* JournalName(Journal journal) { return journal == Journal::Wal ? "WAL" : "rollback"; }

void SetJournal(const std::string& path, Journal journal) {
    Database db(path);
    // WAL mode is recorded in the file, so it outlives this connection and holds for whoever opens
    // the file next.
    db.SetMode(journal == Journal::Wal ? "wal" : "delete");
}

std::string JournalMode(const std::string& path) {
    Database db(path);
    return db.Text("PRAGMA journal_mode");
}

Quiet WaitQuiet(const std::string& dir, double limitSeconds) {
    // Little enough that no floor shares the disk with a large writeback,
    // and reachable while other programs write a little.
    constexpr long kQuietKb = 8 * 1024;
    Quiet quiet;
    {
        std::lock_guard<std::mutex> guard(quietMutex);
        // When waits are switched off, the result keeps its defaults and the tally does not count
        // the call.
        if (!quietWaits) return quiet;
    }
    const Clock::time_point start = Clock::now();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Pushes out what this program has just written, such as a floor's rows, instead of waiting
    // for the kernel to get to it. The time it takes counts towards the limit. If `dir` cannot be
    // opened, the loop below still watches the figures.
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    for (;;) {
        // Looked at before the limit is tested, so even a limit of 0 gives one reading. Dirty at
        // 5120 and Writeback at 4096 make 9216, above the 8192 allowed, and the wait goes on.
        quiet.dirtyKb = DirtyKb();
        quiet.settled = quiet.dirtyKb <= kQuietKb;
        quiet.waitedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (quiet.settled || quiet.waitedSeconds >= limitSeconds) break;
        // Nothing signals the end of another program's writeback: look again
        // shortly, within the bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> guard(quietMutex);
    ++quietTally.waits;
    quietTally.unsettled += quiet.settled ? 0 : 1;
    quietTally.seconds += quiet.waitedSeconds;
    quietTally.worstDirtyKb = std::max(quietTally.worstDirtyKb, quiet.dirtyKb);
    return quiet;
}

void SetQuietWaits(bool on) {
    std::lock_guard<std::mutex> guard(quietMutex);
    quietWaits = on;
}

QuietTally QuietSoFar() {
    std::lock_guard<std::mutex> guard(quietMutex);
    return quietTally;
}

const Payload& StandardPayload() {
    static const Payload payload;
    return payload;
}

std::string QueueName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "bulk-%04d", index);
    return name;
}

Rate FdatasyncRate(const std::string& dir, int count) {
    const std::string path = dir + "/fdatasync.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    const std::string block(512, 'f');
    bool failed = false;
    WaitQuiet(dir);
    const Rate rate = Measure(count, 1, [&](int) {
        // Writes the same 512 bytes each time, so after the first call the file no longer grows
        // and the sync has no new size to record. Failures are only noted here, so that the file
        // is closed and removed before the throw.
        failed |= ::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size());
        failed |= ::fdatasync(fd) != 0;
    });
    ::close(fd);
    std::filesystem::remove(path);
    if (failed) throw std::runtime_error("write or fdatasync failed on " + path);
    return rate;
}

Rate SubmissionPerStatement(const std::string& dir, int count, Journal journal, Sync sync) {
    return Submissions(dir, count, 1, false, journal, sync);
}
Rate SubmissionOneTransaction(const std::string& dir, int count, Journal journal) {
    return Submissions(dir, count, 1, true, journal);
}
Rate SubmissionsGrouped(const std::string& dir, int count, int group, Journal journal) {
    return Submissions(dir, count / group, group, true, journal);
}

Rate StoreInsertsGrouped(const std::string& dir, int count, int group, Journal journal, Sync sync) {
    return StoreInserts(dir, count / group, group, journal, sync);
}

Rate GroupCommitDeletes(const std::string& dir, int count, int threads, int mostPerCommit, Journal journal, Sync sync) {
    FloorFile file(dir);
    Database db(file.path, journal, sync);
    const std::vector<std::u16string> ids = Fill(db, count);
    GroupDeleter deleter(db, static_cast<size_t>(mostPerCommit));
    std::vector<std::vector<double>> each(static_cast<size_t>(threads));
    std::vector<std::exception_ptr> failures(static_cast<size_t>(threads));
    WaitQuiet(dir);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            try {
                // Each thread takes every `threads`-th id from its own number on: with 10 ids and
                // 3 threads, thread 0 deletes 0, 3, 6 and 9. No id is taken twice, and each thread
                // writes only to its own entry of `each` and `failures`, so neither needs a lock.
                for (size_t i = static_cast<size_t>(t); i < ids.size(); i += static_cast<size_t>(threads)) {
                    const Clock::time_point before = Clock::now();
                    deleter.Delete(ids[i]);
                    each[static_cast<size_t>(t)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - before).count());
                }
            } catch (...) {
                // An exception that left the thread's function would end the program; it is kept
                // and thrown again once all threads are joined.
                failures[static_cast<size_t>(t)] = std::current_exception();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    std::vector<double> all;
    for (const std::vector<double>& one : each) all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    Rate rate;
    rate.perSecond = count / seconds;
    rate.p99Ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return rate;
}

Rate DeletePerStatement(const std::string& dir, int count, Journal journal, size_t bodyBytes, Erase erase) {
    return Deletes(dir, count, 1, journal, bodyBytes, erase);
}
Rate DeletesGrouped(const std::string& dir, int count, int group, Journal journal, size_t bodyBytes) {
    return Deletes(dir, count / group, group, journal, bodyBytes);
}

double SingleCommitsSeconds(const std::string& dir, int count, Journal journal) {
    FloorFile file(dir);
    Database db(file.path, journal);
    const std::vector<std::u16string> ids = Fill(db, count);
    WaitQuiet(dir);
    // Turns the rate back into the time of the whole run: 200 commits at 400 per second give 0.5
    // seconds. `count` must be above zero.
    return count / Measure(count, 1, [&](int i) { ById(db, kMarkLoaded, ids[static_cast<size_t>(i)]); }).perSecond;
}

void ResetLoaded(const std::string& path) {
    Database db(path);
    db.Run(kResetLoaded);
}

void WriteStoredRows(const std::string& path, int64_t rows, int queues, size_t bodyBytes) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    Database db(path);
    // Only the writing is hurried; the file comes out as the store's own.
    db.Exec("PRAGMA synchronous = OFF");
    // A negative size is in KiB, so this is 256 MiB, which keeps more of the one large transaction
    // in memory. Like the setting above, it belongs to this connection and is not stored in the
    // file.
    db.Exec("PRAGMA cache_size = -262144");
    const Payload& payload = StandardPayload();
    const std::string headers = HeadersJson(payload);
    const std::string body = bodyBytes == payload.body.size() ? payload.body : std::string(bodyBytes, 'x');
    std::vector<std::string> names;
    for (int q = 0; q < queues; ++q) names.push_back(QueueName(q));
    // A day ago, one millisecond apart: older than anything submitted now.
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(24);
    sqlite3_stmt* statement = db.Prepare(kInsert);
    db.Exec("BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
        const std::string id = GuidText(Random());
        // Deals the rows out in turn, so the queues differ by at most one row; `queues` must be
        // above zero when there are rows.
        const std::string& queue = names[static_cast<size_t>(i % queues)];
        // At one millisecond a row, the times stay in the past for up to 86,400,000 rows, the
        // milliseconds in a day.
        const std::string time = CreationTime(base + std::chrono::milliseconds(i));
        // The id and the time end with this pass of the loop, so SQLite copies them. The texts
        // bound as SQLITE_STATIC outlive the statement and are used in place, which spares a copy
        // of the body for each row.
        sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, queue.data(), static_cast<int>(queue.size()), SQLITE_STATIC);
        sqlite3_bind_int(statement, 3, 1);
        sqlite3_bind_text(statement, 4, payload.url.data(), static_cast<int>(payload.url.size()), SQLITE_STATIC);
        sqlite3_bind_text(statement, 5, headers.data(), static_cast<int>(headers.size()), SQLITE_STATIC);
        sqlite3_bind_blob(statement, 6, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        sqlite3_bind_text(statement, 7, kAllowedStatus, -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 8, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
        db.Step(statement);
        // SQLite refuses new bindings on a statement that has been stepped and not reset. The old
        // bindings stay, but the next pass replaces all eight.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    db.Exec("COMMIT");
}

}  // namespace Bench
