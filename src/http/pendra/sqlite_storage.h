// SqliteStorage: every submitted request, kept in one SQLite table until it
// is delivered or its queue is dropped.
//
// The table "requests" holds one row per request with a status column:
// 0 pending, 1 held in a queue's memory, 2 finished (never written; purged
// at open). Every operation compiles its statements anew on the one
// connection. `writeMutex` serializes the operations that write, so that a
// transaction of one thread never takes in another thread's statement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/non_copyable.h"
#include "http/pendra/request.h"

namespace Sqlite {
class Connection;
class QueryResult;
}

namespace Pendra {

enum class RequestStatus : int32_t { Pending = 0, Loaded = 1, Finished = 2 };

class SqliteStorage : Common::NonCopyable {
public:
    // Opens (creating when missing) the database and prepares it: creates the
    // table, deletes finished rows, turns loaded rows back into pending ones.
    explicit SqliteStorage(const std::u16string& path);
    virtual ~SqliteStorage();

    // Writes the request with status 0, replacing a row with the same id,
    // and with `loaded` marks it loaded in the same transaction. Throws when
    // the transaction did not commit; nothing of it is then stored.
    void StoreRequest(const Request& request, bool loaded = false);
    // The oldest pending rows of the queue, at most `limit` (a signed 32-bit
    // limit: above 2147483647 means no limit), all marked loaded in one
    // transaction once read. Throws when the batch cannot be read or marked;
    // no row is then marked.
    RequestBatch FetchPending(const std::u16string& queue, uint32_t limit);
    void MarkLoaded(const Common::Guid& id);
    void DeleteRequest(const Common::Guid& id);
    void DeleteQueue(const std::u16string& queue);
    // Rows of the queue whose status is not 2.
    int64_t CountRequests(const std::u16string& queue);
    std::vector<std::u16string> ListQueueNames();

private:
    void Initialize();
    Request ReadRequest(const Sqlite::QueryResult& row);
    void ExecuteWithText(const std::u16string& statement, const std::u16string& text);
    // Runs `writes` in one transaction, rolled back when they throw.
    template <typename Writes>
    void InTransaction(Writes&& writes);

    std::shared_ptr<Sqlite::Connection> connection;
    std::mutex writeMutex;
};

// The column text forms, shared with tests and tools that read the file.
std::string EncodeHeaders(const std::map<std::string, std::string>& headers);
std::map<std::string, std::string> DecodeHeaders(const std::string& text);
std::string EncodeAllowedStatus(const std::vector<int32_t>& statuses);
// Throws 0x2B90006 for a piece that is not a signed 32-bit decimal.
std::vector<int32_t> DecodeAllowedStatus(const std::string& text);

}  // namespace Pendra
