// The result behind Sqlite::QueryResult, reached only through this factory.
#pragma once

#include <memory>

#include "sqlite/query_result.h"
#include "sqlite/sqlite_statement.h"

namespace Sqlite {

// A result over `statement`, stepped once: on its first row, or ended.
// A failing step throws the library error with the site "MoveNext".
std::unique_ptr<QueryResult> StartQueryResult(std::shared_ptr<SqliteStatement> statement);

}  // namespace Sqlite
