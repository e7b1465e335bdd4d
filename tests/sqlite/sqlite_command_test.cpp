/*
 * Runs compiled commands against a real database file: values are bound, stored and read back,
 * parameters are looked up, and statements are stepped, fail and are reset. The fixture makes one
 * table before each test, and the tests then work on its open connection. Parameters are counted
 * from 1 and columns from 0. A command keeps its bindings from run to run, and after a failed run
 * it has to be reset before a value can be bound again.
 */
#include <functional>
#include <string>
#include <vector>

#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::ExpectSite;
using SqliteTest::Message;

constexpr char kCommandUnit[] = "src/sqlite/sqlite_command.cpp";

class CommandTest : public SqliteTest::DatabaseTest {
protected:
    // k stands for the rowid, so it is filled in when left out. v has no declared type, so SQLite
    // stores each value in the type it was bound with.
    void SetUp() override { Execute(u"CREATE TABLE t (k INTEGER PRIMARY KEY, v)"); }
};

// One command is bound and run again and again with no reset in between, which works because a
// successful run leaves it ready for the next bind. The rows are read back in the order of their
// keys, which is the order of the inserts.
TEST_F(CommandTest, EveryBindStoresItsValue) {
    auto insert = connection->CreateCommand(u"INSERT INTO t (v) VALUES (?)");
    // Written as a difference because 2147483648 does not fit an int, so its negation would not be
    // an int either.
    insert->BindInt32(1, -2147483647 - 1);
    insert->ExecuteNonQuery();
    insert->BindInt64(1, int64_t{1} << 40);
    insert->ExecuteNonQuery();
    insert->BindBool(1, true);
    insert->ExecuteNonQuery();
    insert->BindDouble(1, 2.5);
    insert->ExecuteNonQuery();
    insert->BindNarrowString(1, "d\xC3\xA9j\xC3\xA0");
    insert->ExecuteNonQuery();
    insert->BindString(1, u"\u00FC \u20AC \U0001F600");
    insert->ExecuteNonQuery();
    insert->BindBlob(1, {0x00, 0x80, 0xFF});
    insert->ExecuteNonQuery();
    // Clears this one parameter, so the last row gets a NULL.
    insert->Reset(1);
    insert->ExecuteNonQuery();

    auto select = connection->CreateCommand(u"SELECT v FROM t ORDER BY k");
    // The result already stands on the first row, so the first value is read before any MoveNext.
    auto row = select->ExecuteQuery();
    EXPECT_EQ(row->GetInt32(0), -2147483647 - 1);
    row->MoveNext();
    EXPECT_EQ(row->GetInt64(0), int64_t{1} << 40);
    row->MoveNext();
    // SQLite has no boolean type: true is stored as an integer.
    EXPECT_EQ(row->GetColumnType(0), SQLITE_INTEGER);
    EXPECT_TRUE(row->GetBool(0));
    row->MoveNext();
    EXPECT_EQ(row->GetDouble(0), 2.5);
    row->MoveNext();
    EXPECT_EQ(row->GetNarrowString(0), "d\xC3\xA9j\xC3\xA0");
    // The text was bound as UTF-8 and is read here as UTF-16; SQLite converts between the two.
    EXPECT_EQ(row->GetString(0), u"d\u00E9j\u00E0");
    row->MoveNext();
    EXPECT_EQ(row->GetString(0), u"\u00FC \u20AC \U0001F600");
    row->MoveNext();
    EXPECT_EQ(row->GetColumnType(0), SQLITE_BLOB);
    EXPECT_EQ(row->GetBlob(0), (std::vector<uint8_t>{0x00, 0x80, 0xFF}));
    row->MoveNext();
    EXPECT_TRUE(row->IsNull(0));
    row->MoveNext();
    EXPECT_FALSE(row->IsValid());
}

TEST_F(CommandTest, EmptyBlobIsStoredAsNull) {
    auto insert = connection->CreateCommand(u"INSERT INTO t (v) VALUES (?)");
    insert->BindBlob(1, {});
    insert->ExecuteNonQuery();
    auto select = connection->CreateCommand(u"SELECT v, typeof(v) FROM t");
    auto row = select->ExecuteQuery();
    EXPECT_TRUE(row->IsNull(0));
    // typeof tells a NULL from a blob of length zero, which GetBlob alone would not, as it gives
    // an empty vector here.
    EXPECT_EQ(row->GetNarrowString(1), "null");
    EXPECT_TRUE(row->GetBlob(0).empty());
}

TEST_F(CommandTest, TextWithAZeroInsideIsStoredWholeAndReadBackCut) {
    auto insert = connection->CreateCommand(u"INSERT INTO t (k, v) VALUES (?, ?)");
    insert->BindInt32(1, 1);
    // The explicit length keeps the zero and what follows it; without it the string would end at
    // "ab".
    insert->BindString(2, std::u16string(u"ab\0cd", 5));
    insert->ExecuteNonQuery();
    insert->BindInt32(1, 2);
    insert->BindNarrowString(2, std::string("ab\0cd", 5));
    insert->ExecuteNonQuery();

    // length() of a text stops at its first zero, so the cast to a blob is needed to count the
    // bytes stored: 2 + 1 + 2 = 5 in both rows.
    auto select = connection->CreateCommand(u"SELECT v, length(CAST(v AS BLOB)) FROM t ORDER BY k");
    auto row = select->ExecuteQuery();
    EXPECT_EQ(row->GetInt32(1), 5);
    EXPECT_EQ(row->GetString(0), u"ab");
    row->MoveNext();
    EXPECT_EQ(row->GetInt32(1), 5);
    EXPECT_EQ(row->GetNarrowString(0), "ab");
}

TEST_F(CommandTest, FailedBindsNameTheirOperation) {
    const std::u16string sql = u"INSERT INTO t (v) VALUES (?)";
    auto command = connection->CreateCommand(sql);
    struct Case {
        const char* site;
        std::function<void()> bind;
    };
    // The statement has a single parameter, so 2, 0 and -1 are all out of range. BindBool reports
    // the site BindInt32, through which it binds. An empty blob is refused for a bad index like
    // any other value.
    const std::vector<Case> cases = {
        {"BindInt32", [&] { command->BindInt32(2, 1); }},
        {"BindInt64", [&] { command->BindInt64(2, 1); }},
        {"BindInt32", [&] { command->BindBool(2, true); }},
        {"BindDouble", [&] { command->BindDouble(2, 1.0); }},
        {"BindNarrowString", [&] { command->BindNarrowString(0, "x"); }},
        {"BindString", [&] { command->BindString(2, u"x"); }},
        {"BindBlob", [&] { command->BindBlob(2, {1}); }},
        {"BindBlob", [&] { command->BindBlob(-1, {}); }},
        {"Reset", [&] { command->Reset(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        const Common::Error error = CatchError(c.bind);
        EXPECT_EQ(error.GetCode(), 0x1B90001u);
        EXPECT_EQ(Message(error), "A SQLite library error. Code: '25/25/25'; Message: 'column index out of range'.");
        ExpectSite(error, c.site, kCommandUnit);
        ASSERT_NE(error.GetWideText("command"), nullptr);
        EXPECT_EQ(std::u16string(error.GetWideText("command")), sql);
    }
}

// A name is looked up with its prefix character. Index 0 means not found, and an empty name is the
// answer both for an unnamed parameter and for an index past the last one.
TEST_F(CommandTest, ParametersAreFoundByNameAndIndex) {
    auto command = connection->CreateCommand(u"SELECT :first, ?, @third");
    EXPECT_EQ(command->GetParameterCount(), 3);
    EXPECT_EQ(command->GetParameterIndex(":first"), 1);
    EXPECT_EQ(command->GetParameterIndex("@third"), 3);
    EXPECT_EQ(command->GetParameterIndex(":none"), 0);
    EXPECT_EQ(command->GetParameterName(1), ":first");
    EXPECT_EQ(command->GetParameterName(2), "");
    EXPECT_EQ(command->GetParameterName(4), "");
}

TEST_F(CommandTest, FailedStepKeepsBindingsAndNeedsAReset) {
    Execute(u"INSERT INTO t (k) VALUES (1)");
    auto insert = connection->CreateCommand(u"INSERT INTO t (k) VALUES (?)");
    insert->BindInt32(1, 1);
    const Common::Error error = CatchError([&] { insert->ExecuteNonQuery(); });
    EXPECT_EQ(error.GetCode(), 0x1B90001u);
    // The result and the extended code are 1555, the primary code 19.
    EXPECT_EQ(Message(error),
              "A SQLite library error. Code: '1555/19/1555'; Message: 'UNIQUE constraint failed: t.k'.");
    ExpectSite(error, "ExecuteNonQuery", kCommandUnit);

    // The unreset statement still holds the failure.
    const Common::Error reset = CatchError([&] { insert->ResetStatement(); });
    EXPECT_EQ(Message(reset), Message(error));
    ExpectSite(reset, "ResetStatement", kCommandUnit);

    insert->BindInt32(1, 2);
    insert->ExecuteNonQuery();
    // Bindings survive a run: the same key again collides.
    EXPECT_EQ(CatchError([&] { insert->ExecuteNonQuery(); }).GetCode(), 0x1B90001u);
    // The reset is needed here, and its error is the expected one of the collision just before.
    EXPECT_EQ(CatchError([&] { insert->ResetStatement(); }).GetCode(), 0x1B90001u);

    // Clears the bindings too, so the key is NULL in the next run. The table then holds the keys
    // 1, 2 and 3.
    insert->ResetAll();
    insert->ExecuteNonQuery();  // a NULL key takes the next rowid
    EXPECT_EQ(QueryInt64(u"SELECT count(*) FROM t"), 3);
}

// The second row makes abs() overflow, so running it shows how far a
// statement was stepped.
TEST_F(CommandTest, ExecuteNonQueryComputesOnlyTheFirstRowAndCanRunAgain) {
    Execute(u"INSERT INTO t (k) VALUES (1), (2)");
    auto command = connection->CreateCommand(
        u"SELECT CASE WHEN k = 2 THEN abs(-9223372036854775807 - 1) ELSE k END FROM t ORDER BY k");
    command->ExecuteNonQuery();
    // Shows that the first run was reset at its end: a statement left on row 1 would go on to row
    // 2 here and overflow.
    command->ExecuteNonQuery();

    auto result = command->ExecuteQuery();
    EXPECT_EQ(result->GetInt32(0), 1);
    const Common::Error step = CatchError([&] { result->MoveNext(); });
    EXPECT_EQ(Message(step), "A SQLite library error. Code: '1/1/1'; Message: 'integer overflow'.");
    ExpectSite(step, "MoveNext", "src/sqlite/sqlite_query.cpp");
    // A failed MoveNext does not end the result.
    EXPECT_TRUE(result->IsValid());

    const Common::Error reset = CatchError([&] { command->ResetStatement(); });
    ExpectSite(reset, "ResetStatement", kCommandUnit);
    // The reset above reported the failed step and cleared it, so this one has nothing left to
    // report and the command runs again.
    command->ResetStatement();
    command->ExecuteNonQuery();
}

}  // namespace
