/*
 * Reads the rows of a compiled statement through the QueryResult interface. StartQueryResult takes
 * a share of the statement and steps it once, so a caller starts on the first row or on an ended
 * result. From there MoveNext advances and records the end in one flag, which the value getters
 * test before they touch a column. Values are read straight from SQLite's current row and copied
 * out, so they outlive the next step.
 */
#include "sqlite/sqlite_query.h"

#include <string>
#include <utility>

#include "common/catalog.h"
#include "common/error.h"
#include "sqlite/sqlite_error.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

class SqliteQueryResult final : public QueryResult {
public:
    explicit SqliteQueryResult(std::shared_ptr<SqliteStatement> statement) : statement(std::move(statement)) {}
    ~SqliteQueryResult() override = default;

    bool IsValid() const override { return !ended; }
    void MoveNext() override;
    int32_t GetInt32(uint32_t index) const override;
    int64_t GetInt64(uint32_t index) const override;
    bool GetBool(uint32_t index) const override;
    double GetDouble(uint32_t index) const override;
    std::u16string GetString(uint32_t index) const override;
    std::string GetNarrowString(uint32_t index) const override;
    std::vector<uint8_t> GetBlob(uint32_t index) const override;
    bool IsNull(uint32_t index) const override;
    int GetColumnCount() const override;
    std::string GetColumnName(uint32_t index) const override;
    int GetColumnType(uint32_t index) const override;
    std::string GetColumnDeclType(uint32_t index) const override;

private:
    sqlite3_stmt* Handle() const { return statement->GetHandle(); }
    void EnsureIsValid() const;
    // Checks `index` and hands it on as SQLite's int column number.
    int VerifyIndex(uint32_t index) const;
    // Both guards, in the order every getter runs them.
    int CheckedColumn(uint32_t index) const;
    [[noreturn]] void ThrowNotString(uint32_t index, const Common::ErrorSite& site) const;

    // Shared ownership keeps the compiled statement from being finalized while this result still
    // reads from it.
    std::shared_ptr<SqliteStatement> statement;
    // Starts false so that the first MoveNext, made by StartQueryResult, gets past EnsureIsValid.
    bool ended = false;
};

void SqliteQueryResult::MoveNext() {
    // Stepping again after SQLITE_DONE could run the statement from the start, so an ended result
    // throws instead.
    EnsureIsValid();
    const int result = sqlite3_step(Handle());
    // Both codes are success: a row is ready, or there are no more. Anything else, SQLITE_BUSY
    // included, throws and leaves the flag as it was.
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        throw MakeSqliteError(PN_SITE, result, sqlite3_db_handle(Handle()), statement->GetSql());
    }
    ended = result == SQLITE_DONE;
}

// SQLite converts where the stored type differs: NULL reads as 0, and a wider integer keeps its
// low 32 bits, so 4294967297 reads as 1.
int32_t SqliteQueryResult::GetInt32(uint32_t index) const { return sqlite3_column_int(Handle(), CheckedColumn(index)); }

int64_t SqliteQueryResult::GetInt64(uint32_t index) const {
    return sqlite3_column_int64(Handle(), CheckedColumn(index));
}

bool SqliteQueryResult::GetBool(uint32_t index) const {
    return sqlite3_column_int(Handle(), CheckedColumn(index)) != 0;
}

double SqliteQueryResult::GetDouble(uint32_t index) const {
    return sqlite3_column_double(Handle(), CheckedColumn(index));
}

std::u16string SqliteQueryResult::GetString(uint32_t index) const {
    const int column = CheckedColumn(index);
    // In a UTF-8 database the UTF-8 text is the stored bytes themselves,
    // with nothing converted; ASCII widens unit by unit to what SQLite's own
    // conversion gives. Any other byte is left to SQLite.
    const auto* bytes = sqlite3_column_text(Handle(), column);
    // SQLite answers a null pointer for a NULL value, which is reported rather than turned into an
    // empty string.
    if (bytes == nullptr) ThrowNotString(index, PN_SITE);
    // Counts the leading ASCII bytes. "abc" stops at the zero with length 3 and is widened
    // directly; "é" stops at its first byte, 0xC3, and goes on to sqlite3_column_text16.
    size_t length = 0;
    while (bytes[length] != 0 && bytes[length] < 0x80) ++length;
    if (bytes[length] == 0) return std::u16string(bytes, bytes + length);
    // This call may convert the value and invalidate the earlier pointer, so `bytes` must not be
    // used from here on.
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(Handle(), column));
    if (text == nullptr) ThrowNotString(index, PN_SITE);
    return std::u16string(text);
}

std::string SqliteQueryResult::GetNarrowString(uint32_t index) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(Handle(), CheckedColumn(index)));
    if (text == nullptr) ThrowNotString(index, PN_SITE);
    // Ends at the first zero byte; GetBlob is the getter that keeps embedded zeros.
    return std::string(text);
}

std::vector<uint8_t> SqliteQueryResult::GetBlob(uint32_t index) const {
    const int column = CheckedColumn(index);
    // The pointer first: asking for it may convert the value, which changes
    // its byte count.
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(Handle(), column));
    const int bytes = sqlite3_column_bytes(Handle(), column);
    // SQLite gives a null pointer for a zero-length blob as well, so NULL and empty look the same
    // here; IsNull tells them apart.
    if (data == nullptr || bytes <= 0) return {};
    return std::vector<uint8_t>(data, data + bytes);
}

bool SqliteQueryResult::IsNull(uint32_t index) const {
    return sqlite3_column_type(Handle(), CheckedColumn(index)) == SQLITE_NULL;
}

// Needs no row, since the count belongs to the compiled statement; it still answers after the end.
int SqliteQueryResult::GetColumnCount() const { return sqlite3_column_count(Handle()); }

std::string SqliteQueryResult::GetColumnName(uint32_t index) const {
    // Checks just the index, so column names can be read even when the query gave no rows.
    const char* name = sqlite3_column_name(Handle(), VerifyIndex(index));
    return name != nullptr ? name : "";
}

int SqliteQueryResult::GetColumnType(uint32_t index) const {
    // Ask for the type before reading the value: once a getter has made SQLite convert it, the
    // type reported is undefined.
    return sqlite3_column_type(Handle(), CheckedColumn(index));
}

std::string SqliteQueryResult::GetColumnDeclType(uint32_t index) const {
    // Null for a column that is an expression rather than a table column; the caller gets an empty
    // string.
    const char* type = sqlite3_column_decltype(Handle(), CheckedColumn(index));
    return type != nullptr ? type : "";
}

void SqliteQueryResult::EnsureIsValid() const {
    if (ended) Common::ThrowError(kEndOfResultError, Common::GetCatalogText(Common::kMsgEndOfResult), PN_SITE);
}

int SqliteQueryResult::VerifyIndex(uint32_t index) const {
    // Compared unsigned, so an index passed as -1 is out of range too.
    if (index >= static_cast<uint32_t>(sqlite3_column_count(Handle()))) {
        Common::ThrowError(kFieldIndexError, Common::GetCatalogText(Common::kMsgFieldIndex), PN_SITE);
    }
    // The cast keeps the value, because the index is below a count that is itself an int.
    return static_cast<int>(index);
}

int SqliteQueryResult::CheckedColumn(uint32_t index) const {
    // Checked first, so an ended result reports its end even when the index is wrong too.
    EnsureIsValid();
    return VerifyIndex(index);
}

void SqliteQueryResult::ThrowNotString(uint32_t index, const Common::ErrorSite& site) const {
    const std::u16string message = Strings::FormatPositional(Common::GetCatalogText(Common::kMsgColumnNotString),
                                                             {Strings::ToUtf16(std::to_string(index))});
    Common::ThrowError(kColumnNotStringError, message.c_str(), site);
}

}  // namespace

std::unique_ptr<QueryResult> StartQueryResult(std::shared_ptr<SqliteStatement> statement) {
    auto result = std::make_unique<SqliteQueryResult>(std::move(statement));
    // If this first step throws, the unique_ptr destroys the result and gives up its share of the
    // statement.
    result->MoveNext();
    return result;
}

}  // namespace Sqlite
