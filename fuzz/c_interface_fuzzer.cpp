// The exported functions with fuzzed arguments: the argument checks, then a
// manager over a fresh database that may already hold fuzzed rows, driven by
// a fuzzed sequence of calls, with a send callback that answers from the
// input. Deliveries run on the manager's threads, so runs differ in timing;
// a run may wait until nothing more can happen to its queues but retries
// it will not see, and every run ends with PNManagerFree, which waits for
// deliveries in progress.
//
// Only what must always hold is checked: no crash or sanitizer report, each
// code within the set its function documents, out-parameters untouched on
// failure, the argument checks giving their codes, and the requests the
// callback sees being well formed.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/serialized_error.h"
#include "fuzz_check.h"
#include "http/pendra/url_pattern.h"
#include "pendra/pendra.h"
#include "strings/utf8.h"

namespace {

using Fuzz::Require;

bool OneOf(int32_t code, std::initializer_list<int32_t> codes) {
    for (const int32_t c : codes) {
        if (code == c) return true;
    }
    return false;
}

// One database path per process, reused by every run.
std::string gDatabase;
// The bytes of a file the store made and left empty: a run that starts from
// it opens without the writes of a new file.
std::string gStoreFile;

// Also removes the side files SQLite keeps next to a database: a journal or write-ahead log left
// by one run could otherwise be applied to the next run's file. Files that do not exist make
// unlink fail, which is ignored.
void RemoveDatabase() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((gDatabase + suffix).c_str());
}

// What the callbacks of one run share; outlives the manager.
struct Context {
    std::mutex mutex;
    std::vector<int32_t> answers;  // statuses the send callback returns, in turn
    size_t next = 0;
    uint64_t events = 0;  // calls of Send and Drained, under mutex
    std::condition_variable changed;
};

void CountEvent(Context& run) {
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.events;
    }
    run.changed.notify_all();
}

bool IsMethod(int32_t method) {
    return OneOf(method, {PN_METHOD_DEFAULT, PN_METHOD_TYPE1, PN_METHOD_TYPE2, PN_METHOD_TYPE3});
}

int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
    auto* run = static_cast<Context*>(context);
    Require(request != nullptr && queueName != nullptr && request->url != nullptr, "send got a null pointer");
    Require(IsMethod(request->method), "send got an unknown method");
    const PNHeaderList& headers = request->headers;
    Require((headers.count == 0) == (headers.items == nullptr), "header items and count disagree");
    for (uint32_t i = 0; i < headers.count; ++i) {
        Require(headers.items[i].name != nullptr && headers.items[i].value != nullptr, "a null header");
        if (i > 0) Require(std::strcmp(headers.items[i - 1].name, headers.items[i].name) < 0, "headers out of order");
    }
    Require((request->body.size == 0) == (request->body.data == nullptr), "body data and size disagree");
    volatile size_t touched = std::strlen(request->url) + std::strlen(queueName);
    if (request->body.size != 0) touched = touched + static_cast<const uint8_t*>(request->body.data)[request->body.size - 1];
    int32_t answer = 200;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        if (run->next < run->answers.size()) answer = run->answers[run->next++];
    }
    CountEvent(*run);
    return answer;
}

void Drained(void* context) { CountEvent(*static_cast<Context*>(context)); }

// Text for a C string argument: what the function will see of it.
std::string CText(FuzzedDataProvider& input, size_t longest) {
    std::string text = input.ConsumeRandomLengthString(longest);
    // Without a zero in the text, find gives npos and substr keeps all of it.
    return text.substr(0, text.find('\0'));
}

// Mostly a few short names, so that calls meet the same queues.
std::string QueueName(FuzzedDataProvider& input) {
    static const char* const kNames[] = {"a", "b", "queue", ""};
    // Picks 0 to 3 take a fixed name, the empty one included; 4 reads a name of up to 16 bytes
    // from the input, which need not be valid UTF-8.
    const size_t pick = input.ConsumeIntegralInRange<size_t>(0, 4);
    return pick < 4 ? kNames[pick] : CText(input, 16);
}

std::string Url(FuzzedDataProvider& input) {
    // Nothing here marks a URL as good or bad: QueueRequest decides that with MatchesUrlPattern,
    // for fixed and fuzzed texts alike.
    static const char* const kUrls[] = {"http://127.0.0.1:9/a", "https://user@host/p?q", "/path", ""};
    const size_t pick = input.ConsumeIntegralInRange<size_t>(0, 4);
    return pick < 4 ? kUrls[pick] : CText(input, 32);
}

// Binds one column value of a fuzzed row: NULL, an integer, a blob or text.
void BindColumn(sqlite3_stmt* statement, int index, FuzzedDataProvider& input, const std::string& usual) {
    // Four of the eight values, 4 to 7, bind the usual text, so about half of the columns look as
    // the store would write them and rows can get past the first column read.
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: sqlite3_bind_null(statement, index); break;
        case 1: sqlite3_bind_int64(statement, index, input.ConsumeIntegral<int64_t>()); break;
        case 2: {
            const std::string bytes = input.ConsumeRandomLengthString(32);
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. That is needed because
            // the string dies at the end of this case, before the statement is stepped.
            sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        case 3: {
            const std::string text = input.ConsumeRandomLengthString(48);
            sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
        default:
            sqlite3_bind_text(statement, index, usual.data(), static_cast<int>(usual.size()), SQLITE_TRANSIENT);
    }
}

// The store's own table, then shapes a file from elsewhere may hold: a
// column missing, the columns in another order, one column more.
constexpr const char* kShapes[] = {
    "id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,body BLOB,allowedStatus TEXT,"
    "creationTime DATETIME,status INTEGER",
    "id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,body BLOB,allowedStatus TEXT,status INTEGER",
    "queue TEXT,id TEXT,url TEXT,type INTEGER,body BLOB,headers TEXT,creationTime TEXT,allowedStatus TEXT,"
    "status INTEGER",
    "id TEXT PRIMARY KEY,queue TEXT,type INTEGER,url TEXT,headers TEXT,body BLOB,allowedStatus TEXT,"
    "creationTime DATETIME,status INTEGER,extra",
};

// The value the store would write in the column of that declaration.
std::string UsualValue(const std::string& column, FuzzedDataProvider& input) {
    // Matches the column name at the start of the declaration, together with the space after it,
    // so that a name cannot match a longer one that begins alike. WriteDatabase appends a space
    // for this, which also covers a column declared without a type.
    const auto is = [&column](const char* name) { return column.rfind(name, 0) == 0; };
    if (is("id ")) {
        Common::Guid id{};
        // May give fewer bytes than asked for when the input runs out; the rest of the id then
        // keeps the zeros it was initialised with.
        const std::string idBytes = input.ConsumeBytesAsString(sizeof id);
        std::memcpy(&id, idBytes.data(), idBytes.size());
        return Common::GuidToString(id);
    }
    if (is("queue ")) return QueueName(input);
    if (is("url ")) return Url(input);
    if (is("headers ")) return "{\"Content-Type\":\"text/plain\"}";
    if (is("body ")) return "body";
    if (is("allowedStatus ")) return "200,201,204";
    if (is("creationTime ")) return "2026-12-23T07:13:19.001+01:00";
    // This and the 0 below are bound as text, but SQLite converts them to integers in columns
    // declared INTEGER, such as type and status. The column "extra" has no declared type and keeps
    // the text.
    if (is("type ")) return "1";
    return "0";
}

void WriteFile(const std::string& bytes) {
    const int fd = ::open(gDatabase.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "cannot write the database file");
    ::close(fd);
}

// Writes the database file before the manager opens it: nothing (the
// manager makes it), a "requests" table of some shape holding up to four
// rows whose columns are each of the form the store writes or anything at
// all, or bytes that may begin like an SQLite file. The store's own shape
// starts from a file the store made, so that its indexes and tables are
// there; with no row that file is left as the store made it.
void WriteDatabase(FuzzedDataProvider& input) {
    const size_t shape = input.ConsumeIntegralInRange<size_t>(0, std::size(kShapes) + 1);
    if (shape == std::size(kShapes) + 1) {
        std::string bytes = input.ConsumeBool() ? std::string("SQLite format 3", 16) : std::string();
        bytes += input.ConsumeRandomLengthString(4096);
        WriteFile(bytes);
        return;
    }
    const size_t rows = input.ConsumeIntegralInRange<size_t>(0, 4);
    if (shape == 0) WriteFile(gStoreFile);
    if (shape == std::size(kShapes) || rows == 0) return;
    std::vector<std::string> columns;
    const std::string declaration = kShapes[shape];
    for (size_t at = 0; at != std::string::npos;) {
        const size_t comma = declaration.find(',', at);
        columns.push_back(declaration.substr(at, comma == std::string::npos ? comma : comma - at) + " ");
        at = comma == std::string::npos ? comma : comma + 1;
    }
    sqlite3* db = nullptr;
    Require(sqlite3_open(gDatabase.c_str(), &db) == SQLITE_OK, "cannot open the database for rows");
    const std::string create = "CREATE TABLE IF NOT EXISTS requests (" + declaration + ")";
    Require(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "cannot create the table");
    // One transaction for the rows: a failed insert undoes only itself.
    Require(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "cannot begin the rows");
    std::string insert = "INSERT OR REPLACE INTO requests VALUES (?";
    for (size_t i = 1; i < columns.size(); ++i) insert += ", ?";
    insert += ")";
    sqlite3_stmt* statement = nullptr;
    Require(sqlite3_prepare_v2(db, insert.c_str(), -1, &statement, nullptr) == SQLITE_OK, "cannot prepare the insert");
    for (size_t row = 0; row < rows; ++row) {
        for (size_t i = 0; i < columns.size(); ++i) {
            BindColumn(statement, static_cast<int>(i + 1), input, UsualValue(columns[i], input));
        }
        sqlite3_step(statement);  // a duplicate id, say, may fail: the row is then missing
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    sqlite3_finalize(statement);
    Require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "cannot commit the rows");
    sqlite3_close(db);
}

// The argument checks of every function, in the order the header lists
// them; none of these calls reaches a manager.
void CheckArguments(FuzzedDataProvider& input) {
    const PNManagerConfig config{1, 1, 1};
    const bool noConfig = input.ConsumeBool(), noSend = input.ConsumeBool(), noManager = input.ConsumeBool();
    const bool occupied = input.ConsumeBool(), errorAlone = input.ConsumeBool();
    // A non-null value for an occupied handle. This test only compares it, to see that the refused
    // call left it alone.
    PNManager* const sentinel = reinterpret_cast<PNManager*>(&gDatabase);
    PNManager* manager = occupied ? sentinel : nullptr;
    void* error = nullptr;
    // The first failing check names the code. If both the callback is missing and the handle is
    // occupied, for example, PN_ERROR_MISSING_ARGUMENT is expected, because the callback is
    // checked before the handle.
    const int32_t expected = noConfig ? PN_ERROR_NO_CONFIG
                             : noSend ? PN_ERROR_MISSING_ARGUMENT
                             : noManager || occupied ? PN_ERROR_NO_MANAGER
                                          : PN_ERROR_MISSING_ARGUMENT;  // no errorSize, or else no path
    uint32_t errorSize = 0;
    // The path is null in every case, so even a call whose other arguments are good is refused and
    // no manager is made.
    const int32_t code = PNManagerAlloc(noConfig ? nullptr : &config, nullptr, noSend ? nullptr : Send, nullptr,
                                        noManager ? nullptr : &manager, &error, errorAlone ? nullptr : &errorSize);
    Require(code == expected, "PNManagerAlloc checks its arguments out of order");
    Require(manager == (occupied ? sentinel : nullptr), "a refused PNManagerAlloc wrote *manager");
    Require(error == nullptr, "a refused PNManagerAlloc handed out an error");

    const std::string name = input.ConsumeRandomLengthString(8);
    // No queue can have a negative size, so finding -7 afterwards shows that the refused call did
    // not write it.
    int32_t size = -7;
    PNQueueList* list = nullptr;
    Require(PNManagerFree(nullptr) == PN_ERROR_NO_MANAGER, "PNManagerFree(null)");
    // A null handle is not the same as a null pointer to a handle: freeing the former succeeds and
    // does nothing, the latter is an error.
    PNManager* none = nullptr;
    Require(PNManagerFree(&none) == PN_OK && none == nullptr, "PNManagerFree of a null handle");
    Require(PNQueueRequest(nullptr, name.c_str(), 0, name.c_str(), nullptr, nullptr, nullptr) == PN_ERROR_NO_MANAGER,
            "PNQueueRequest without a manager");
    Require(PNCleanupQueue(nullptr, name.c_str()) == PN_ERROR_NO_MANAGER, "PNCleanupQueue without a manager");
    Require(PNGetQueueSize(nullptr, name.c_str(), &size) == PN_ERROR_NO_MANAGER && size == -7,
            "PNGetQueueSize without a manager");
    Require(PNListQueues(nullptr, &list) == PN_ERROR_NO_MANAGER && list == nullptr, "PNListQueues without a manager");
    Require(PNQueuesFree(nullptr) == PN_OK, "PNQueuesFree(null)");
    // The context is null and an immediate check is asked for, so a library that called Drained
    // here would crash in it.
    Require(PNWaitQueue(nullptr, name.c_str(), Drained, nullptr, 1) == PN_ERROR_NO_MANAGER,
            "PNWaitQueue without a manager");
    Require(PNCancelWait(nullptr, name.c_str(), nullptr) == PN_ERROR_NO_MANAGER, "PNCancelWait without a manager");
}

// The map the request would carry: a later entry replaces an earlier one.
bool HeadersAreUtf8(const std::vector<PNHeader>& headers) {
    // Judging the map instead of the list matters for repeated names: if "a" comes first with
    // bytes that are not UTF-8 and then with "x", only "x" counts and the headers pass. Values
    // must not be null, since std::string cannot be built from null; QueueRequest rules that out
    // before it calls this.
    std::map<std::string, std::string> map;
    for (const PNHeader& h : headers) map[h.name] = h.value;
    for (const auto& [name, value] : map) {
        if (!Fuzz::IsPlainUtf8(name) || !Fuzz::IsPlainUtf8(value)) return false;
    }
    return true;
}

// Builds one request from the input, works out from its parts which codes are acceptable, and
// compares. The type is left out of that reckoning; Send checks that what arrives carries a known
// method.
void QueueRequest(PNManager* manager, FuzzedDataProvider& input) {
    const std::string queue = QueueName(input);
    const std::string url = Url(input);
    const int32_t type = input.ConsumeIntegralInRange<int32_t>(-1, 4);

    std::vector<std::string> texts;  // owns the header texts
    std::vector<PNHeader> headers;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 3);
    // The headers keep pointers into these strings. Without the reserve, growing the vector would
    // move the strings and leave earlier pointers dangling; room for two texts per header is
    // exactly what the loop uses.
    texts.reserve(2 * count);
    bool nullEntry = false;
    for (size_t i = 0; i < count; ++i) {
        texts.push_back(CText(input, 12));
        texts.push_back(CText(input, 24));
        // About one header in sixteen loses its value. The name is always kept.
        const bool drop = input.ConsumeIntegralInRange<int>(0, 15) == 0;
        nullEntry = nullEntry || drop;
        headers.push_back(PNHeader{texts[2 * i].c_str(), drop ? nullptr : texts[2 * i + 1].c_str()});
    }
    const PNHeaderList headerList{headers.empty() ? nullptr : headers.data(), static_cast<uint32_t>(headers.size())};

    const std::string body = input.ConsumeRandomLengthString(64);
    // Gives a null pointer with the true size. With an empty body this is simply "no body", which
    // is why the check below also asks that the body is not empty.
    const bool bodyWithoutData = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const PNBody bodyArgument{bodyWithoutData ? nullptr : body.data(), static_cast<uint32_t>(body.size())};

    std::vector<int32_t> statuses;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
        // Half of the statuses are 200, which Send returns once its answers are used up, so many
        // requests can be delivered in the end.
        statuses.push_back(input.ConsumeBool() ? 200 : input.ConsumeIntegral<int32_t>());
    }
    const bool statusesWithoutItems = input.ConsumeIntegralInRange<int>(0, 15) == 0;
    const PNStatusList statusList{statusesWithoutItems ? nullptr : statuses.data(),
                                  static_cast<uint32_t>(statuses.size())};
    const bool defaultStatuses = input.ConsumeBool();
    const bool withHeaders = input.ConsumeBool();
    const bool withBody = input.ConsumeBool();

    const int32_t code = PNQueueRequest(manager, queue.c_str(), type, url.c_str(), withHeaders ? &headerList : nullptr,
                                        withBody ? &bodyArgument : nullptr, defaultStatuses ? nullptr : &statusList);
    Require(OneOf(code, {PN_OK, PN_ERROR_MISSING_ARGUMENT, PN_ERROR_BAD_URL, PN_ERROR_QUEUE_REQUEST}),
            "PNQueueRequest gave a code outside its set");
    // A fault counts only if its argument is really passed: a null header value does not matter
    // when withHeaders is false. A null array is a fault only with a count or size above zero.
    const bool incomplete = (withHeaders && nullEntry) || (withBody && bodyWithoutData && !body.empty()) ||
                            (!defaultStatuses && statusesWithoutItems && !statuses.empty());
    if (!Pendra::MatchesUrlPattern(url)) {
        // Which of two faults is named first is not documented.
        Require(code == PN_ERROR_BAD_URL || (incomplete && code == PN_ERROR_MISSING_ARGUMENT),
                "a URL outside the pattern was taken");
    } else if (incomplete) {
        Require(code == PN_ERROR_MISSING_ARGUMENT, "an incomplete request was taken");
    } else if (withHeaders && !HeadersAreUtf8(headers)) {
        Require(code == PN_ERROR_QUEUE_REQUEST, "headers that are not UTF-8 were taken");
    } else {
        // Failure stays allowed for a complete request, because the database may hold a table of
        // another shape or may not be a proper SQLite file.
        Require(OneOf(code, {PN_OK, PN_ERROR_QUEUE_REQUEST}), "a complete request was refused");
    }
}

// Makes up to eight calls on a live manager while its threads deliver, and stops early when the
// input is used up. After most calls the same function is called again with a missing argument,
// which must be refused whatever state the manager is in.
void Drive(PNManager* manager, Context& run, FuzzedDataProvider& input) {
    for (size_t step = input.ConsumeIntegralInRange<size_t>(0, 8); step > 0 && input.remaining_bytes() > 0; --step) {
        const std::string queue = QueueName(input);
        switch (input.ConsumeIntegralInRange<int>(0, 6)) {
            // Two of the seven values queue a request, so that the other calls more often find
            // something to work on.
            case 0:
            case 1: QueueRequest(manager, input); break;
            case 2: {
                int32_t size = -7;
                const int32_t code = PNGetQueueSize(manager, queue.c_str(), &size);
                Require(OneOf(code, {PN_OK, PN_ERROR_QUEUE_SIZE}), "PNGetQueueSize gave a code outside its set");
                // On success the size cannot be negative; on failure the -7 must still be there.
                Require(code == PN_OK ? size >= 0 : size == -7, "PNGetQueueSize size");
                Require(PNGetQueueSize(manager, queue.c_str(), nullptr) == PN_ERROR_MISSING_ARGUMENT,
                        "PNGetQueueSize without size");
                Require(PNGetQueueSize(manager, nullptr, &size) == PN_ERROR_MISSING_ARGUMENT,
                        "PNGetQueueSize without queue");
                break;
            }
            case 3: {
                // An address the library cannot hand out as a list, so an untouched pointer can be
                // told from a written one.
                PNQueueList* const sentinel = reinterpret_cast<PNQueueList*>(&run);
                PNQueueList* list = sentinel;
                const int32_t code = PNListQueues(manager, &list);
                Require(OneOf(code, {PN_OK, PN_ERROR_LIST}), "PNListQueues gave a code outside its set");
                if (code != PN_OK) {
                    Require(list == sentinel, "a failed PNListQueues wrote *list");
                    break;
                }
                Require(list != nullptr && list != sentinel, "PNListQueues gave no list");
                Require((list->count == 0) == (list->names == nullptr), "queue names and count disagree");
                std::u16string previous;
                for (uint32_t i = 0; i < list->count; ++i) {
                    Require(list->names[i] != nullptr, "a null queue name");
                    // The order is that of UTF-16 units, which differs from byte order beyond
                    // U+FFFF: U+1F600 starts with the unit D83D and comes before U+FF5E, although
                    // its UTF-8 bytes start with F0 and the other's with EF. Being strict, the
                    // comparison also rules out duplicates.
                    const std::u16string name = Strings::ToUtf16(list->names[i]);
                    Require(i == 0 || previous < name, "queue names out of order");
                    previous = name;
                }
                Require(PNQueuesFree(list) == PN_OK, "PNQueuesFree");
                Require(PNListQueues(manager, nullptr) == PN_ERROR_MISSING_ARGUMENT, "PNListQueues without list");
                break;
            }
            case 4: {
                // Drained may run inside this call when the immediate check is asked for and the
                // queue is empty. It takes the mutex of run, which is not held here.
                const int32_t code = PNWaitQueue(manager, queue.c_str(), Drained, &run, input.ConsumeIntegral<uint8_t>());
                Require(OneOf(code, {PN_OK, PN_ERROR_WAIT}), "PNWaitQueue gave a code outside its set");
                Require(PNWaitQueue(manager, queue.c_str(), nullptr, &run, 0) == PN_ERROR_MISSING_ARGUMENT,
                        "PNWaitQueue without callback");
                Require(PNWaitQueue(manager, nullptr, Drained, &run, 0) == PN_ERROR_MISSING_ARGUMENT,
                        "PNWaitQueue without queue");
                break;
            }
            case 5: {
                // Waits in a run are registered with &run, so null passes a context that no wait
                // was given.
                const int32_t code = PNCancelWait(manager, queue.c_str(), input.ConsumeBool() ? &run : nullptr);
                Require(OneOf(code, {PN_OK, PN_ERROR_CANCEL_WAIT}), "PNCancelWait gave a code outside its set");
                Require(PNCancelWait(manager, nullptr, &run) == PN_ERROR_MISSING_ARGUMENT, "PNCancelWait without queue");
                break;
            }
            default: {
                const int32_t code = PNCleanupQueue(manager, queue.c_str());
                Require(OneOf(code, {PN_OK, PN_ERROR_CLEANUP}), "PNCleanupQueue gave a code outside its set");
                Require(PNCleanupQueue(manager, nullptr) == PN_ERROR_MISSING_ARGUMENT, "PNCleanupQueue without queue");
            }
        }
    }
}

bool OnlyAcceptsLeft(Context& run) {
    std::lock_guard<std::mutex> lock(run.mutex);
    for (size_t i = run.next; i < run.answers.size(); ++i) {
        if (run.answers[i] != 200) return false;
    }
    return true;
}

// True when nothing will happen to the queue before the manager goes but
// what a retry delay holds back: it is empty, nothing is scheduled (a
// parked head holds it), its next attempt waits for a delay, or its head
// was refused a 200 and the callback has nothing else left to answer.
bool Settled(PNManager* manager, Context& run, const std::string& name) {
    int32_t size = 0;
    if (PNGetQueueSize(manager, name.c_str(), &size) == PN_OK && size == 0) return true;
    PNQueueState state{};
    state.size = sizeof state;
    if (PNGetQueueState(manager, name.c_str(), &state) != PN_OK) return false;
    if (state.nextAttemptMs != 0) return true;
    return state.headAttempts > 0 && state.headLastStatus == 200 && OnlyAcceptsLeft(run);
}

// Waits until every queue the manager knows has settled, so that refused
// attempts come back when their delay is 0 and refills run before the
// manager goes. It wakes on each send and drain; an outcome is recorded
// after its send returns, so it also looks again after short pauses. A
// bound ends the wait for a queue the checks above cannot tell.
void Settle(PNManager* manager, Context& run) {
    PNQueueList* list = nullptr;
    if (PNListQueues(manager, &list) != PN_OK) return;
    const std::vector<std::string> names(list->names, list->names + list->count);
    PNQueuesFree(list);
    for (const std::string& name : names) PNWaitQueue(manager, name.c_str(), Drained, &run, 0);
    const auto settled = [&] {
        for (const std::string& name : names) {
            if (!Settled(manager, run, name)) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    auto pause = std::chrono::microseconds(20);
    std::unique_lock<std::mutex> lock(run.mutex);
    for (;;) {
        const uint64_t seen = run.events;
        lock.unlock();
        if (settled()) return;
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        if (run.changed.wait_until(lock, std::min(deadline, now + pause), [&] { return run.events != seen; })) {
            pause = std::chrono::microseconds(20);
        } else {
            pause = std::min(pause * 2, std::chrono::microseconds(1000));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gDatabase = Fuzz::ScratchFolder() + "/requests.db";
    std::atexit(RemoveDatabase);
    RemoveDatabase();
    const PNManagerConfig config{1, 1, 1};
    PNManager* manager = nullptr;
    Require(PNManagerAlloc(&config, gDatabase.c_str(), Send, nullptr, &manager, nullptr, nullptr) == PN_OK &&
                PNManagerFree(&manager) == PN_OK,
            "cannot make the store's file");
    const int fd = ::open(gDatabase.c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0, "cannot read the store's file");
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        gStoreFile.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    Require(!gStoreFile.empty(), "the store's file is empty");
    RemoveDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    CheckArguments(input);

    RemoveDatabase();
    WriteDatabase(input);
    // Declared before the manager is created and destroyed after it is freed, so callbacks on
    // worker threads have a valid context throughout.
    Context run;
    for (size_t n = input.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) {
        run.answers.push_back(input.ConsumeBool() ? 200 : input.ConsumeIntegral<int32_t>());
    }
    // Zero is drawn for threads, batch and retry delay as well, so the lower edge of the
    // configuration is covered.
    const PNManagerConfig config{input.ConsumeIntegralInRange<uint32_t>(0, 2), input.ConsumeIntegralInRange<uint32_t>(0, 3),
                                 input.ConsumeIntegralInRange<uint32_t>(0, 1)};
    const bool withError = input.ConsumeBool();
    PNManager* manager = nullptr;
    void* error = &run;  // must be nulled or replaced when asked for
    uint32_t errorSize = 0;
    // The size pointer is passed even when no error is asked for; that pairing is allowed, while
    // an error pointer without a size is refused, as CheckArguments shows.
    const int32_t code =
        PNManagerAlloc(&config, gDatabase.c_str(), Send, &run, &manager, withError ? &error : nullptr, &errorSize);
    Require(OneOf(code, {PN_OK, PN_ERROR_CREATE}), "PNManagerAlloc gave a code outside its set");
    if (code != PN_OK) {
        Require(manager == nullptr, "a failed PNManagerAlloc wrote *manager");
        // Every failure of construction is described, short of memory.
        Require(!withError || error != nullptr, "a failed PNManagerAlloc gave no error record");
        if (withError) {
            // The record belongs to the caller, and is parsed before it is released below.
            const Common::Error parsed = Common::ParseSerializedError(static_cast<const uint8_t*>(error), errorSize);
            Require(parsed.GetCode() != 0, "PNManagerAlloc handed out an unreadable error");
            delete[] static_cast<uint8_t*>(error);
        }
        return 0;
    }
    Require(manager != nullptr, "PNManagerAlloc gave no manager");
    Require(!withError || error == nullptr, "a successful PNManagerAlloc left *error");
    // Drawn before Drive, which may use up the input: an exhausted input gives false, and long
    // runs would then not settle.
    const bool settle = input.ConsumeBool();
    Drive(manager, run, input);
    if (settle) Settle(manager, run);
    // Waits for deliveries in progress, so no callback uses run after this. The handle must be
    // nulled as well.
    Require(PNManagerFree(&manager) == PN_OK && manager == nullptr, "PNManagerFree");
    return 0;
}
