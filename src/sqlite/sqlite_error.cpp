/*
 * Turns a failing SQLite call into an error value that carries the library's message and, where
 * there is one, the SQL text. MakeSqliteError reads the connection's error state, formats the
 * message and hands both texts to MakeCommandError, which packs them into a single block: header,
 * message, zero unit, command, zero unit. The functions in CommandErrorOps later find the texts
 * again by walking that layout, so writer and readers must change together. The ThrowIfFailed
 * overloads are the short way in for callers that hold a result code.
 */
#include "sqlite/sqlite_error.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/catalog.h"
#include "sqlite/error_transfer.h"
#include "sqlite/sqlite_statement.h"
#include "strings/utf8.h"

namespace Sqlite {
namespace {

constexpr char kCommandField[] = "command";
constexpr char kModuleField[] = "$module";
constexpr char kCommandFieldNames[] = "command,$module";

bool IsField(const char* name, const char* field) { return name != nullptr && std::strcmp(name, field) == 0; }

// The message is always copied behind the header, so both texts lie in the
// block and survive a byte-wise Clone.
const char16_t* MessageText(const Common::ErrorRecord* record) {
    return static_cast<const char16_t*>(Common::RecordMessage(record));
}

// Finds the command by stepping over the message's terminating unit. This works because
// MakeCommandError cuts the message at its first zero.
const char16_t* CommandText(const Common::ErrorRecord* record) {
    const char16_t* text = MessageText(record);
    while (*text != 0) ++text;
    return text + 1;
}

void GetCommandMessage(const Common::ErrorRecord* record, std::u16string& out) { out.assign(MessageText(record)); }

// This record kind has no numeric field, so each name reads as 0.
int64_t NoNumber(const Common::ErrorRecord*, const char*) { return 0; }

const char* GetCommandNarrowText(const Common::ErrorRecord*, const char* name) {
    return IsField(name, kModuleField) ? Common::ModuleId : nullptr;
}

const char16_t* GetCommandWideText(const Common::ErrorRecord* record, const char* name) {
    return IsField(name, kCommandField) ? CommandText(record) : nullptr;
}

const char* GetCommandFieldNames(const Common::ErrorRecord*) { return kCommandFieldNames; }

// Cut at the first zero unit: a record's texts end there.
std::u16string_view UpToZero(const std::u16string& text) {
    // Without a zero unit, find gives npos and substr keeps the whole text.
    return std::u16string_view(text).substr(0, text.find(u'\0'));
}

std::u16string Decimal(int value) { return Strings::ToUtf16(std::to_string(value)); }

}  // namespace

// Filled by position, so the entries must stay in the member order of ErrorOps.
const Common::ErrorOps CommandErrorOps = {
    Common::FreeRecordBlock, Common::CloneRecordBlock, GetCommandMessage,   NoNumber,
    GetCommandNarrowText,    GetCommandWideText,       GetCommandFieldNames};

Common::Error MakeCommandError(uint32_t code, const std::u16string& message, const std::u16string& command,
                               const Common::ErrorSite& site) {
    // Code 0 means no error and gives an empty Error without allocating.
    if (code == 0) return Common::Error();
    const std::u16string_view messageText = UpToZero(message);
    const std::u16string_view commandText = UpToZero(command);
    // Two bytes per unit plus the terminator: "ab" takes 2 * (2 + 1) = 6. Summed in 64 bits so
    // that the limit test below sees the true size.
    const uint64_t messageBytes = 2 * (uint64_t{messageText.size()} + 1);
    const uint64_t commandBytes = 2 * (uint64_t{commandText.size()} + 1);
    const uint64_t size = Common::kErrorHeaderSize + messageBytes + commandBytes;
    if (size > UINT32_MAX) return Common::Error::FromRecord(Common::OutOfMemoryRecord());
    Common::ErrorRecord* record = Common::AllocateRecord(static_cast<uint32_t>(size), code, &CommandErrorOps, site);
    if (record == nullptr) return Common::Error::FromRecord(Common::OutOfMemoryRecord());
    // The block is zeroed, so both terminating units are already in place.
    auto* block = reinterpret_cast<uint8_t*>(record);
    std::memcpy(block + Common::kErrorHeaderSize, messageText.data(), 2 * messageText.size());
    std::memcpy(block + Common::kErrorHeaderSize + messageBytes, commandText.data(), 2 * commandText.size());
    // An offset from the start of the block, not a pointer, so it also holds in a copy.
    record->message = Common::kErrorHeaderSize;
    return Common::Error::FromRecord(record);
}

Common::Error MakeSqliteError(const Common::ErrorSite& site, int result, sqlite3* handle, const std::u16string& sql,
                              sqlite3_vfs* openedWith) {
    // Read before anything else can touch the handle's error state.
    const char* libraryText = sqlite3_errmsg(handle);
    // Copied at once, because SQLite owns the text and later calls on the handle may overwrite it.
    const std::string libraryMessage = libraryText != nullptr ? libraryText : "";
    // For example, an extended code of 2067 has the low byte 19, the primary code for a constraint
    // failure.
    const int extended = sqlite3_extended_errcode(handle);
    // Once extended codes are on, sqlite3_errcode answers the extended code
    // too; its low byte is the primary one.
    const int primary = sqlite3_errcode(handle) & 0xFF;

    const std::u16string message = Strings::FormatPositional(
        Common::GetCatalogText(Common::kMsgSqliteError),
        {Decimal(result), Decimal(primary), Decimal(extended), Strings::ToUtf16(libraryMessage)});
    // Without SQL a plain error is enough; it then has no "command" field.
    Common::Error error = sql.empty() ? Common::Error(kSqliteLibraryError, message.c_str(), site)
                                      : MakeCommandError(kSqliteLibraryError, message, sql, site);
    if (handle != nullptr) Common::SetReason(error, GetVfsLastError(handle, openedWith));
    return error;
}

// SQLITE_ROW and SQLITE_DONE differ from SQLITE_OK and would throw here, so step results need
// their own test, as in MoveNext.
void ThrowIfFailed(const Common::ErrorSite& site, int result, sqlite3* handle, const std::u16string& sql) {
    if (result == SQLITE_OK) return;
    throw MakeSqliteError(site, result, handle, sql);
}

void ThrowIfFailed(const Common::ErrorSite& site, int result, const SqliteStatement& statement) {
    if (result == SQLITE_OK) return;
    throw MakeSqliteError(site, result, sqlite3_db_handle(statement.GetHandle()), statement.GetSql());
}

}  // namespace Sqlite
