// Sqlite::SqliteStatement: one compiled statement, shared by a command and
// the results executed from it, and finalized by whichever of them goes last.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/non_copyable.h"

namespace Sqlite {

class SqliteStatement : private Common::NonCopyable {
public:
    // Compiles `sql` on `database`, which must be open. Throws the library
    // error, 0x1B90004 when the text holds no statement and 0x1B90005 when
    // anything follows the first one.
    SqliteStatement(sqlite3* database, const std::u16string& sql);
    virtual ~SqliteStatement();

    sqlite3_stmt* GetHandle() const { return handle; }
    // The text the statement was compiled from, for error reports.
    const std::u16string& GetSql() const { return sql; }

private:
    void CompileQuery(sqlite3* database);

    sqlite3_stmt* handle = nullptr;
    std::u16string sql;
};

}  // namespace Sqlite
