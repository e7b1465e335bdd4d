/*
 * Checks how one request becomes one host callback, and how the status that comes back decides
 * between a normal return and a thrown error. Record plays the host: it copies what it is shown
 * into a Seen, reached through the context pointer, and answers with the status set there. A test
 * builds a request, runs Execute and then reads the Seen, which must outlive the calls because
 * only its address is handed over.
 */
#include "http/pendra/request_executor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/error.h"
#include "http/pendra/request.h"

namespace {

using Pendra::DeliveryManager;
using Pendra::Request;

// What the callback saw, copied while the record was valid.
struct Seen {
    int32_t status = 200;
    // The start values -1 and 99 are ones no test expects, so a field that Record never filled
    // fails its check.
    int32_t method = -1;
    std::string url;
    std::string queue;
    std::vector<std::string> headers;
    bool headersNull = false;
    uint32_t headerCount = 99;
    bool bodyNull = false;
    uint32_t bodySize = 99;
    int calls = 0;
};

int32_t Record(void* context, const PNHttpRequest* request, const char* queueName) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->method = request->method;
    seen->url = request->url;
    seen->queue = queueName;
    // One Seen serves several calls, so the pairs of an earlier call must go first.
    seen->headers.clear();
    for (uint32_t i = 0; i < request->headers.count; ++i) {
        seen->headers.push_back(std::string(request->headers.items[i].name) + "=" + request->headers.items[i].value);
    }
    seen->headersNull = request->headers.items == nullptr;
    seen->headerCount = request->headers.count;
    seen->bodyNull = request->body.data == nullptr;
    seen->bodySize = request->body.size;
    return seen->status;
}

Request MakeRequest() {
    Request r;
    r.queue = u"queue-\u00E9";
    r.type = 1;
    r.url = u"https://example.test/" + std::u16string(600, u'p');
    r.allowedStatus = {200, 201, 204};
    return r;
}

TEST(RequestExecutor, TypesMapToMethodCodes) {
    // Types other than 1, 2 and 3 are still sent, all with method code 2.
    const std::pair<int32_t, int32_t> table[] = {{1, 3}, {2, 4}, {3, 15}, {0, 2}, {-1, 2}, {4, 2}};
    Seen seen;
    DeliveryManager::RequestExecutor executor(Record, &seen);
    for (const auto& [type, method] : table) {
        Request r = MakeRequest();
        r.type = type;
        executor.Execute(r);
        EXPECT_EQ(seen.method, method) << "type " << type;
    }
}

TEST(RequestExecutor, TheRecordCarriesTheRequest) {
    Seen seen;
    DeliveryManager::RequestExecutor executor(Record, &seen);
    Request r = MakeRequest();
    executor.Execute(r);
    EXPECT_TRUE(seen.headersNull);
    EXPECT_EQ(seen.headerCount, 0u);
    EXPECT_TRUE(seen.bodyNull);
    EXPECT_EQ(seen.bodySize, 0u);
    EXPECT_EQ(seen.url, "https://example.test/" + std::string(600, 'p'));  // long: not a small-string buffer
    EXPECT_EQ(seen.queue, "queue-\xC3\xA9");

    r.headers = {{"B", "2"}, {"A", "1"}};
    r.body = {'x', 'y', 'z'};
    executor.Execute(r);
    // B was given first, but the callback sees the headers in name order.
    EXPECT_EQ(seen.headers, (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_FALSE(seen.bodyNull);
    EXPECT_EQ(seen.bodySize, 3u);
}

TEST(RequestExecutor, OnlyAllowedStatusesCountAsDelivered) {
    struct Case {
        std::vector<int32_t> allowed;
        int32_t status;
        uint32_t code;  // 0: accepted
    } cases[] = {
        {{200, 201, 204}, 200, 0},          {{200, 201, 204}, 201, 0},          {{200, 201, 204}, 204, 0},
        {{200, 201, 204}, 202, 0x2B900CA},  {{200, 201, 204}, 500, 0x2B901F4},  {{200, 201, 204}, 404, 0x2B90194},
        {{202}, 200, 0x2B900C8},            {{202}, 202, 0},                    {{}, 200, 0x2B900C8},
        {{-1, 7}, -1, 0},
    };
    // A refused status is added to 0x2B90000: 500 is 0x1F4, which gives 0x2B901F4. An empty list
    // accepts nothing, and a listed negative status is accepted like any other.
    for (const Case& c : cases) {
        Seen seen;
        seen.status = c.status;
        DeliveryManager::RequestExecutor executor(Record, &seen);
        Request r = MakeRequest();
        r.allowedStatus = c.allowed;
        try {
            executor.Execute(r);
            EXPECT_EQ(c.code, 0u) << "status " << c.status << " accepted";
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), c.code) << "status " << c.status;
            EXPECT_EQ(e.GetMessage(), u"Unexpected response received");
            EXPECT_STREQ(e.GetFunction(), "Execute");
        }
        // A refused status is not tried again here: Execute calls the host once either way.
        EXPECT_EQ(seen.calls, 1);
    }
}

}  // namespace
