// The command behind Sqlite::Command, reached only through this factory.
#pragma once

#include <memory>

#include "sqlite/command.h"
#include "sqlite/sqlite_statement.h"

namespace Sqlite {

std::unique_ptr<Command> CreateSqliteCommand(std::shared_ptr<SqliteStatement> statement);

}  // namespace Sqlite
