/*
 * Runs queries against a fresh database and checks what a result object reports on a row, at its
 * end and for bad column indexes. The fixture creates table t without rows; one test fills it,
 * while others select constants. A result already stands on its first row when the query returns,
 * so the tests read at once and step with MoveNext until IsValid turns false. Failures are caught
 * as errors and compared by code and, for the most part, by message and raising function.
 */
#include <functional>
#include <string>
#include <vector>

#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::ExpectSite;
using SqliteTest::Message;

constexpr char kQueryUnit[] = "src/sqlite/sqlite_query.cpp";

class QueryResultTest : public SqliteTest::DatabaseTest {
protected:
    // The base fixture opens the connection in a member initializer, so it exists by now. Since k
    // is an INTEGER PRIMARY KEY, rows inserted without it are numbered 1, 2, 3 in insertion order,
    // which the ORDER BY k test relies on.
    void SetUp() override { Execute(u"CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT)"); }

    // Every getter that takes an index, called with `index`.
    static std::vector<std::function<void()>> Getters(Sqlite::QueryResult& result, uint32_t index) {
        // The lambdas hold the result by reference and the index by value, so they must not
        // outlive the result. GetColumnName is left out because it needs no current row; callers
        // check it separately.
        return {
            [&result, index] { result.GetInt32(index); },      [&result, index] { result.GetInt64(index); },
            [&result, index] { result.GetBool(index); },       [&result, index] { result.GetDouble(index); },
            [&result, index] { result.GetString(index); },     [&result, index] { result.GetNarrowString(index); },
            [&result, index] { result.GetBlob(index); },       [&result, index] { result.IsNull(index); },
            [&result, index] { result.GetColumnType(index); }, [&result, index] { result.GetColumnDeclType(index); },
        };
    }
};

TEST_F(QueryResultTest, ResultWithoutRowsIsEndedAtOnce) {
    auto command = connection->CreateCommand(u"SELECT k, name FROM t");
    auto result = command->ExecuteQuery();
    EXPECT_FALSE(result->IsValid());
    EXPECT_EQ(result->GetColumnCount(), 2);
    EXPECT_EQ(result->GetColumnName(1), "name");

    // The end is reported before the index is looked at.
    for (uint32_t index : {0u, 2u}) {
        auto getters = Getters(*result, index);
        getters.push_back([&] { result->MoveNext(); });
        for (size_t i = 0; i < getters.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "index " << index << ", getter " << i);
            const Common::Error error = CatchError(getters[i]);
            EXPECT_EQ(error.GetCode(), 0x1B90008u);
            EXPECT_EQ(Message(error), "The end of the query result has been reached.");
            ExpectSite(error, "EnsureIsValid", kQueryUnit);
        }
    }
    // Names can be read without a row, so index 2, which gave the end error above, now gives the
    // range error: two columns allow 0 and 1.
    const Common::Error error = CatchError([&] { result->GetColumnName(2); });
    EXPECT_EQ(error.GetCode(), 0x1B90007u);
}

TEST_F(QueryResultTest, IndexAtTheColumnCountOrNegativeIsOutOfRange) {
    auto command = connection->CreateCommand(u"SELECT 1, 'two'");
    auto result = command->ExecuteQuery();
    ASSERT_TRUE(result->IsValid());
    // With columns 0 and 1, the first bad index is 2. Cast to uint32_t, -1 becomes 4294967295 and
    // has to fail the same check.
    for (uint32_t index : {2u, static_cast<uint32_t>(-1)}) {
        auto getters = Getters(*result, index);
        getters.push_back([&result, index] { result->GetColumnName(index); });
        for (size_t i = 0; i < getters.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "index " << index << ", getter " << i);
            const Common::Error error = CatchError(getters[i]);
            EXPECT_EQ(error.GetCode(), 0x1B90007u);
            EXPECT_EQ(Message(error), "The field index is out of range.");
            ExpectSite(error, "VerifyIndex", kQueryUnit);
        }
    }
    // The failed reads must leave the row usable.
    EXPECT_EQ(result->GetNarrowString(1), "two");
}

TEST_F(QueryResultTest, NullReadsAsZeroButNotAsText) {
    // The first three columns hold their own index, so a getter that read one column too low would
    // give 2 for column 3 instead of the zero expected for NULL.
    auto command = connection->CreateCommand(u"SELECT 0, 1, 2, NULL");
    auto result = command->ExecuteQuery();
    for (const auto& [site, read] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"GetString", [&] { result->GetString(3); }},
             {"GetNarrowString", [&] { result->GetNarrowString(3); }},
         }) {
        const Common::Error error = CatchError(read);
        EXPECT_EQ(error.GetCode(), 0x1B90006u);
        EXPECT_EQ(Message(error), "Failed to convert the value of column '3' to a string.");
        ExpectSite(error, site, kQueryUnit);
    }
    // NULL gives 0, false or an empty blob without an error, so a caller who must tell it from a
    // stored zero has to ask IsNull or GetColumnType.
    EXPECT_EQ(result->GetInt32(3), 0);
    EXPECT_EQ(result->GetInt64(3), 0);
    EXPECT_FALSE(result->GetBool(3));
    EXPECT_EQ(result->GetDouble(3), 0.0);
    EXPECT_TRUE(result->GetBlob(3).empty());
    EXPECT_TRUE(result->IsNull(3));
    EXPECT_FALSE(result->IsNull(2));
    EXPECT_EQ(result->GetColumnType(3), SQLITE_NULL);
    EXPECT_EQ(result->GetString(2), u"2");
}

TEST_F(QueryResultTest, ResultOutlivesItsCommandAndWalksEveryRow) {
    Execute(u"INSERT INTO t (name) VALUES ('a'), ('b'), ('c')");
    auto command = connection->CreateCommand(u"SELECT k, name FROM t ORDER BY k");
    auto result = command->ExecuteQuery();
    // The result must keep the prepared statement usable by itself once the command is gone.
    command.reset();

    EXPECT_EQ(result->GetColumnName(0), "k");
    EXPECT_EQ(result->GetColumnDeclType(0), "INTEGER");
    std::u16string names;
    // Each pass reads before it steps, so a skipped, repeated or misordered row would change
    // "abc".
    for (; result->IsValid(); result->MoveNext()) names += result->GetString(1);
    EXPECT_EQ(names, u"abc");
    // Stepping past the end is an error, not a silent no-op, and the result stays ended.
    EXPECT_EQ(CatchError([&] { result->MoveNext(); }).GetCode(), 0x1B90008u);
    EXPECT_FALSE(result->IsValid());
}

TEST_F(QueryResultTest, ExpressionColumnHasNoDeclaredType) {
    auto command = connection->CreateCommand(u"SELECT count(*) FROM t");
    auto result = command->ExecuteQuery();
    // SQLite has no declared type for an expression, which shows here as an empty string. The
    // count over an empty table still yields one row, so the getters work.
    EXPECT_EQ(result->GetColumnDeclType(0), "");
    EXPECT_EQ(result->GetInt32(0), 0);
}

}  // namespace
