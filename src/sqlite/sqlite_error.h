// The library error: what a failing SQLite call becomes.
//
// Code 0x1B90001, the message "A SQLite library error. Code: '{result}/
// {primary}/{extended}'; Message: '{SQLite's text}'.", the failing SQL text as
// the wide text field "command" (when there is one), and as reason whatever
// the connection's VFS reports for the failure.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/error.h"

namespace Sqlite {

class SqliteStatement;

constexpr uint32_t kSqliteLibraryError = 0x1B90001;
constexpr uint32_t kOpenDatabaseError = 0x1B90002;
constexpr uint32_t kNotConnectedError = 0x1B90003;
constexpr uint32_t kEmptyStatementError = 0x1B90004;
constexpr uint32_t kCompileStatementError = 0x1B90005;
constexpr uint32_t kColumnNotStringError = 0x1B90006;
constexpr uint32_t kFieldIndexError = 0x1B90007;
constexpr uint32_t kEndOfResultError = 0x1B90008;
constexpr uint32_t kNoDefaultVfsError = 0x1B90009;
constexpr uint32_t kVfsReportError = 0x1B9000D;

// The record kind of errors that carry an SQL text: a copied UTF-16 message,
// then the text; fields "command" (wide) and "$module" (narrow).
extern const Common::ErrorOps CommandErrorOps;

Common::Error MakeCommandError(uint32_t code, const std::u16string& message, const std::u16string& command,
                               const Common::ErrorSite& site);

// Reads the handle's error state; call it right after the failing call.
// `openedWith` is asked for its report when the handle cannot name its VFS
// (a failed open leaves no database file behind the handle).
Common::Error MakeSqliteError(const Common::ErrorSite& site, int result, sqlite3* handle, const std::u16string& sql,
                              sqlite3_vfs* openedWith = nullptr);

// Return when `result` is SQLITE_OK, otherwise throw MakeSqliteError.
void ThrowIfFailed(const Common::ErrorSite& site, int result, sqlite3* handle, const std::u16string& sql);
void ThrowIfFailed(const Common::ErrorSite& site, int result, const SqliteStatement& statement);

}  // namespace Sqlite
