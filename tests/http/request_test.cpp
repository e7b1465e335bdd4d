/*
 * Pins down the value semantics of a request: copies and assignments equal their source, share no
 * storage with it and outlive it. The tests compare through ExpectSameFields, then destroy or
 * change one side and look at the other. The last test fixes the order in which the header map
 * yields its names.
 */
#include "http/pendra/request.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Pendra::Request;

// Goes member by member so that a failure names the field, then requires operator== to agree.
void ExpectSameFields(const Request& copy, const Request& original) {
    EXPECT_EQ(copy.id, original.id);
    EXPECT_EQ(copy.queue, original.queue);
    EXPECT_EQ(copy.type, original.type);
    EXPECT_EQ(copy.url, original.url);
    EXPECT_EQ(copy.headers, original.headers);
    EXPECT_EQ(copy.body, original.body);
    EXPECT_EQ(copy.allowedStatus, original.allowedStatus);
    EXPECT_EQ(copy.creationTime, original.creationTime);
    EXPECT_EQ(copy, original);
}

Request FilledRequest() {
    Request request;
    request.id = Common::Guid{0x01234567, 0x89AB, 0x4CDE, {0x8F, 1, 2, 3, 4, 5, 6, 7}};
    request.queue = u"orders";
    request.type = 1;
    request.url = u"https://example.test/orders";
    request.headers = {{"Content-Type", "application/json"}, {"X-Trace", "1"}};
    request.body = {'{', '}', 0x00, 0xFF};
    request.allowedStatus = {201, 200};
    request.creationTime = Common::DateTime(Common::DateTime::Kind::Utc, 1709644029, 123000000);
    return request;
}

TEST(Request, EmptyRecordCopiesAndDestroysCleanly) {
    auto original = std::make_unique<Request>();
    const Request copied(*original);
    // Starts filled, so the assignment has to empty each container and not merely leave it alone.
    Request assigned = FilledRequest();
    assigned = *original;
    ExpectSameFields(copied, *original);
    ExpectSameFields(assigned, *original);
    // The source goes before the copy is read, so a copy that still pointed into it would show.
    original.reset();
    EXPECT_TRUE(copied.headers.empty());
    EXPECT_TRUE(copied.body.empty());
    EXPECT_TRUE(copied.allowedStatus.empty());
    EXPECT_FALSE(copied.creationTime.IsValid());
}

TEST(Request, CopiesShareNothing) {
    const Request original = FilledRequest();
    Request copy = original;
    ExpectSameFields(copy, original);

    copy.headers["X-Trace"] = "2";
    copy.headers.emplace("Accept", "*/*");
    copy.body.push_back(0x42);
    copy.allowedStatus.clear();
    copy.creationTime.AddSeconds(1);

    EXPECT_EQ(original.headers.size(), 2u);
    EXPECT_EQ(original.headers.at("X-Trace"), "1");
    EXPECT_EQ(original.body.size(), 4u);
    EXPECT_EQ(original.allowedStatus, (std::vector<int32_t>{201, 200}));
    EXPECT_EQ(original.creationTime.GetSeconds(), 1709644029);
    EXPECT_FALSE(copy == original);

    // A batch holds its own copies too.
    Pendra::RequestBatch batch{original, copy};
    // The list was built from copies, so changing its first element must not reach the original.
    batch.front().queue = u"changed";
    EXPECT_EQ(original.queue, u"orders");
}

TEST(Request, HeaderNamesOrderByUnsignedBytes) {
    Request request;
    // As signed chars, 0x80 and 0xFF would be negative and sort ahead of the letters. Unsigned,
    // "a\x80" follows "ab" because 0x80 is above 0x62, and "\xFF" comes last.
    for (const char* name : {"b", "a\x80", "ab", "\xFF", "a"}) request.headers.emplace(name, "v");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "a\x80", "b", "\xFF"}));
}

}  // namespace
