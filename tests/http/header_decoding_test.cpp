// Stored header texts nested deeper than the JSON reader goes: jsoncpp's
// Reader throws when it passes its depth limit (1000) instead of returning
// false. Such a text must read like any other broken JSON: DecodeHeaders
// keeps the members built before the reader stopped, and a fetch meets it
// as an unreadable row, not as an exception out of the store.
#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "host_harness.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/utf8.h"

namespace {

// {"a":"1","b":[[[...   with `depth` brackets, never closed.
std::string NestedHeaders(size_t depth) { return "{\"a\":\"1\",\"b\":" + std::string(depth, '['); }

TEST(HeaderDecoding, NestingPastTheReadersLimitKeepsTheMembersReadBefore) {
    for (const size_t depth : {998u, 1001u, 5000u}) {
        std::map<std::string, std::string> headers;
        ASSERT_NO_THROW(headers = Pendra::DecodeHeaders(NestedHeaders(depth))) << depth;
        EXPECT_EQ(headers.at("a"), "1") << depth;
        // The unfinished member is the array the reader had begun.
        ASSERT_EQ(headers.count("b"), 1u) << depth;
        EXPECT_EQ(headers.at("b").front(), '[') << depth;
    }
    // Deep nesting inside a closed member: the first member survives.
    const std::string closed = "{\"a\":\"1\",\"b\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
    EXPECT_EQ(Pendra::DecodeHeaders(closed).at("a"), "1");
}

TEST(HeaderDecoding, AStoredRowNestedTooDeepIsUnreadableAndLeftAsItIs) {
    TestSupport::TempPath path{"nested"};
    Pendra::SqliteStorage store(Strings::ToUtf16(path.str()));
    TestHost::Database file{path.str()};
    file.Exec("INSERT INTO requests VALUES ('00000000-0000-4000-8000-000000000001','q',1,'https://h/','" +
              NestedHeaders(1500) + "',NULL,'200','2024-01-01T00:00:00.000Z',0)");
    EXPECT_THROW(Pendra::ReadStoredHeaders(NestedHeaders(1500)), Common::Error);
    try {
        store.FetchPending(u"q", 10);
        ADD_FAILURE() << "fetched";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Pendra::kUnreadableRowError);
        EXPECT_EQ(e.GetReason().GetCode(), Pendra::kUnreadableHeadersError);
    }
    EXPECT_EQ(file.Column("SELECT status FROM requests"), std::vector<std::string>{"0"});
    // Closed, and within the reader's limit: read whole.
    const std::string closed = "{\"a\":\"1\",\"b\":" + std::string(900, '[') + std::string(900, ']') + "}";
    file.Exec("UPDATE requests SET headers = '" + closed + "'");
    Pendra::RequestBatch batch = store.FetchPending(u"q", 10);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].headers.at("a"), "1");
}

}  // namespace
