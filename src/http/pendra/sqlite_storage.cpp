#include "http/pendra/sqlite_storage.h"

#include <json/json.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "common/time/datetime_impl.h"
#include "common/time/time_format_iso.h"
#include "http/pendra/request_bounds.h"
#include "sqlite/command.h"
#include "sqlite/connection.h"
#include "sqlite/query_result.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"

namespace Pendra {
namespace {

// Built once, when the library is loaded.
const std::u16string kCreateTable =
    u"CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,"
    u"body BLOB,allowedStatus TEXT,creationTime DATETIME,status INTEGER)";
// Serves every read by queue: its entries of one queue and status lie in
// rowid order, so a fetch reads them in order without sorting, and a count
// reads only the queue's entries. Files without it gain it at open; builds
// that do not know it keep it up to date as they write.
const std::u16string kCreateIndex = u"CREATE INDEX IF NOT EXISTS requests_queue_status ON requests (queue, status)";
// Holds the rows whose status is not 0, which this build never writes:
// empty in normal use, so the open finds at once whether rows left loaded
// or finished by an earlier build need mending. Earlier builds keep it up
// to date as they write.
const std::u16string kCreateMarkedIndex =
    u"CREATE INDEX IF NOT EXISTS requests_marked ON requests (status) WHERE status <> 0";
const std::u16string kSchema =
    u"SELECT name FROM sqlite_master WHERE tbl_name = 'requests' AND type IN ('table', 'index')";
// A unique index on the id column alone, whole (the primary key's, in the
// table this store creates).
const std::u16string kUniqueIds =
    u"SELECT l.name FROM pragma_index_list('requests') AS l JOIN pragma_index_info(l.name) AS i "
    u"WHERE l.\"unique\" = 1 AND l.partial = 0 GROUP BY l.name HAVING count(*) = 1 AND lower(min(i.name)) = 'id' "
    u"LIMIT 1";
// "status <> 0" lets each of these search the partial index.
const std::u16string kAnyMarked = u"SELECT 1 FROM requests WHERE status <> 0 AND status IN (1, 2) LIMIT 1";
const std::u16string kDeleteFinished = u"DELETE FROM requests WHERE status <> 0 AND status = 2";
const std::u16string kResetLoaded = u"UPDATE requests SET status = 0 WHERE status <> 0 AND status = 1";
// The rowid is given, not left to SQLite: once the largest possible rowid is
// taken, SQLite picks one at random, and the row would no longer come after
// the rows stored before it.
const std::u16string kInsert =
    u"INSERT OR REPLACE INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
    u"status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";
// One search of the table's b-tree, from its last page down.
const std::u16string kLargestRowid = u"SELECT max(rowid) FROM requests";
// Insertion order, not creationTime: the local time text of that column
// goes back when the clock, the zone or summer time does. A row replaced by
// INSERT OR REPLACE is a new row, last in its queue. VACUUM may renumber the
// rows (the table has no INTEGER PRIMARY KEY) but copies them in rowid order.
// Only the rows after the queue's cursor: the index entries of one queue and
// status end with the rowid, so the search starts at the cursor. Each row is
// read once, with its body's length (length() reads no overflow page of a
// blob) and, up to kBodyInRow bytes, its body: a larger body is read on its
// own, through a blob handle straight into the request, once the budget has
// taken its row, so that a large body the budget leaves out is never read.
// The columns are the rowid, then the table's in their order, then the
// length, then what the URL and headers weigh in memory (HeldBytes): the
// URL's characters in UTF-16, the bytes of the headers text.
constexpr int64_t kBodyInRow = 64 * 1024;
const std::u16string kSelectPending =
    u"SELECT rowid, id, queue, type, url, headers, CASE WHEN length(body) <= ?4 THEN body END, allowedStatus, "
    u"creationTime, status, length(body), 2 * ifnull(length(url), 0) + ifnull(length(CAST(headers AS BLOB)), 0) "
    u"FROM requests WHERE queue = ?1 AND status = 0 AND rowid > ?2 AND rowid < ?5 ORDER BY rowid LIMIT ?3";
constexpr uint32_t kLengthColumn = 10;
constexpr uint32_t kHeldBesideBodyColumn = 11;
const std::u16string kRowOfId = u"SELECT rowid, queue FROM requests WHERE id = ?";
// The deleted row's rowid and queue tell whether it was held.
const std::u16string kDeleteRequest = u"DELETE FROM requests WHERE id = ? RETURNING rowid, queue";
const std::u16string kDeleteQueue = u"DELETE FROM requests WHERE queue = ?";
// Parked rows are not undelivered requests the queue waits for.
const std::u16string kCount = u"SELECT count(*) from requests where queue = ? and status <> 2 and status <> 3";
// The queue names, one search of the index each: text sorts after NULL and
// numbers and before blobs, so the first text is the first at or above ''.
const std::u16string kFirstQueue = u"SELECT queue FROM requests WHERE queue >= '' ORDER BY queue LIMIT 1";
const std::u16string kNextQueue = u"SELECT queue FROM requests WHERE queue > ? ORDER BY queue LIMIT 1";
// A queue with no cursor yet reads from below every rowid: a real compares
// below every integer, negative rowids of other programs included.
constexpr double kBelowEveryRowid = -1e300;
constexpr double kAboveEveryRowid = 1e300;
// One row per queue that has a mode; a queue without one is Hold.
const std::u16string kModesExist = u"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'queue_modes'";
const std::u16string kCreateModes =
    u"CREATE TABLE IF NOT EXISTS queue_modes (queue TEXT PRIMARY KEY, mode INTEGER NOT NULL)";
// The queues with parked rows were parked while every queue skipped them.
// "status <> 0" searches the partial index of marked rows.
const std::u16string kParkedQueuesSkip =
    u"INSERT OR IGNORE INTO queue_modes (queue, mode) SELECT DISTINCT queue, 1 FROM requests "
    u"WHERE status <> 0 AND status = 3 AND typeof(queue) = 'text'";
const std::u16string kReadModes = u"SELECT queue, mode FROM queue_modes WHERE typeof(queue) = 'text'";
// Returns the mode only when it inserted it; a row another program wrote
// since the open is read on its own.
const std::u16string kInsertMode = u"INSERT OR IGNORE INTO queue_modes (queue, mode) VALUES (?, ?) RETURNING mode";
const std::u16string kModeOf = u"SELECT mode FROM queue_modes WHERE queue = ?";
const std::u16string kSetMode = u"INSERT OR REPLACE INTO queue_modes (queue, mode) VALUES (?, ?)";
const std::u16string kDeleteMode = u"DELETE FROM queue_modes WHERE queue = ?";
// The first parked row after a rowid: one search of the queue's index.
const std::u16string kFirstParked =
    u"SELECT r.rowid, r.id FROM requests r WHERE r.queue = ?1 AND r.status = 3 AND r.rowid > ?2 "
    u"ORDER BY r.rowid LIMIT 1";
const std::u16string kFirstParkedWithAttempts =
    u"SELECT r.rowid, r.id, a.attempts, a.lastStatus, a.lastDetail, a.lastTime FROM requests r LEFT JOIN "
    u"request_attempts a ON a.id = r.id WHERE r.queue = ?1 AND r.status = 3 AND r.rowid > ?2 "
    u"ORDER BY r.rowid LIMIT 1";
const std::u16string kPendingBetween =
    u"SELECT 1 FROM requests WHERE queue = ?1 AND status = 0 AND rowid > ?2 AND rowid < ?3 LIMIT 1";
// A row of a Skip queue that cannot be read, parked where it is.
const std::u16string kParkRow = u"UPDATE requests SET status = 3 WHERE rowid = ? AND status = 0";
const std::u16string kNoteUnreadable =
    u"INSERT OR REPLACE INTO request_attempts (id, attempts, lastStatus, lastDetail, lastTime) "
    u"SELECT id, 0, 0, 'unreadable', ?2 FROM requests WHERE rowid = ?1 AND status = 0 AND typeof(id) = 'text'";
// Attempts of requests that failed under a retry policy. Created only by
// such a manager, so that a file no such manager opened keeps its one table;
// earlier builds do not know it and leave orphans, purged at the next open
// by a manager with a policy.
const std::u16string kCreateAttempts =
    u"CREATE TABLE IF NOT EXISTS request_attempts (id TEXT PRIMARY KEY, attempts INTEGER NOT NULL, "
    u"lastStatus INTEGER, lastDetail TEXT, lastTime INTEGER)";
const std::u16string kPurgeAttempts =
    u"DELETE FROM request_attempts WHERE EXISTS (SELECT 1 FROM request_attempts) AND id NOT IN (SELECT id FROM "
    u"requests)";
const std::u16string kAttemptsTableExists =
    u"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'request_attempts'";
const std::u16string kDeleteAttempts = u"DELETE FROM request_attempts WHERE id = ?";
const std::u16string kDeleteQueueAttempts =
    u"DELETE FROM request_attempts WHERE id IN (SELECT id FROM requests WHERE queue = ?)";
const std::u16string kWriteAttempts =
    u"INSERT OR REPLACE INTO request_attempts (id, attempts, lastStatus, lastDetail, lastTime) VALUES (?, ?, ?, ?, ?)";
// The parked row's rowid and queue tell whether it was held.
const std::u16string kPark = u"UPDATE requests SET status = 3 WHERE id = ? RETURNING rowid, queue";
const std::u16string kPendingWithAttempts =
    u"SELECT r.status, a.attempts, a.lastStatus, a.lastDetail, a.lastTime FROM requests r LEFT JOIN "
    u"request_attempts a ON a.id = r.id WHERE r.id = ?";
const std::u16string kPendingStatus = u"SELECT status FROM requests WHERE id = ?";
// Ids in any case: the user names a request by its GUID text.
const std::u16string kFindInQueue =
    u"SELECT id, rowid FROM requests WHERE queue = ? AND upper(id) = ? AND status <> 2";
const std::u16string kUnparkOne = u"UPDATE requests SET status = 0 WHERE id = ? AND status = 3";
const std::u16string kParkedOfQueue = u"SELECT id FROM requests WHERE queue = ? AND status = 3";
const std::u16string kRemoveRow = u"DELETE FROM requests WHERE id = ?";
const std::u16string kRowByText = u"SELECT rowid, * FROM requests WHERE id = ?";
const std::u16string kCountByStatus =
    u"SELECT status = 3, count(*) FROM requests WHERE queue = ? AND status <> 2 GROUP BY status = 3";
// Columns of a listing: the info, then the attempts when the table exists.
const std::u16string kInfoColumns =
    u"r.rowid, r.id, r.type, r.url, r.creationTime, length(r.body), r.status, r.headers";
const std::u16string kAttemptColumns = u", a.attempts, a.lastStatus, a.lastDetail, a.lastTime";
const std::u16string kAttemptJoin = u" LEFT JOIN request_attempts a ON a.id = r.id";

// A read transaction: deferred, so that it takes the file's shared lock at
// its first read.
const std::u16string kBeginRead = u"BEGIN DEFERRED";
const std::u16string kEndRead = u"COMMIT";
const std::u16string kAbandonRead = u"ROLLBACK";

// Once a write of a group commit has failed, the others run again, each in
// a savepoint of its own, so that a write that fails then is undone alone.
const std::u16string kSavepoint = u"SAVEPOINT write";
const std::u16string kRelease = u"RELEASE write";
const std::u16string kRollbackToSavepoint = u"ROLLBACK TO write";

// Date and time, with the zone, with milliseconds: the store's one form.
const Common::TimeFormatISO& CreationTimeFormat() {
    static const Common::TimeFormatISO format(2, 0, true);
    return format;
}

// Each caller of a failed group rethrows a copy of its own: no exception
// object is shared by threads.
std::exception_ptr CopyOf(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const Common::Error& error) {
        return std::make_exception_ptr(error);
    } catch (...) {
        return failure;
    }
}

// Whether the headers come back from their text as they are. The JSON text
// holds every ASCII byte as it is or escaped, and reads back the same bytes;
// other bytes read back the same only as valid UTF-8 (jsoncpp makes each
// other byte U+FFFD), which reading the text back tells.
bool ReadsBack(const std::map<std::string, std::string>& headers, const std::string& text) {
    const auto ascii = [](const std::string& bytes) {
        return std::all_of(bytes.begin(), bytes.end(),
                           [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    };
    const bool allAscii = std::all_of(headers.begin(), headers.end(),
                                      [&](const auto& header) { return ascii(header.first) && ascii(header.second); });
    return allAscii || DecodeHeaders(text) == headers;
}

std::u16string IdText(const Common::Guid& id) { return Strings::ToUtf16(Common::GuidToString(id)); }

// A text column as UTF-8: the stored bytes when they are ASCII (the headers
// and statuses this store writes are), and otherwise what the UTF-16 text
// gives, so that bytes that are not UTF-8 read as U+FFFD either way.
std::string Utf8Text(const Sqlite::QueryResult& row, uint32_t column) {
    std::string text = row.GetNarrowString(column);
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return text;
    }
    return Strings::ToUtf8(row.GetString(column));
}

// A member that is an object or an array reads back as its compact JSON
// text; the store never writes one, but another program may have.
std::string MemberText(const Json::Value& member) {
    if (member.isObject() || member.isArray()) {
        Json::FastWriter writer;
        std::string text = writer.write(member);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    return member.asString();
}

std::map<std::string, std::string> MembersOf(const Json::Value& value) {
    std::map<std::string, std::string> headers;
    // A value that is neither an object nor null has no members: no headers.
    if (!value.isObject()) return headers;
    for (const std::string& name : value.getMemberNames()) headers[name] = MemberText(value[name]);
    return headers;
}

// The value decoded from `text`, decoded again only when the text differs
// from the last one.
template <typename Value, typename Decode>
const Value& DecodedOnce(std::optional<std::pair<std::string, Value>>& last, std::string text, Decode decode) {
    if (!last || last->first != text) {
        Value value = decode(text);
        last.emplace(std::move(text), std::move(value));
    }
    return last->second;
}

int64_t UnixMilliseconds(const std::u16string& text) {
    Common::DateTime time;
    if (CreationTimeFormat().Parse(text, time) != 0 || !time.IsValid()) return 0;
    return time.DifferenceMilliseconds(Common::DateTime::Epoch);
}

std::string TextOrEmpty(const Sqlite::QueryResult& row, uint32_t column) {
    if (row.IsNull(column)) return {};
    return Strings::ToUtf8(row.GetString(column));
}

// The columns attempts, lastStatus, lastDetail and lastTime of the side
// table, from `first` on.
AttemptRecord ReadAttemptColumns(const Sqlite::QueryResult& row, uint32_t first) {
    AttemptRecord record;
    record.attempts = static_cast<uint32_t>(std::max<int64_t>(0, row.GetInt64(first)));
    record.lastStatus = row.GetInt32(first + 1);
    record.lastDetail = TextOrEmpty(row, first + 2);
    record.lastTime = row.GetInt64(first + 3);
    return record;
}

}  // namespace

// Reads that share one transaction of the file, so that they take its lock
// (and look for a journal to roll back) once, not at every statement. It
// ends and begins again once kReadsPerTransaction rows and queues were
// read, so that another program's writer never waits long for its commit.
// Inside a transaction that is open already (left by a rollback that
// failed) the reads run in that one, as a lone read would.
class SqliteStorage::ReadTransaction : Common::NonCopyable {
public:
    explicit ReadTransaction(Sqlite::Connection& connection) : connection(connection) { Begin(); }
    ~ReadTransaction() { End(); }

    // Counts `reads` more rows or queues read.
    void Count(size_t reads) {
        counted += reads;
        if (counted < kReadsPerTransaction) return;
        End();
        Begin();
    }

private:
    static constexpr size_t kReadsPerTransaction = 1024;

    void Begin() {
        counted = 0;
        if (connection.InTransaction()) return;
        connection.CreateCommand(kBeginRead)->ExecuteNonQuery();
        open = true;
    }
    // A read has nothing to commit: ending it cannot lose anything, and a
    // failure to end it leaves it to the next write, which rolls back
    // whatever transaction it finds open.
    void End() noexcept {
        if (!open) return;
        open = false;
        try {
            connection.CreateCommand(kEndRead)->ExecuteNonQuery();
        } catch (...) {
            try {
                connection.CreateCommand(kAbandonRead)->ExecuteNonQuery();
            } catch (...) {
            }
        }
    }

    Sqlite::Connection& connection;
    bool open = false;
    size_t counted = 0;
};

void SqliteStorage::ReadIds::Add(const Common::Guid& id) {
    ids.push_back(id);
    if (indexed) {
        try {
            index.insert(id);
        } catch (...) {
            ids.pop_back();
            throw;
        }
    }
}

bool SqliteStorage::ReadIds::Contains(const Common::Guid& id) {
    if (!indexed) {
        index.insert(ids.begin(), ids.end());
        indexed = true;
    }
    return index.count(id) != 0;
}

void SqliteStorage::ReadIds::Forget(size_t from) {
    if (from >= ids.size()) return;
    if (indexed) {
        for (auto forgotten = ids.begin() + static_cast<std::ptrdiff_t>(from); forgotten != ids.end(); ++forgotten) {
            index.erase(*forgotten);
        }
    }
    ids.resize(from);
}

size_t SqliteStorage::GuidHash::operator()(const Common::Guid& id) const noexcept {
    // Both halves, for ids of other programs that are not random.
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, &id, sizeof low);
    std::memcpy(&high, reinterpret_cast<const unsigned char*>(&id) + sizeof low, sizeof high);
    return static_cast<size_t>(low ^ (high * 0x9E3779B97F4A7C15u));
}

std::string EncodeHeaders(const std::map<std::string, std::string>& headers) {
    Json::Value value;  // null: an empty map is written as "null"
    for (const auto& [name, text] : headers) value[name] = text;
    Json::FastWriter writer;
    return writer.write(value);
}

std::map<std::string, std::string> DecodeHeaders(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    // A failed parse keeps the members built so far. Past its nesting limit
    // the reader throws instead of failing; the members stay the same.
    try {
        reader.parse(text, value, false);
    } catch (const Json::Exception&) {
    }
    return MembersOf(value);
}

std::map<std::string, std::string> ReadStoredHeaders(const std::string& text) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    if (text.size() > kMostStoredHeadersText) {
        const std::string message = "The headers text of " + std::to_string(text.size()) +
                                    " bytes is longer than the headers of any request this library takes";
        Common::ThrowError(kOversizedRequestError, message.c_str(), PN_SITE);
    }
    Json::Value value;
    Json::Reader reader;
    bool parsed = false;
    try {
        parsed = reader.parse(text, value, false);
    } catch (const Json::Exception&) {
    }
    if (!parsed || !(value.isObject() || value.isNull())) {
        // Not the text: header values may be secrets.
        const std::string message =
            "The headers text of " + std::to_string(text.size()) + " bytes is not a JSON object";
        Common::ThrowError(kUnreadableHeadersError, message.c_str(), PN_SITE);
    }
    return MembersOf(value);
}

std::string EncodeAllowedStatus(const std::vector<int32_t>& statuses) {
    std::string text;
    char piece[32];
    for (size_t i = 0; i < statuses.size(); ++i) {
        std::snprintf(piece, sizeof piece, "%lli", static_cast<long long>(statuses[i]));
        if (i != 0) text += ',';
        text += piece;
    }
    return text;
}

std::vector<int32_t> DecodeAllowedStatus(const std::string& text) {
    std::vector<int32_t> statuses;
    if (text.empty()) return statuses;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(piece.c_str(), &end, 10);
        if (end == piece.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            const std::string message = "Invalid allowed status '" + piece + "' in '" + text + "'";
            Common::ThrowError(0x2B90006, message.c_str(), PN_SITE);
        }
        statuses.push_back(static_cast<int32_t>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return statuses;
}

SqliteStorage::SqliteStorage(const std::u16string& path, Sqlite::FileTrust trust, Sqlite::FreedPages freedPages,
                             Sqlite::NewFileJournal newFile)
    : lock(path, trust), connection(Sqlite::OpenConnection(path, trust, freedPages, newFile)) {
    Initialize();
}

// The connection closes before the lock goes, so that no second owner opens
// the file while this one may still write it; it closes only once its
// statements are finalized.
SqliteStorage::~SqliteStorage() {
    compiled.clear();
    connection.reset();
}

SqliteStorage::Lease::Lease(Kept& kept) noexcept : kept(&kept), command(kept.command.get()) { kept.lent = true; }

SqliteStorage::Lease::Lease(std::unique_ptr<Sqlite::Command> own) noexcept
    : own(std::move(own)), command(this->own.get()) {}

SqliteStorage::Lease::~Lease() {
    try {
        command->ResetAll();
    } catch (...) {
        // A failed step reports its error again here; it was thrown already.
    }
    if (kept != nullptr) kept->lent = false;
}

SqliteStorage::Lease SqliteStorage::Prepared(const std::u16string& text) {
    Kept& entry = compiled[&text];
    if (entry.lent) return Lease(connection->CreateCommand(text));
    if (!entry.command) entry.command = connection->CreateCommand(text);
    return Lease(entry);
}

// Reads the schema and the partial index, and writes only what is missing
// or marked: a file this build wrote opens without a write, so on a full
// disk too. A file of an earlier build gains the indexes once (one pass over
// the table); rows that build left marked are mended while any are found.
void SqliteStorage::Initialize() {
    size_t present = 0;
    bool modesPresent = false;
    {
        Common::MutexLock statements(&connectionMutex);
        auto schema = connection->CreateCommand(kSchema);
        for (auto row = schema->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
            const std::string name = row->GetNarrowString(0);
            if (name == "requests" || name == "requests_queue_status" || name == "requests_marked") ++present;
        }
        schema->ResetStatement();
        auto modesTable = connection->CreateCommand(kModesExist);
        modesPresent = modesTable->ExecuteQuery()->IsValid();
        modesTable->ResetStatement();
    }
    if (present != 3 || !modesPresent) {
        Write([&] {
            connectionMutex.AssertHeld();
            for (const std::u16string* statement : {&kCreateTable, &kCreateIndex, &kCreateMarkedIndex}) {
                connection->CreateCommand(*statement)->ExecuteNonQuery();
            }
            // Asked again in the transaction: only the open that creates
            // the table judges the queues parked before it.
            auto modesTable = connection->CreateCommand(kModesExist);
            const bool created = !modesTable->ExecuteQuery()->IsValid();
            modesTable->ResetStatement();
            if (!created) return;
            connection->CreateCommand(kCreateModes)->ExecuteNonQuery();
            connection->CreateCommand(kParkedQueuesSkip)->ExecuteNonQuery();
        });
    }
    {
        Common::MutexLock statements(&connectionMutex);
        Common::MutexLock held(&heldMutex);
        LoadModes();
    }
    bool marked = false;
    {
        Common::MutexLock statements(&connectionMutex);
        auto unique = connection->CreateCommand(kUniqueIds);
        uniqueIds = unique->ExecuteQuery()->IsValid();
        unique->ResetStatement();
        auto any = connection->CreateCommand(kAnyMarked);
        marked = any->ExecuteQuery()->IsValid();
        any->ResetStatement();
    }
    if (!marked) return;
    Write([&] {
        connectionMutex.AssertHeld();
        for (const std::u16string* statement : {&kDeleteFinished, &kResetLoaded}) {
            connection->CreateCommand(*statement)->ExecuteNonQuery();
        }
    });
}

void SqliteStorage::Write(const std::function<void()>& apply) {
    Writer self(apply);
    bool leads = false;
    {
        Common::MutexLock guard(&writersMutex);
        writers.push_back(&self);
        leads = writers.front() == &self;
    }
    if (leads || self.AwaitTurn()) {
        // The leader. Nothing from here to the hand-over throws, so no
        // writer is left queued.
        Group group;
        {
            Common::MutexLock statements(&connectionMutex);
            CommitGroup(group);
        }
        Writer* next = nullptr;
        {
            Common::MutexLock guard(&writersMutex);
            for (size_t i = 0; i < group.count; ++i) writers.pop_front();
            if (!writers.empty()) next = writers.front();
        }
        // Nobody else gives a turn, so the writers stay as they are until
        // given theirs. The next leader first: its group's commit is what
        // the writers queued behind it wait for, and the callers woken here
        // return.
        if (next != nullptr) next->Give(Writer::Turn::Leading);
        for (Writer* writer : group.Taken()) {
            if (writer != &self) writer->Give(Writer::Turn::Done);
        }
    }
    if (self.failure) std::rethrow_exception(self.failure);
}

bool SqliteStorage::Writer::AwaitTurn() {
    Common::MutexLock guard(&mutex);
    while (turn == Turn::Waiting) wake.Wait(&mutex);
    return turn == Turn::Leading;
}

void SqliteStorage::Writer::Give(Turn given) {
    Common::MutexLock guard(&mutex);
    turn = given;
    wake.Signal();
}

bool SqliteStorage::TakeQueued(Group& group) noexcept {
    Common::MutexLock guard(&writersMutex);
    const size_t count = std::min(writers.size(), group.writers.size());
    if (count == group.count) return false;
    std::copy(writers.begin() + static_cast<std::ptrdiff_t>(group.count),
              writers.begin() + static_cast<std::ptrdiff_t>(count), group.writers.begin() + group.count);
    group.count = count;
    return true;
}

void SqliteStorage::CommitGroup(Group& group) noexcept {
    // A transaction still open here was left by a rollback that failed; its
    // writes were failed already and must not reach a commit.
    RollbackIfOpen();
    modeChanges.clear();  // those of the last group, committed
    TakeQueued(group);  // the leader's own write first, and those queued behind it
    // Each round either commits or marks one more write failed. The first
    // round applies the writes one after another with no savepoint of their
    // own, which is what a group costs when nothing fails; a write that fails
    // ends it, and every later round rolls back what the round before
    // applied and applies the writes left again, each in a savepoint, so
    // that one failing then is undone alone. A write whose failure ended the
    // transaction (SQLite rolls back on some errors) takes the writes before
    // it along in any round, and those are applied again.
    bool inSavepoints = false;
    for (;;) {
        lastInsert.reset();  // the rowids of another transaction
        try {
            connection->BeginTransaction();
        } catch (...) {
            FailUnfailed(group.Taken(), std::current_exception());
            return;
        }
        // Writes queued while the group is applied join it: the callers the
        // previous commit woke are mostly back by then, and would otherwise
        // wait for a commit of their own.
        bool intact = true;
        for (size_t i = 0; intact && (i < group.count || TakeQueued(group)); ++i) {
            Writer* writer = group.writers[i];
            if (!writer->failure && !(inSavepoints ? ApplyInSavepoint(*writer) : Apply(*writer))) intact = false;
        }
        if (!intact) {
            RollbackIfOpen();
            inSavepoints = true;
            continue;
        }
        try {
            connection->Commit();
            modeChanges.clear();
        } catch (...) {
            // Nothing of the group is durable: none of it is acknowledged.
            FailUnfailed(group.Taken(), std::current_exception());
            RollbackIfOpen();
        }
        return;
    }
}

bool SqliteStorage::Apply(Writer& writer) noexcept {
    try {
        writer.apply();
        return true;
    } catch (...) {
        writer.failure = std::current_exception();
        return false;
    }
}

bool SqliteStorage::ApplyInSavepoint(Writer& writer) noexcept {
    const size_t changesBefore = modeChanges.size();
    try {
        Prepared(kSavepoint)->ExecuteNonQuery();
        writer.apply();
        Prepared(kRelease)->ExecuteNonQuery();
        return true;
    } catch (...) {
        writer.failure = std::current_exception();
    }
    // The write's changes of the modes go with it, whatever happens to the
    // transaction (a whole rollback undoes the rest).
    UndoModes(changesBefore);
    try {
        if (!connection->InTransaction()) return false;
        Prepared(kRollbackToSavepoint)->ExecuteNonQuery();
        Prepared(kRelease)->ExecuteNonQuery();
        return true;
    } catch (...) {
        return false;
    }
}

void SqliteStorage::RollbackIfOpen() noexcept {
    UndoModes(0);
    try {
        if (connection->InTransaction()) connection->Rollback();
    } catch (...) {
        // The next group rolls back before it begins, or fails its writes.
    }
}

// No allocation: an entry removed is kept whole in its change.
void SqliteStorage::UndoModes(size_t from) noexcept {
    if (modeChanges.size() <= from) return;
    Common::MutexLock held(&heldMutex);
    while (modeChanges.size() > from) {
        ModeChange& change = modeChanges.back();
        if (!change.removed.empty()) {
            modes.insert(std::move(change.removed));
        } else if (change.replaced) {
            const auto entry = modes.find(change.queue);
            if (entry != modes.end()) entry->second = *change.replaced;
        } else {
            modes.erase(change.queue);
        }
        modeChanges.pop_back();
    }
}

void SqliteStorage::NoteMode(const std::u16string& queue, std::optional<QueueMode> mode) {
    const auto entry = modes.find(queue);
    if (!mode && entry == modes.end()) return;
    ModeChange& change = modeChanges.emplace_back();
    try {
        if (!mode) {
            change.removed = modes.extract(entry);
        } else if (entry != modes.end()) {
            change.queue = queue;
            change.replaced = entry->second;
            entry->second = *mode;
        } else {
            change.queue = queue;
            modes.emplace(queue, *mode);
        }
    } catch (...) {
        modeChanges.pop_back();
        throw;
    }
}

void SqliteStorage::LoadModes() {
    modes.clear();
    auto read = connection->CreateCommand(kReadModes);
    for (auto row = read->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
        modes[row->GetString(0)] = row->GetInt64(1) == 1 ? QueueMode::Skip : QueueMode::Hold;
    }
    read->ResetStatement();
}

void SqliteStorage::SetCreationMode(QueueMode mode) {
    Common::MutexLock held(&heldMutex);
    creationMode = mode;
}

QueueMode SqliteStorage::ModeOf(const std::u16string& queue) {
    Common::MutexLock held(&heldMutex);
    const auto entry = modes.find(queue);
    return entry == modes.end() ? QueueMode::Hold : entry->second;
}

void SqliteStorage::SetQueueMode(const std::u16string& queue, QueueMode mode) {
    Write([&] {
        connectionMutex.AssertHeld();
        Common::MutexLock held(&heldMutex);
        Lease command = Prepared(kSetMode);
        command->BindString(1, queue);
        command->BindInt32(2, static_cast<int32_t>(mode));
        command->ExecuteNonQuery();
        NoteMode(queue, mode);
    });
}

void SqliteStorage::FailUnfailed(std::span<Writer* const> group, const std::exception_ptr& failure) noexcept {
    for (Writer* writer : group) {
        if (!writer->failure) writer->failure = CopyOf(failure);
    }
}

void SqliteStorage::StoreRequest(const Request& request, bool loaded) {
    bool counted = false;  // the apply may run again after a rollback
    try {
        Store(request, loaded, counted);
    } catch (...) {
        if (counted) {
            Common::MutexLock held(&heldMutex);
            Release(request.queue);
        }
        throw;
    }
}

void SqliteStorage::Store(const Request& request, bool loaded, bool& counted) {
    // The texts are made here, the statement on the leader's thread: a
    // caller touches the connection only through its write.
    const std::u16string id = IdText(request.id);
    const std::string headersText = EncodeHeaders(request.headers);
    if (!ReadsBack(request.headers, headersText)) {
        Common::ThrowError(kUnstorableHeadersError,
                           "Header names or values that are not UTF-8 would be read back changed; not stored", PN_SITE);
    }
    const std::u16string headers = Strings::ToUtf16(headersText);
    const std::u16string allowedStatus = Strings::ToUtf16(EncodeAllowedStatus(request.allowedStatus));
    Write([&] {
        connectionMutex.AssertHeld();
        Common::MutexLock held(&heldMutex);
        // Formatted by the leader, one write after another: the local-time
        // conversion (mktime) rereads the zone under a lock of the C library
        // that the thread sanitizer does not see.
        std::u16string creationTime;
        CreationTimeFormat().Format(request.creationTime, creationTime);
        Lease command = Prepared(kInsert);
        const int64_t rowid = NextRowid(request.queue);
        const int64_t changesBefore = connection->GetTotalChanges();
        command->BindInt64(1, rowid);
        command->BindString(2, id);
        command->BindString(3, request.queue);
        command->BindInt32(4, request.type);
        command->BindString(5, request.url);
        command->BindString(6, headers);
        command->BindBlob(7, request.body);  // empty: NULL
        command->BindString(8, allowedStatus);
        command->BindString(9, creationTime);
        command->ExecuteNonQuery();
        // This one row and nothing else (no trigger of another program wrote
        // one): the next insert of the transaction may follow it unread.
        if (connection->GetTotalChanges() == changesBefore + 1) lastInsert = LastInsert{rowid, changesBefore + 1};
        if (!modes.contains(request.queue)) WriteCreationMode(request.queue);
        // Set before the commit: should it fail, the cursor names a row that
        // is not there, and the queue's next rows still come after it.
        if (loaded) {
            Cursor& cursor = cursors[request.queue];
            cursor.rowid = rowid;
            if (!counted) ++cursor.held;
            counted = true;
        }
    });
}

void SqliteStorage::WriteCreationMode(const std::u16string& queue) {
    std::optional<QueueMode> mode;
    {
        Lease insert = Prepared(kInsertMode);
        insert->BindString(1, queue);
        insert->BindInt32(2, static_cast<int32_t>(creationMode));
        if (insert->ExecuteQuery()->IsValid()) mode = creationMode;
    }
    if (!mode) {
        Lease read = Prepared(kModeOf);
        read->BindString(1, queue);
        auto row = read->ExecuteQuery();
        mode = row->IsValid() && row->GetInt64(0) == 1 ? QueueMode::Skip : QueueMode::Hold;
    }
    NoteMode(queue, mode);
}

// The largest rowid plus one (1 in an empty table), and never at or below
// the queue's cursor: once the rows at the end are deleted, the largest one
// left may lie below it. The transaction's last insert stands for the
// largest while no row changed since: it holds the file's write lock, so no
// other connection inserts until it ends. A savepoint rolled back since
// leaves a gap, which keeps the order.
int64_t SqliteStorage::NextRowid(const std::u16string& queue) {
    int64_t largest = 0;
    if (lastInsert && lastInsert->changes == connection->GetTotalChanges()) {
        largest = lastInsert->rowid;
    } else {
        Lease command = Prepared(kLargestRowid);
        auto result = command->ExecuteQuery();
        if (result->IsValid() && !result->IsNull(0)) largest = result->GetInt64(0);
    }
    const auto cursor = cursors.find(queue);
    if (cursor != cursors.end()) largest = std::max(largest, cursor->second.rowid);
    if (largest == INT64_MAX) {
        Common::ThrowError(kNoRowidLeftError,
                           "No rowid is left after 9223372036854775807: a new request cannot follow the stored ones",
                           PN_SITE);
    }
    return largest + 1;
}

void SqliteStorage::ForgetAdded(FetchedIds& fetched) {
    for (const std::u16string& canonical : fetched.added) storedIds.erase(canonical);
    fetched.added.clear();
}

RequestBatch SqliteStorage::FetchPending(const std::u16string& queue, uint32_t limit, uint64_t byteBudget, bool* cut,
                                         std::optional<HeldHead>* held) {
    RequestBatch taken;
    FetchPending(queue, limit, byteBudget,
                 [&](RequestBatch&& batch, bool batchCut, const std::optional<HeldHead>& batchHeld) {
                     taken = std::move(batch);
                     if (cut != nullptr) *cut = batchCut;
                     if (held != nullptr) *held = batchHeld;
                 });
    return taken;
}

// A Skip queue's unreadable rows are parked between two reads: the store
// writes only outside its reads. Each round parks at least one row, so the
// rounds end.
void SqliteStorage::FetchPending(const std::u16string& queue, uint32_t limit, uint64_t byteBudget,
                                 const BatchTaker& take) {
    for (;;) {
        std::vector<int64_t> unreadableRows;
        {
            Common::MutexLock statements(&connectionMutex);
            Common::MutexLock held(&heldMutex);
            if (TakeBatch(queue, limit, byteBudget, take, unreadableRows)) return;
        }
        ParkUnreadable(unreadableRows);
    }
}

bool SqliteStorage::TakeBatch(const std::u16string& queue, uint32_t limit, uint64_t byteBudget, const BatchTaker& take,
                              std::vector<int64_t>& unreadableRows) {
    FetchedIds fetched;
    Pending pending;
    {
        ReadTransaction transaction(*connection);
        PendingReads reads = PrepareReads();
        pending = ReadPending(reads, queue, limit, byteBudget, fetched);  // leaves nothing noted when it throws
    }
    if (!pending.unreadable.empty()) {
        ForgetAdded(fetched);
        unreadableRows = std::move(pending.unreadable);
        return false;
    }
    // The cursor's entry exists before the batch is taken, so that moving it
    // afterwards cannot fail.
    auto cursor = cursors.end();
    bool created = false;
    const size_t rows = pending.requests.size();
    try {
        if (pending.last) std::tie(cursor, created) = cursors.try_emplace(queue);
        take(std::move(pending.requests), pending.cut, pending.held);
    } catch (...) {
        if (created) cursors.erase(cursor);
        ForgetAdded(fetched);
        throw;
    }
    if (pending.last) {
        cursor->second.rowid = *pending.last;
        cursor->second.held += rows;
    }
    return true;
}

void SqliteStorage::ParkUnreadable(const std::vector<int64_t>& rowids) {
    const int64_t now = UnixNowMilliseconds();
    int parked = 0;
    Write([&] {
        connectionMutex.AssertHeld();
        parked = 0;
        connection->CreateCommand(kCreateAttempts)->ExecuteNonQuery();
        for (const int64_t rowid : rowids) {
            {
                Lease note = Prepared(kNoteUnreadable);
                note->BindInt64(1, rowid);
                note->BindInt64(2, now);
                note->ExecuteNonQuery();
            }
            Lease park = Prepared(kParkRow);
            park->BindInt64(1, rowid);
            park->ExecuteNonQuery();
            parked += connection->GetChanges();
        }
    });
    Common::MutexLock statements(&connectionMutex);
    keepAttempts = true;  // the table exists now: deletes delete attempts too
    if (parked == 0) {
        // Another program changed the rows meanwhile: read again, but never
        // loop on rows that nothing parks.
        Common::ThrowError(kUnreadableRowError, "The rows that cannot be read could not be parked", PN_SITE);
    }
}

std::vector<QueueBatch> SqliteStorage::FetchPendingAll(uint32_t limit, uint64_t byteBudget) {
    for (;;) {
        std::vector<int64_t> unreadableRows;
        {
            Common::MutexLock statements(&connectionMutex);
            Common::MutexLock held(&heldMutex);
            std::optional<std::vector<QueueBatch>> batches = ReadAll(limit, byteBudget, unreadableRows);
            if (batches) return std::move(*batches);
        }
        ParkUnreadable(unreadableRows);
    }
}

std::optional<std::vector<QueueBatch>> SqliteStorage::ReadAll(uint32_t limit, uint64_t byteBudget,
                                                              std::vector<int64_t>& unreadableRows) {
    FetchedIds fetched;
    std::vector<QueueBatch> batches;
    std::vector<std::optional<int64_t>> lasts;
    try {
        ReadTransaction transaction(*connection);
        std::vector<std::u16string> names = ReadQueueNames(transaction);
        // A batch holds a deque, whose move may throw, so a growing vector
        // would copy every batch read so far: room for all of them first.
        batches.reserve(names.size());
        lasts.reserve(names.size());
        PendingReads reads = PrepareReads();  // the same statements for every queue
        for (std::u16string& name : names) {
            QueueBatch& entry = batches.emplace_back();
            entry.queue = std::move(name);
            std::optional<int64_t>& last = lasts.emplace_back();
            try {
                Pending pending = ReadPending(reads, entry.queue, limit, byteBudget, fetched);
                entry.requests.swap(pending.requests);  // a deque's move allocates an empty one
                entry.cut = pending.cut;
                entry.held = std::move(pending.held);
                last = pending.last;
                unreadableRows.insert(unreadableRows.end(), pending.unreadable.begin(), pending.unreadable.end());
            } catch (const Common::Error& error) {
                // The database failed, not a row: nothing can be fetched.
                if (error.GetCode() != kUnreadableRowError) throw;
                entry.error = error;
            }
            transaction.Count(1 + entry.requests.size());
        }
    } catch (...) {
        ForgetAdded(fetched);
        throw;
    }
    if (!unreadableRows.empty()) {
        ForgetAdded(fetched);
        return std::nullopt;
    }
    for (size_t i = 0; i < batches.size(); ++i) {
        if (lasts[i]) Advance(batches[i].queue, *lasts[i], batches[i].requests.size());
    }
    return batches;
}

void SqliteStorage::Advance(const std::u16string& queue, int64_t last, size_t rows) {
    Cursor& cursor = cursors[queue];
    cursor.rowid = last;
    cursor.held += rows;
}

void SqliteStorage::Release(const std::u16string& queue) {
    const auto cursor = cursors.find(queue);
    if (cursor == cursors.end()) return;
    if (cursor->second.held > 1) {
        --cursor->second.held;
    } else {
        cursors.erase(cursor);
    }
}

SqliteStorage::PendingReads SqliteStorage::PrepareReads() {
    return PendingReads{connection->CreateCommand(kSelectPending)};
}

// The statements are left reset for the next queue, also when a row cannot
// be read. A batch that fails leaves no id noted.
SqliteStorage::Pending SqliteStorage::ReadPending(PendingReads& reads, const std::u16string& queue, uint32_t limit,
                                                  uint64_t byteBudget, FetchedIds& fetched, bool largeBodies) {
    Pending pending;
    const auto cursor = cursors.find(queue);
    const bool fromStart = cursor == cursors.end();
    const int64_t after = fromStart ? 0 : cursor->second.rowid;
    const size_t addedBefore = fetched.added.size();
    const size_t readBefore = fetched.read.Count();
    const auto modeEntry = modes.find(queue);
    const bool skip = modeEntry != modes.end() && modeEntry->second == QueueMode::Skip;
    try {
        // In Hold mode the rows read end at the first parked one.
        std::optional<HeldHead> parked;
        if (!skip) parked = FirstParked(queue, fromStart ? std::nullopt : std::optional<int64_t>(after));
        reads.select->BindString(1, queue);
        if (!fromStart) {
            reads.select->BindInt64(2, after);
        } else {
            reads.select->BindDouble(2, kBelowEveryRowid);
        }
        reads.select->BindInt32(3, static_cast<int32_t>(limit));
        reads.select->BindInt64(4, kBodyInRow);
        if (parked) {
            reads.select->BindInt64(5, parked->rowid);
        } else {
            reads.select->BindDouble(5, kAboveEveryRowid);
        }
        // The rows that fit the budget, at least one; a NULL body has length NULL, read as 0.
        uint64_t bytes = 0;
        for (auto row = reads.select->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
            const bool noBody = row->IsNull(kLengthColumn);
            const uint64_t length = noBody ? 0 : static_cast<uint64_t>(row->GetInt64(kLengthColumn));
            const uint64_t held = length + static_cast<uint64_t>(row->GetInt64(kHeldBesideBodyColumn));
            if (pending.last && held > byteBudget - std::min(bytes, byteBudget)) {
                pending.cut = true;
                break;
            }
            bytes += held;
            const int64_t rowid = row->GetInt64(0);
            std::optional<Request> read;
            try {
                read.emplace(ReadRequest(*row, fetched));
            } catch (const Common::Error& error) {
                if (!skip || error.GetCode() != kUnreadableRowError) throw;
                pending.unreadable.push_back(rowid);  // parked before the queue is read again
                bytes -= held;
                continue;
            }
            Request& request = *read;
            if (largeBodies && !noBody && length > static_cast<uint64_t>(kBodyInRow)) {
                request.body = ReadLargeBody(rowid);
            }
            pending.requests.push_back(std::move(request));
            pending.last = rowid;
        }
        reads.select->ResetStatement();
        // Held when the batch reaches the parked row: nothing else stopped
        // it first, and no pending row lies between them.
        const bool full = limit <= INT32_MAX && pending.requests.size() >= limit;
        if (parked && !pending.cut &&
            (!full ||
             !PendingBetween(queue,
                             pending.last ? pending.last : (fromStart ? std::nullopt : std::optional<int64_t>(after)),
                             parked->rowid))) {
            pending.held = std::move(parked);
        }
    } catch (...) {
        fetched.read.Forget(readBefore);
        for (size_t i = addedBefore; i < fetched.added.size(); ++i) storedIds.erase(fetched.added[i]);
        fetched.added.resize(addedBefore);
        for (Sqlite::Command* command : {reads.select.get()}) {
            try {
                if (command != nullptr) command->ResetStatement();
            } catch (...) {
                // A failed step reports its error again here: the one thrown stands.
            }
        }
        throw;
    }
    unreadable.erase(queue);
    return pending;
}

std::optional<HeldHead> SqliteStorage::FirstParked(const std::u16string& queue, std::optional<int64_t> after) {
    const bool withAttempts = AttemptsTableExists();
    Lease command = Prepared(withAttempts ? kFirstParkedWithAttempts : kFirstParked);
    command->BindString(1, queue);
    if (after) {
        command->BindInt64(2, *after);
    } else {
        command->BindDouble(2, kBelowEveryRowid);
    }
    auto row = command->ExecuteQuery();
    if (!row->IsValid()) return std::nullopt;
    HeldHead head;
    head.rowid = row->GetInt64(0);
    head.id = TextOrEmpty(*row, 1);
    if (withAttempts && !row->IsNull(2)) head.attempts = ReadAttemptColumns(*row, 2);
    return head;
}

bool SqliteStorage::PendingBetween(const std::u16string& queue, std::optional<int64_t> after, int64_t before) {
    Lease command = Prepared(kPendingBetween);
    command->BindString(1, queue);
    if (after) {
        command->BindInt64(2, *after);
    } else {
        command->BindDouble(2, kBelowEveryRowid);
    }
    command->BindInt64(3, before);
    return command->ExecuteQuery()->IsValid();
}

// A body longer than kBodyInRow: a blob or a text (a number's text is
// shorter), read as its bytes.
std::vector<uint8_t> SqliteStorage::ReadLargeBody(int64_t rowid) {
    return connection->ReadBlob("requests", "body", rowid);
}

// Column 0 is the rowid, then the table's columns in their order.
Request SqliteStorage::ReadRequest(const Sqlite::QueryResult& row, FetchedIds& fetched) {
    const int64_t rowid = row.GetInt64(0);
    Request request;
    try {
        // First, so that a failure of any other column names its queue: a
        // fetched row's queue is the text it was selected by.
        request.queue = row.GetString(2);
        std::u16string idText;
        request.id = ReadId(row, idText);
        request.type = row.GetInt32(3);
        request.url = row.GetString(4);
        request.headers = DecodedOnce(fetched.headers, Utf8Text(row, 5), ReadStoredHeaders);
        request.body = row.GetBlob(6);
        request.allowedStatus = DecodedOnce(fetched.allowedStatus, Utf8Text(row, 7), DecodeAllowedStatus);
        CheckBounds(request);
        // An unreadable text leaves the creation time invalid; not an error.
        CreationTimeFormat().Parse(row.GetString(8), request.creationTime);
        NoteId(request.id, idText, request.queue, fetched);  // last: only a row read is noted
    } catch (const Common::Error& reason) {
        const std::string message = "Failed to read the request in row " + std::to_string(rowid) + " of queue '" +
                                    Strings::ToUtf8(request.queue) + "'";
        Common::Error error(kUnreadableRowError, message.c_str(), PN_SITE);
        Common::SetReason(error, reason);
        try {
            unreadable[request.queue.empty() ? row.GetString(2) : request.queue] =
                UnreadableRow{rowid, Strings::ToUtf8(reason.GetMessage())};
        } catch (...) {
            // Only the queue's state lacks the row then; the read fails all the same.
        }
        throw error;
    }
    return request;
}

// GUID text in either case; the row is found again by its text, so a blob
// that reads as GUID text is not taken. The type is asked first: GetString
// converts the value, and its type is then no longer known.
Common::Guid SqliteStorage::ReadId(const Sqlite::QueryResult& row, std::u16string& text) {
    const bool isText = row.GetColumnType(1) == SQLITE_TEXT;
    text = row.GetString(1);
    const Common::Guid id = Strings::ToGuid(text);
    if (!isText) {
        const std::string message = "The id '" + Strings::ToUtf8(text) + "' is not text";
        Common::ThrowError(kUnreadableRowError, message.c_str(), PN_SITE);
    }
    return id;
}

// The engine names a row by its GUID alone, so two rows of one GUID must
// never be held in memory at once: the second waits until the first has
// left. A row of another case is found again by its own text.
void SqliteStorage::NoteId(const Common::Guid& id, const std::u16string& text, const std::u16string& queue,
                           FetchedIds& fetched) {
    // The text read as a GUID, so it is the canonical one unless it holds a
    // lower-case digit; the canonical text is made only when it is needed.
    const bool canonicalText =
        std::none_of(text.begin(), text.end(), [](char16_t c) { return c >= u'a' && c <= u'f'; });
    // Another row of the GUID held or read before this one carries either
    // another text, and storedIds knows it whenever one of the two texts is
    // not canonical, or, in a table without unique ids, the same text. So
    // the rows read are looked up only for a text that is not canonical or
    // ids that may repeat.
    bool taken = (!canonicalText || !uniqueIds) && fetched.read.Contains(id);
    std::u16string canonical;
    if (!taken && (!canonicalText || !storedIds.empty())) {
        canonical = IdText(id);
        taken = storedIds.count(canonical) != 0;
    }
    if (!taken && !canonicalText) {
        // The row stored with the canonical text is held when its queue's
        // cursor has passed it: rows are deleted once they leave memory.
        Lease command = Prepared(kRowOfId);
        command->BindString(1, canonical);
        auto result = command->ExecuteQuery();
        if (result->IsValid() && result->GetColumnType(1) == SQLITE_TEXT) {
            const auto cursor = cursors.find(result->GetString(1));
            taken = cursor != cursors.end() && result->GetInt64(0) <= cursor->second.rowid;
        }
        command->ResetStatement();
    }
    if (taken) {
        const std::string message =
            "Another row held in memory has the id '" + Strings::ToUtf8(text) + "' in another case";
        Common::ThrowError(kUnreadableRowError, message.c_str(), PN_SITE);
    }
    fetched.read.Add(id);
    if (!canonicalText) {
        storedIds.emplace(canonical, StoredId{text, queue});
        fetched.added.push_back(canonical);
    }
}

std::u16string SqliteStorage::StoredText(const Common::Guid& id) {
    std::u16string canonical = IdText(id);
    const auto held = storedIds.find(canonical);
    return held == storedIds.end() ? canonical : held->second.text;
}

void SqliteStorage::ExecuteWithText(const std::u16string& statement, const std::u16string& text) {
    Lease command = Prepared(statement);
    command->BindString(1, text);
    command->ExecuteNonQuery();
}

void SqliteStorage::DeleteRequest(const Common::Guid& id) { DeleteRequests({&id, 1}); }

void SqliteStorage::DeleteRequests(std::span<const Common::Guid> ids) {
    struct Deleted {
        std::u16string text;                                    // as stored
        std::optional<std::pair<int64_t, std::u16string>> row;  // its rowid and queue
    };
    std::vector<Deleted> deleted(ids.size());
    Write([&] {
        connectionMutex.AssertHeld();
        Common::MutexLock held(&heldMutex);
        const bool attempts = keepAttempts;
        Lease command = Prepared(kDeleteRequest);
        for (size_t i = 0; i < ids.size(); ++i) {
            Deleted& entry = deleted[i];
            entry.text = StoredText(ids[i]);
            entry.row.reset();
            command->BindString(1, entry.text);
            {
                auto result = command->ExecuteQuery();
                if (result->IsValid() && result->GetColumnType(1) == SQLITE_TEXT) {
                    entry.row.emplace(result->GetInt64(0), result->GetString(1));
                }
            }
            command->ResetStatement();
            if (attempts) ExecuteWithText(kDeleteAttempts, entry.text);
        }
    });
    Common::MutexLock held(&heldMutex);
    for (size_t i = 0; i < ids.size(); ++i) {
        ReleaseIfHeld(deleted[i].row);
        const auto stored = storedIds.find(IdText(ids[i]));
        if (stored != storedIds.end() && stored->second.text == deleted[i].text) storedIds.erase(stored);
    }
}

void SqliteStorage::DeleteQueue(const std::u16string& queue) {
    Write([&] {
        connectionMutex.AssertHeld();
        if (keepAttempts) ExecuteWithText(kDeleteQueueAttempts, queue);
        ExecuteWithText(kDeleteQueue, queue);
        ExecuteWithText(kDeleteMode, queue);
        Common::MutexLock held(&heldMutex);
        NoteMode(queue, std::nullopt);
    });
    Common::MutexLock held(&heldMutex);
    std::erase_if(storedIds, [&](const auto& entry) { return entry.second.queue == queue; });
    cursors.erase(queue);
}

int64_t SqliteStorage::CountRequests(const std::u16string& queue) {
    Common::MutexLock statements(&connectionMutex);
    Lease command = Prepared(kCount);
    command->BindString(1, queue);
    auto result = command->ExecuteQuery();
    const int64_t count = result->IsValid() ? result->GetInt64(0) : 0;
    command->ResetStatement();
    return count;
}

std::vector<std::u16string> SqliteStorage::ListQueueNames() {
    Common::MutexLock statements(&connectionMutex);
    ReadTransaction transaction(*connection);
    return ReadQueueNames(transaction);
}

// Only text names can be fetched (the select binds a text); rows whose queue
// is NULL or a blob belong to no queue and are left as they are. Different
// texts may read back the same (bytes that are not UTF-8 become U+FFFD): the
// name is listed once.
std::vector<std::u16string> SqliteStorage::ReadQueueNames(ReadTransaction& transaction) {
    std::vector<std::u16string> names;
    std::set<std::u16string> seen;
    auto first = connection->CreateCommand(kFirstQueue);
    auto next = connection->CreateCommand(kNextQueue);
    Sqlite::Command* command = first.get();
    for (;;) {
        auto row = command->ExecuteQuery();
        if (!row->IsValid() || row->GetColumnType(0) != SQLITE_TEXT) break;  // the end, or the blobs after the texts
        // Bound again as its own bytes: a name read as UTF-16 may differ
        // from them (bytes that are not UTF-8), and would not move on.
        const std::vector<uint8_t> bytes = row->GetBlob(0);
        std::u16string name = row->GetString(0);
        command->ResetStatement();
        if (seen.insert(name).second) names.push_back(std::move(name));
        transaction.Count(1);
        next->BindNarrowString(1, std::string(bytes.begin(), bytes.end()));
        command = next.get();
    }
    command->ResetStatement();
    return names;
}

// --- attempts, parking and listings ---

void SqliteStorage::KeepAttempts() {
    Write([&] {
        connectionMutex.AssertHeld();
        connection->CreateCommand(kCreateAttempts)->ExecuteNonQuery();
        connection->CreateCommand(kPurgeAttempts)->ExecuteNonQuery();
    });
    Common::MutexLock statements(&connectionMutex);
    keepAttempts = true;
}

bool SqliteStorage::AttemptsTableExists() {
    if (keepAttempts) return true;
    // Asked at every hold fetch and listing: compiled once, like the other
    // one-row look-ups (a lease resets it when it ends).
    Lease command = Prepared(kAttemptsTableExists);
    auto result = command->ExecuteQuery();
    return result->IsValid() && result->GetInt64(0) != 0;
}

std::optional<AttemptRecord> SqliteStorage::ReadPendingAttempts(const Common::Guid& id, bool withAttempts) {
    Common::MutexLock statements(&connectionMutex);
    Common::MutexLock held(&heldMutex);
    withAttempts = withAttempts && AttemptsTableExists();
    Lease command = Prepared(withAttempts ? kPendingWithAttempts : kPendingStatus);
    command->BindString(1, StoredText(id));
    auto row = command->ExecuteQuery();
    std::optional<AttemptRecord> record;
    const auto status = row->IsValid() ? row->GetInt32(0) : -1;
    if (status == static_cast<int32_t>(RequestStatus::Pending) || status == static_cast<int32_t>(RequestStatus::Loaded)) {
        record.emplace();
        if (withAttempts && !row->IsNull(1)) record = ReadAttemptColumns(*row, 1);
    }
    command->ResetStatement();
    return record;
}

void SqliteStorage::RecordAttempt(const Common::Guid& id, const AttemptRecord& record, bool park) {
    const std::u16string detail = Strings::ToUtf16(record.lastDetail);
    std::optional<std::pair<int64_t, std::u16string>> parked;  // its rowid and queue
    Write([&] {
        connectionMutex.AssertHeld();
        Common::MutexLock held(&heldMutex);
        const std::u16string text = StoredText(id);
        Lease command = Prepared(kWriteAttempts);
        command->BindString(1, text);
        command->BindInt64(2, record.attempts);
        command->BindInt32(3, record.lastStatus);
        command->BindString(4, detail);
        command->BindInt64(5, record.lastTime);
        command->ExecuteNonQuery();
        parked.reset();
        if (!park) return;
        Lease update = Prepared(kPark);
        update->BindString(1, text);
        auto row = update->ExecuteQuery();
        if (row->IsValid() && row->GetColumnType(1) == SQLITE_TEXT) parked.emplace(row->GetInt64(0), row->GetString(1));
        update->ResetStatement();
    });
    if (!park) return;
    Common::MutexLock held(&heldMutex);
    ReleaseIfHeld(parked);
    storedIds.erase(IdText(id));  // no longer held in memory
}

void SqliteStorage::ReleaseIfHeld(const std::optional<std::pair<int64_t, std::u16string>>& row) {
    if (!row) return;
    const auto cursor = cursors.find(row->second);
    if (cursor != cursors.end() && row->first <= cursor->second.rowid) Release(row->second);
}

void SqliteStorage::ReleaseGone(const Common::Guid& id, const std::u16string& queue) {
    Common::MutexLock held(&heldMutex);
    Release(queue);
    storedIds.erase(IdText(id));
}

bool SqliteStorage::RemoveQueueRequest(const std::u16string& queue, const Common::Guid& id) {
    std::optional<std::pair<int64_t, std::u16string>> removed;  // its rowid and queue
    std::u16string text;
    Write([&] {
        connectionMutex.AssertHeld();
        removed.reset();
        auto find = connection->CreateCommand(kFindInQueue);
        find->BindString(1, queue);
        find->BindString(2, IdText(id));
        auto row = find->ExecuteQuery();
        if (!row->IsValid()) return;
        text = row->GetString(0);
        const int64_t rowid = row->GetInt64(1);
        find->ResetStatement();
        ExecuteWithText(kRemoveRow, text);
        if (AttemptsTableExists()) ExecuteWithText(kDeleteAttempts, text);
        removed.emplace(rowid, queue);
    });
    if (!removed) return false;
    Common::MutexLock held(&heldMutex);
    ReleaseIfHeld(removed);
    const auto stored = storedIds.find(IdText(id));
    if (stored != storedIds.end() && stored->second.text == text) storedIds.erase(stored);
    return true;
}

SqliteStorage::Requeued SqliteStorage::RequeueParked(const std::u16string& queue,
                                                    const std::optional<Common::Guid>& id,
                                                    const std::optional<Common::Guid>& kept) {
    std::vector<std::u16string> parked;
    Write([&] {
        connectionMutex.AssertHeld();
        parked.clear();
        auto select = connection->CreateCommand(kParkedOfQueue);
        select->BindString(1, queue);
        for (auto row = select->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
            std::u16string text = row->GetString(0);
            bool named = !id;
            try {
                named = named || Strings::ToGuid(text) == *id;
            } catch (const Common::Error&) {
                // Not a GUID: named by no id.
            }
            if (named) parked.push_back(std::move(text));
        }
        select->ResetStatement();
        const bool attempts = AttemptsTableExists();
        for (const std::u16string& text : parked) {
            ExecuteWithText(kUnparkOne, text);
            if (attempts) ExecuteWithText(kDeleteAttempts, text);
        }
    });
    Requeued result;
    result.count = static_cast<int64_t>(parked.size());
    if (parked.empty()) return result;
    Common::MutexLock statements(&connectionMutex);
    Common::MutexLock held(&heldMutex);
    // The requeued rows that lie before the kept front are read now, to
    // follow it.
    const std::optional<int64_t> keptRowid = RewindHeld(queue, kept);
    if (!keptRowid) return result;
    std::vector<std::pair<int64_t, Request>> before;
    FetchedIds fetched;
    fetched.read.Add(*kept);
    auto read = connection->CreateCommand(kRowByText);
    for (const std::u16string& text : parked) {
        read->BindString(1, text);
        try {
            auto row = read->ExecuteQuery();
            if (row->IsValid() && row->GetInt64(0) < *keptRowid) {
                const int64_t rowid = row->GetInt64(0);
                before.emplace_back(rowid, ReadRequest(*row, fetched));
            }
        } catch (const Common::Error&) {
            // Unreadable: it waits in the file, read once the kept front and
            // the queue's memory have gone.
        }
        read->ResetStatement();
    }
    std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : before) result.before.push_back(std::move(entry.second));
    cursors[queue] = Cursor{*keptRowid, 1 + result.before.size()};
    return result;
}

std::optional<int64_t> SqliteStorage::RewindHeld(const std::u16string& queue, const std::optional<Common::Guid>& kept) {
    const std::u16string keptCanonical = kept ? IdText(*kept) : std::u16string();
    std::optional<int64_t> keptRowid;
    if (kept) {
        auto row = connection->CreateCommand(kRowByText);
        row->BindString(1, StoredText(*kept));
        auto found = row->ExecuteQuery();
        if (found->IsValid()) keptRowid = found->GetInt64(0);
        row->ResetStatement();
    }
    std::erase_if(storedIds,
                  [&](const auto& entry) { return entry.second.queue == queue && entry.first != keptCanonical; });
    cursors.erase(queue);
    if (keptRowid) cursors[queue] = Cursor{*keptRowid, 1};
    return keptRowid;
}

void SqliteStorage::Rewind(const std::u16string& queue, const std::optional<Common::Guid>& kept) {
    Common::MutexLock statements(&connectionMutex);
    Common::MutexLock held(&heldMutex);
    RewindHeld(queue, kept);
}

StoredRequestInfo SqliteStorage::ReadInfo(const Sqlite::QueryResult& row, bool withAttempts) {
    StoredRequestInfo info;
    info.rowid = row.GetInt64(0);
    info.id = TextOrEmpty(row, 1);
    info.type = row.GetInt32(2);
    info.url = TextOrEmpty(row, 3);
    info.creationTime = row.IsNull(4) ? 0 : UnixMilliseconds(row.GetString(4));
    info.bodySize = static_cast<uint64_t>(std::max<int64_t>(0, row.GetInt64(5)));
    info.parked = row.GetInt32(6) == static_cast<int32_t>(RequestStatus::Parked);
    info.headers = TextOrEmpty(row, 7);
    if (withAttempts && !row.IsNull(8)) info.attempts = ReadAttemptColumns(row, 8);
    return info;
}

std::vector<StoredRequestInfo> SqliteStorage::ListQueueRequests(const std::u16string& queue, uint32_t offset,
                                                                 uint32_t limit) {
    Common::MutexLock statements(&connectionMutex);
    const bool withAttempts = AttemptsTableExists();
    const std::u16string statement = u"SELECT " + kInfoColumns + (withAttempts ? kAttemptColumns : u"") +
                                     u" FROM requests r" + (withAttempts ? kAttemptJoin : u"") +
                                     u" WHERE r.queue = ? AND r.status <> 2 ORDER BY r.rowid LIMIT ? OFFSET ?";
    auto command = connection->CreateCommand(statement);
    command->BindString(1, queue);
    command->BindInt64(2, limit);
    command->BindInt64(3, offset);
    std::vector<StoredRequestInfo> infos;
    for (auto row = command->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
        infos.push_back(ReadInfo(*row, withAttempts));
    }
    command->ResetStatement();
    return infos;
}

QueueCounts SqliteStorage::CountQueue(const std::u16string& queue) {
    Common::MutexLock statements(&connectionMutex);
    QueueCounts counts;
    counts.mode = ModeOf(queue);
    auto count = connection->CreateCommand(kCountByStatus);
    count->BindString(1, queue);
    for (auto row = count->ExecuteQuery(); row->IsValid(); row->MoveNext()) {
        (row->GetInt32(0) != 0 ? counts.parked : counts.pending) = row->GetInt64(1);
    }
    count->ResetStatement();
    if (counts.pending + counts.parked == 0) return counts;
    const bool withAttempts = AttemptsTableExists();
    const std::u16string select = u"SELECT " + kInfoColumns + (withAttempts ? kAttemptColumns : u"") +
                                  u" FROM requests r" + (withAttempts ? kAttemptJoin : u"") +
                                  u" WHERE r.queue = ? AND r.status <> 2 AND r.status <> ? ORDER BY r.rowid LIMIT 1";
    auto first = connection->CreateCommand(select);
    first->BindString(1, queue);
    first->BindInt32(2, 2);  // any row
    {
        auto row = first->ExecuteQuery();
        if (row->IsValid()) counts.oldestCreationTime = ReadInfo(*row, withAttempts).creationTime;
    }
    first->ResetStatement();
    if (counts.parked != 0 && counts.mode == QueueMode::Hold) counts.held = FirstParked(queue, std::nullopt);
    if (counts.pending == 0) return counts;
    first->BindString(1, queue);
    first->BindInt32(2, static_cast<int32_t>(RequestStatus::Parked));
    {
        auto row = first->ExecuteQuery();
        if (row->IsValid()) counts.head = ReadInfo(*row, withAttempts);
    }
    first->ResetStatement();
    return counts;
}

void SqliteStorage::ReadHead(const std::u16string& queue) {
    Common::MutexLock statements(&connectionMutex);
    Common::MutexLock held(&heldMutex);
    FetchedIds fetched;
    try {
        ReadTransaction transaction(*connection);
        PendingReads reads = PrepareReads();
        ReadPending(reads, queue, 1, kNoByteBudget, fetched, false);
    } catch (const Common::Error& error) {
        // Recorded for UnreadableRowOf by the read itself.
        if (error.GetCode() != kUnreadableRowError) throw;
    }
    ForgetAdded(fetched);
}

std::optional<UnreadableRow> SqliteStorage::UnreadableRowOf(const std::u16string& queue) {
    Common::MutexLock statements(&connectionMutex);
    const auto found = unreadable.find(queue);
    if (found == unreadable.end()) return std::nullopt;
    return found->second;
}

}  // namespace Pendra
