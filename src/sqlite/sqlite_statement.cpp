#include "sqlite/sqlite_statement.h"

#include <climits>
#include <vector>

#include "common/catalog.h"
#include "common/error.h"
#include "sqlite/sqlite_error.h"
#include "strings/utf8.h"

namespace Sqlite {

SqliteStatement::SqliteStatement(sqlite3* database, const std::u16string& text) : sql(text) { CompileQuery(database); }

SqliteStatement::~SqliteStatement() { sqlite3_finalize(handle); }

void SqliteStatement::CompileQuery(sqlite3* database) {
    // A text too long for an int byte count is read up to its terminating
    // zero; SQLite then refuses it as too big.
    const int byteLength = sql.size() <= INT_MAX / 2 ? static_cast<int>(2 * sql.size()) : -1;
    sqlite3_stmt* compiled = nullptr;
    const void* tail = nullptr;
    const int result = sqlite3_prepare16_v2(database, sql.c_str(), byteLength, &compiled, &tail);
    if (result != SQLITE_OK) throw MakeSqliteError(PN_SITE, result, database, sql);
    if (compiled == nullptr)
        Common::ThrowError(kEmptyStatementError, Common::GetCatalogText(Common::kMsgEmptyStatement), PN_SITE);
    // SQLite stops reading at a zero unit, so comparing with the end rather
    // than testing the unit at the tail also refuses text hidden behind one.
    if (static_cast<const char16_t*>(tail) != sql.c_str() + sql.size()) {
        sqlite3_finalize(compiled);
        const std::u16string message =
            Strings::FormatPositional(Common::GetCatalogText(Common::kMsgCompileStatement), {sql});
        Common::ThrowError(kCompileStatementError, message.c_str(), PN_SITE);
    }
    handle = compiled;
}

}  // namespace Sqlite
