/*
 * Checks how SQL text is compiled when a command is created, which is where all these errors
 * arise; no test here executes a command. Text without a statement, text left over after the first
 * statement and errors from SQLite itself each have their own code. The SQLite errors also carry
 * the SQL as a wide field and can hold a nested reason. Two tests then copy or serialize such an
 * error to see that its fields and reason stay intact.
 */
#include <string>
#include <vector>

#include "common/serialized_error.h"
#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::ExpectSite;
using SqliteTest::Message;

constexpr char kStatementUnit[] = "src/sqlite/sqlite_statement.cpp";

class CompileQueryTest : public SqliteTest::DatabaseTest {};

TEST_F(CompileQueryTest, TextWithoutAStatementIsEmpty) {
    // SQLite compiles such text without an error but yields no statement, so the layer has to
    // detect the case itself and report its own code.
    for (const std::u16string& sql :
         std::vector<std::u16string>{u"", u"  \t\r\n ", u"-- nothing to do", u"/* a comment */ ", u";"}) {
        SCOPED_TRACE(Strings::ToUtf8(sql));
        const Common::Error error = CatchError([&] { connection->CreateCommand(sql); });
        EXPECT_EQ(error.GetCode(), 0x1B90004u);
        EXPECT_EQ(Message(error), "The SQL statement is empty.");
        ExpectSite(error, "CompileQuery", kStatementUnit);
    }
}

TEST_F(CompileQueryTest, AnythingAfterTheFirstStatementIsRefusedAndTheStatementFinalized) {
    // Even the single blank behind the semicolon in the second text counts as left over. The
    // length 22 in the third is 8 units, the zero and 13 more; without it the string would end at
    // the zero and hold one valid statement.
    const std::vector<std::u16string> texts = {
        u"SELECT 1; SELECT 2",
        u"SELECT 1; ",
        // SQLite stops reading at a zero unit; the text behind it must not
        // be dropped silently.
        std::u16string(u"SELECT 1\0DELETE FROM t", 22),
    };
    for (const std::u16string& sql : texts) {
        SCOPED_TRACE(Strings::ToUtf8(sql));
        const Common::Error error = CatchError([&] { connection->CreateCommand(sql); });
        EXPECT_EQ(error.GetCode(), 0x1B90005u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix is what the three messages share.
        EXPECT_EQ(Message(error).rfind("Failed to compile SQL statement 'SELECT 1", 0), 0u);
        ExpectSite(error, "CompileQuery", kStatementUnit);
    }
    const Common::Error error = CatchError([&] { connection->CreateCommand(texts[0]); });
    // The message quotes the whole text, not just the part that was left over.
    EXPECT_EQ(Message(error), "Failed to compile SQL statement 'SELECT 1; SELECT 2'.");
    // A statement left unfinalized would make the close fail with SQLITE_BUSY.
    connection->Close();
}

TEST_F(CompileQueryTest, SyntaxErrorCarriesTheTextAsCommandField) {
    const std::u16string sql = u"SELEC 1";
    const Common::Error error = CatchError([&] { connection->CreateCommand(sql); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    EXPECT_EQ(Message(error), "A SQLite library error. Code: '1/1/1'; Message: 'near \"SELEC\": syntax error'.");
    ExpectSite(error, "CompileQuery", kStatementUnit);
    EXPECT_STREQ(error.GetFieldNames(), "command,$module");
    // Each field answers only to the getter of its own width: the SQL is wide, so the narrow
    // getter gives null and the numeric one 0, while $module is narrow and gives null as wide
    // text.
    ASSERT_NE(error.GetWideText("command"), nullptr);
    EXPECT_EQ(std::u16string(error.GetWideText("command")), sql);
    EXPECT_EQ(error.GetNarrowText("command"), nullptr);
    EXPECT_STREQ(error.GetNarrowText("$module"), Common::ModuleId);
    EXPECT_EQ(error.GetWideText("$module"), nullptr);
    EXPECT_EQ(error.GetNumber("command"), 0);
    SqliteTest::ExpectEmptyVfsReport(error.GetReason());

    // A second owner makes SetReason work on a byte copy, which must still
    // find both of its texts.
    Common::Error copy = error;
    Common::SetReason(copy, Common::Error(0x2B90003, "cause", PN_SITE));
    // Separate records mean the new reason reaches the copy alone: the copy ends with 0x2B90003,
    // while the original keeps 0x1B9000D.
    ASSERT_NE(copy.GetRecord(), error.GetRecord());
    EXPECT_EQ(copy.GetMessage(), error.GetMessage());
    EXPECT_EQ(std::u16string(copy.GetWideText("command")), sql);
    EXPECT_EQ(copy.GetReason().GetCode(), 0x2B90003u);
    EXPECT_EQ(error.GetReason().GetCode(), 0x1B9000Du);
}

// A failed manager creation hands such an error to the host in serialized
// form; the SQL text must travel with it as a wide field.
TEST_F(CompileQueryTest, LibraryErrorSurvivesSerialization) {
    // The fixture creates no tables, so this fails on the missing one. The accented letter lies
    // outside ASCII and would expose a wide field that lost or changed units on the way.
    const std::u16string sql = u"SELECT * FROM missing WHERE name = '\u00E9'";
    const Common::Error error = CatchError([&] { connection->CreateCommand(sql); });
    uint32_t size = 0;
    // The array is owned here and freed at the end of the test, so it stays valid while the error
    // is parsed from it.
    std::unique_ptr<uint8_t[]> bytes(Common::HandOffSerializedError(error, size));
    const Common::Error back = Common::ParseSerializedError(bytes.get(), size);

    EXPECT_EQ(back.GetCode(), 0x1B90001u);
    EXPECT_EQ(back.GetMessage(), error.GetMessage());
    EXPECT_EQ(back.GetSiteId(), error.GetSiteId());
    ExpectSite(back, "CompileQuery", kStatementUnit);
    EXPECT_STREQ(back.GetFieldNames(), "command,$module");
    ASSERT_NE(back.GetWideText("command"), nullptr);
    EXPECT_EQ(std::u16string(back.GetWideText("command")), sql);
    EXPECT_STREQ(back.GetNarrowText("$module"), Common::ModuleId);
    // The nested reason has to come through too, with its code and the name of its function.
    EXPECT_EQ(back.GetReason().GetCode(), 0x1B9000Du);
    EXPECT_EQ(SqliteTest::Text(back.GetReason().GetFunction()), "ParseErrorFromRawBuffer");
}

TEST_F(CompileQueryTest, MissingTableNamesItInTheMessage) {
    // Table names are resolved while compiling, so this fails before anything runs. The code is
    // the same as for a syntax error; only the message tells the two apart.
    const Common::Error error = CatchError([&] { connection->CreateCommand(u"SELECT * FROM requests"); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    EXPECT_EQ(Message(error), "A SQLite library error. Code: '1/1/1'; Message: 'no such table: requests'.");
    EXPECT_EQ(std::u16string(error.GetWideText("command")), u"SELECT * FROM requests");
}

}  // namespace
