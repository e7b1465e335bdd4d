// Helpers shared by the SQLite layer's tests: catching a Common::Error,
// reading it as UTF-8, and a fixture with a fresh database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "sqlite/command.h"
#include "sqlite/connection.h"
#include "sqlite/query_result.h"
#include "strings/utf8.h"
#include "support/temp_path.h"

namespace SqliteTest {

// The error `action` throws; a test failure when it throws none.
template <typename Action>
Common::Error CatchError(Action&& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error;
    }
    ADD_FAILURE() << "no Common::Error was thrown";
    return Common::Error();
}

inline std::string Message(const Common::Error& error) { return Strings::ToUtf8(error.GetMessage()); }

inline std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// The function and source file an error names as its site.
inline void ExpectSite(const Common::Error& error, const char* function, const char* file) {
    EXPECT_EQ(Text(error.GetFunction()), function);
    EXPECT_EQ(Text(error.GetFile()), file);
}

// The reason SQLite's own VFS gives: it writes no report.
inline void ExpectEmptyVfsReport(const Common::Error& reason) {
    EXPECT_EQ(reason.GetCode(), 0x1B9000Du);
    EXPECT_EQ(Message(reason), "");
    ExpectSite(reason, "ParseErrorFromRawBuffer", "src/sqlite/error_transfer.cpp");
}

class DatabaseTest : public ::testing::Test {
protected:
    std::u16string Path() const { return Strings::ToUtf16(path.str()); }
    void Execute(const std::u16string& sql) { connection->CreateCommand(sql)->ExecuteNonQuery(); }
    int64_t QueryInt64(const std::u16string& sql) {
        auto command = connection->CreateCommand(sql);
        return command->ExecuteQuery()->GetInt64(0);
    }

    TestSupport::TempPath path{"sqlite"};
    std::unique_ptr<Sqlite::Connection> connection = Sqlite::OpenConnection(Path());
};

}  // namespace SqliteTest
