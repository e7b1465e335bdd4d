/*
 * Runs one prepared statement on behalf of Command: values are bound to its parameters, then it is
 * either stepped once for its effect or handed on to a QueryResult that reads its rows. Bindings
 * survive a statement reset, so a command can run again with only some values changed. Failed
 * binds, resets and steps are thrown as errors, while the parameter lookups report a miss through
 * their return value.
 */
#include "sqlite/sqlite_command.h"

#include <climits>
#include <utility>

#include "common/error.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/sqlite_query.h"

namespace Sqlite {
namespace {

class SqliteCommand final : public Command {
public:
    explicit SqliteCommand(std::shared_ptr<SqliteStatement> statement) : statement(std::move(statement)) {}
    ~SqliteCommand() override = default;

    void BindInt32(int index, int32_t value) override;
    void BindInt64(int index, int64_t value) override;
    void BindBool(int index, bool value) override;
    void BindDouble(int index, double value) override;
    void BindNarrowString(int index, const std::string& value) override;
    void BindString(int index, const std::u16string& value) override;
    void BindBlob(int index, const std::vector<uint8_t>& value) override;
    int GetParameterIndex(const std::string& name) override;
    std::string GetParameterName(int index) override;
    int GetParameterCount() override;
    void Reset(int index) override;
    void ResetBindings() override;

    void ExecuteNonQuery() override;
    std::unique_ptr<QueryResult> ExecuteQuery() override;
    void ResetAll() override;
    void ResetStatement() override;

private:
    sqlite3_stmt* Handle() const { return statement->GetHandle(); }

    // Shared with the results of ExecuteQuery: a result can outlive its command, as when
    // OpenConnection reads the journal mode from a temporary one. Resetting the statement here
    // also rewinds it under a result still reading it.
    std::shared_ptr<SqliteStatement> statement;
};

// SQLite's int lengths cannot describe values of 2 GiB or more; those go
// through the 64-bit calls, which refuse them as too big instead of binding
// a truncated length.
bool FitsInt(uint64_t bytes) { return bytes <= INT_MAX; }

// Parameter indexes start at 1, unlike column indexes. As with every bind, SQLite refuses an index
// out of range, and also a statement that was stepped and not reset since.
void SqliteCommand::BindInt32(int index, int32_t value) {
    ThrowIfFailed(PN_SITE, sqlite3_bind_int(Handle(), index, value), *statement);
}

void SqliteCommand::BindInt64(int index, int64_t value) {
    ThrowIfFailed(PN_SITE, sqlite3_bind_int64(Handle(), index, value), *statement);
}

// A bool is stored as the integer 0 or 1, and fails as that bind does.
void SqliteCommand::BindBool(int index, bool value) { BindInt32(index, value ? 1 : 0); }

// SQLite stores a NaN as NULL.
void SqliteCommand::BindDouble(int index, double value) {
    ThrowIfFailed(PN_SITE, sqlite3_bind_double(Handle(), index, value), *statement);
}

// SQLITE_TRANSIENT makes SQLite copy the value before the call returns, so the caller's string may
// go away at once. The length is passed explicitly, so zero bytes inside the value are bound too,
// though GetNarrowString reads only up to the first.
void SqliteCommand::BindNarrowString(int index, const std::string& value) {
    const uint64_t bytes = value.size();
    const int result = FitsInt(bytes)
                           ? sqlite3_bind_text(Handle(), index, value.data(), static_cast<int>(bytes), SQLITE_TRANSIENT)
                           : sqlite3_bind_text64(Handle(), index, value.data(), bytes, SQLITE_TRANSIENT, SQLITE_UTF8);
    ThrowIfFailed(PN_SITE, result, *statement);
}

void SqliteCommand::BindString(int index, const std::u16string& value) {
    // SQLite wants bytes, not units, and the product is formed in 64 bits: 2^30 units make
    // 2147483648 bytes, one more than INT_MAX, and take the 64-bit call.
    const uint64_t bytes = 2 * uint64_t{value.size()};
    const int result =
        FitsInt(bytes) ? sqlite3_bind_text16(Handle(), index, value.data(), static_cast<int>(bytes), SQLITE_TRANSIENT)
                       : sqlite3_bind_text64(Handle(), index, reinterpret_cast<const char*>(value.data()), bytes,
                                             SQLITE_TRANSIENT, SQLITE_UTF16);
    ThrowIfFailed(PN_SITE, result, *statement);
}

// An empty blob is therefore bound as NULL: GetBlob reads it back as empty, but IsNull answers
// true and a NOT NULL column refuses it.
void SqliteCommand::BindBlob(int index, const std::vector<uint8_t>& value) {
    // SQLite binds NULL for a null pointer, and an empty vector may have none.
    const void* data = value.empty() ? nullptr : value.data();
    const uint64_t bytes = value.size();
    const int result = FitsInt(bytes)
                           ? sqlite3_bind_blob(Handle(), index, data, static_cast<int>(bytes), SQLITE_TRANSIENT)
                           : sqlite3_bind_blob64(Handle(), index, data, bytes, SQLITE_TRANSIENT);
    ThrowIfFailed(PN_SITE, result, *statement);
}

// The name includes its prefix character, as in ":id". An unknown name gives 0, which no bind
// accepts.
int SqliteCommand::GetParameterIndex(const std::string& name) {
    return sqlite3_bind_parameter_index(Handle(), name.c_str());
}

std::string SqliteCommand::GetParameterName(int index) {
    // Null for a nameless "?" and for an index out of range; a std::string must not be built from
    // it.
    const char* name = sqlite3_bind_parameter_name(Handle(), index);
    return name != nullptr ? name : "";
}

// This is the largest parameter index, not the number of distinct parameters: a statement using
// only "?5" answers 5.
int SqliteCommand::GetParameterCount() { return sqlite3_bind_parameter_count(Handle()); }

// Sets a single parameter to NULL; unlike ResetStatement it does not rewind the statement.
void SqliteCommand::Reset(int index) { ThrowIfFailed(PN_SITE, sqlite3_bind_null(Handle(), index), *statement); }

void SqliteCommand::ResetBindings() { ThrowIfFailed(PN_SITE, sqlite3_clear_bindings(Handle()), *statement); }

void SqliteCommand::ExecuteNonQuery() {
    const int result = sqlite3_step(Handle());
    if (result != SQLITE_ROW && result != SQLITE_DONE) {
        throw MakeSqliteError(PN_SITE, result, sqlite3_db_handle(Handle()), statement->GetSql());
    }
    // Until it is reset, the statement refuses new binds, and one stopped at a row keeps its read
    // transaction open.
    ResetStatement();
}

std::unique_ptr<QueryResult> SqliteCommand::ExecuteQuery() { return StartQueryResult(statement); }

void SqliteCommand::ResetAll() {
    ResetStatement();
    ResetBindings();
}

// sqlite3_reset returns the error of the last step if that step failed, although the statement is
// rewound all the same. A throw here can thus repeat an earlier failure, and ResetAll then leaves
// the bindings as they were.
void SqliteCommand::ResetStatement() { ThrowIfFailed(PN_SITE, sqlite3_reset(Handle()), *statement); }

}  // namespace

std::unique_ptr<Command> CreateSqliteCommand(std::shared_ptr<SqliteStatement> statement) {
    return std::make_unique<SqliteCommand>(std::move(statement));
}

}  // namespace Sqlite
