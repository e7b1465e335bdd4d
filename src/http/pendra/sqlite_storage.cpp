#include "http/pendra/sqlite_storage.h"

#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "common/time/datetime_impl.h"
#include "common/time/time_format_iso.h"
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
const std::u16string kDeleteFinished = u"DELETE FROM requests WHERE status = 2";
const std::u16string kResetLoaded = u"UPDATE requests set status = 0 where status = 1";
const std::u16string kInsert =
    u"INSERT OR REPLACE INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
    u"VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)";
const std::u16string kSelectPending =
    u"SELECT * from requests where queue = ? and status = 0 ORDER BY creationTime ASC LIMIT ?";
const std::u16string kMarkLoaded = u"UPDATE requests set status = 1 where id = ?";
const std::u16string kDeleteRequest = u"DELETE FROM requests WHERE id = ?";
const std::u16string kDeleteQueue = u"DELETE FROM requests WHERE queue = ?";
const std::u16string kCount = u"SELECT count(*) from requests where queue = ? and status <> 2";
const std::u16string kDistinctQueues = u"SELECT DISTINCT queue from requests";

// Date and time, with the zone, with milliseconds: the store's one form.
const Common::TimeFormatISO& CreationTimeFormat() {
    static const Common::TimeFormatISO format(2, 0, true);
    return format;
}

std::u16string IdText(const Common::Guid& id) { return Strings::ToUtf16(Common::GuidToString(id)); }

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

}  // namespace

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
    std::map<std::string, std::string> headers;
    // A value that is neither an object nor null has no members: no headers.
    if (!value.isObject()) return headers;
    for (const std::string& name : value.getMemberNames()) headers[name] = MemberText(value[name]);
    return headers;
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

SqliteStorage::SqliteStorage(const std::u16string& path) : connection(Sqlite::OpenConnection(path)) {
    Initialize();
}

SqliteStorage::~SqliteStorage() = default;

void SqliteStorage::Initialize() {
    for (const std::u16string* statement : {&kCreateTable, &kDeleteFinished, &kResetLoaded}) {
        connection->CreateCommand(*statement)->ExecuteNonQuery();
    }
}

template <typename Writes>
void SqliteStorage::InTransaction(Writes&& writes) {
    connection->BeginTransaction();
    try {
        writes();
        connection->Commit();
    } catch (...) {
        try {
            connection->Rollback();
        } catch (...) {
            // A failed commit may have ended the transaction already.
        }
        throw;
    }
}

void SqliteStorage::StoreRequest(const Request& request, bool loaded) {
    std::u16string creationTime;
    CreationTimeFormat().Format(request.creationTime, creationTime);
    auto command = connection->CreateCommand(kInsert);
    command->BindString(1, IdText(request.id));
    command->BindString(2, request.queue);
    command->BindInt32(3, request.type);
    command->BindString(4, request.url);
    command->BindString(5, Strings::ToUtf16(EncodeHeaders(request.headers)));
    command->BindBlob(6, request.body);  // empty: NULL
    command->BindString(7, Strings::ToUtf16(EncodeAllowedStatus(request.allowedStatus)));
    command->BindString(8, creationTime);
    std::lock_guard<std::mutex> guard(writeMutex);
    InTransaction([&] {
        command->ExecuteNonQuery();
        if (loaded) ExecuteWithText(kMarkLoaded, IdText(request.id));
    });
}

RequestBatch SqliteStorage::FetchPending(const std::u16string& queue, uint32_t limit) {
    auto command = connection->CreateCommand(kSelectPending);
    command->BindString(1, queue);
    command->BindInt32(2, static_cast<int32_t>(limit));
    RequestBatch batch;
    std::lock_guard<std::mutex> guard(writeMutex);
    {
        auto row = command->ExecuteQuery();
        for (; row->IsValid(); row->MoveNext()) batch.push_back(ReadRequest(*row));
    }
    if (batch.empty()) return batch;
    command.reset();
    InTransaction([&] {
        for (const Request& request : batch) ExecuteWithText(kMarkLoaded, IdText(request.id));
    });
    return batch;
}

Request SqliteStorage::ReadRequest(const Sqlite::QueryResult& row) {
    Request request;
    request.id = Strings::ToGuid(row.GetString(0));
    request.queue = row.GetString(1);
    request.type = row.GetInt32(2);
    request.url = row.GetString(3);
    request.headers = DecodeHeaders(Strings::ToUtf8(row.GetString(4)));
    request.body = row.GetBlob(5);
    request.allowedStatus = DecodeAllowedStatus(Strings::ToUtf8(row.GetString(6)));
    // An unreadable text leaves the creation time invalid; not an error.
    CreationTimeFormat().Parse(row.GetString(7), request.creationTime);
    return request;
}

void SqliteStorage::ExecuteWithText(const std::u16string& statement, const std::u16string& text) {
    auto command = connection->CreateCommand(statement);
    command->BindString(1, text);
    command->ExecuteNonQuery();
}

void SqliteStorage::MarkLoaded(const Common::Guid& id) {
    std::lock_guard<std::mutex> guard(writeMutex);
    ExecuteWithText(kMarkLoaded, IdText(id));
}

void SqliteStorage::DeleteRequest(const Common::Guid& id) {
    std::lock_guard<std::mutex> guard(writeMutex);
    ExecuteWithText(kDeleteRequest, IdText(id));
}

void SqliteStorage::DeleteQueue(const std::u16string& queue) {
    std::lock_guard<std::mutex> guard(writeMutex);
    ExecuteWithText(kDeleteQueue, queue);
}

int64_t SqliteStorage::CountRequests(const std::u16string& queue) {
    auto command = connection->CreateCommand(kCount);
    command->BindString(1, queue);
    auto result = command->ExecuteQuery();
    return result->IsValid() ? result->GetInt64(0) : 0;
}

std::vector<std::u16string> SqliteStorage::ListQueueNames() {
    auto command = connection->CreateCommand(kDistinctQueues);
    std::vector<std::u16string> names;
    for (auto row = command->ExecuteQuery(); row->IsValid(); row->MoveNext()) names.push_back(row->GetString(0));
    return names;
}

}  // namespace Pendra
