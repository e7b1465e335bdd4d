// Submission and queue administration through the exported functions.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include "host_harness.h"

namespace {

using namespace TestHost;

// Members are destroyed in reverse order, so the manager goes first, while the host it calls and
// the path of its file still exist. The 4 is the number of requests a queue keeps in memory; tests
// that submit more make it fall back on the store.
class Submission : public ::testing::Test {
protected:
    TestSupport::TempPath path{"submission"};
    Host host;
    Manager m{host, path.str(), {2, 4, 0}};
};

// Follows one request from submission through a failed attempt to its delivery, and checks the
// row, the waiter and both calls on the way.
TEST_F(Submission, TheRoadOfOneRequest) {
    std::atomic<int> attempt{0};
    // Atomic because the host is called on the manager's threads. The first attempt gets 503, the
    // second 200.
    host.decide = [&](const Call&) { return ++attempt == 1 ? 503 : 200; };
    // The fixture's manager outlives the locals of this body, so the waiter's slot is not taken
    // from a local Drains.
    Drains& drains = LastingDrains();
    Drains::Slot* waiter = drains.NewSlot();
    const PNHeader headers[] = {{"X-Client", "7"}, {"Accept-Language", "en"}};
    const PNHeaderList list{headers, 2};
    const PNBody body{"{\"a\":1}", 7};
    // Held before the submission, so that the row can be inspected and the waiter registered while
    // the request is certain to be undelivered.
    host.Hold();
    ASSERT_EQ(PNQueueRequest(m.get(), "road", 1, "https://example.test/orders", &list, &body, nullptr), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    Database file(path.str());
    EXPECT_EQ(file.Statuses("road"), std::vector<std::string>{"0"});  // held in the queue's memory, unmarked
    ASSERT_EQ(PNWaitQueue(m.get(), "road", Drains::Callback, waiter, 0), PN_OK);
    host.Release();
    ASSERT_TRUE(drains.WaitCount(waiter, 1));  // told after the row went

    const std::vector<Call> calls = host.Calls();
    // The retry must repeat the request unchanged, so both calls are held to the same values.
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& c : calls) {
        EXPECT_EQ(c.method, PN_METHOD_TYPE1);
        EXPECT_EQ(c.url, "https://example.test/orders");
        EXPECT_EQ(c.queue, "road");
        EXPECT_EQ(c.body, "{\"a\":1}");
        // Sorted by name, not in the order they were submitted.
        EXPECT_EQ(c.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept-Language", "en"},
                                                                                {"X-Client", "7"}}));
        EXPECT_NE(c.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(file.Rows(), 0u);
}

// Three requests differ only in what they leave out or leave empty. Ordering by URL lines the
// results up as a, b, c in each column.
TEST_F(Submission, TheStoredRowCarriesTheColumnTextForms) {
    host.Hold();
    ASSERT_EQ(m.Submit("first", "held"), PN_OK);  // keeps the next ones in the store's view
    ASSERT_TRUE(host.WaitForCalls(1));
    // "X-Client" comes twice: the last value, 8, is the one stored.
    const PNHeader headers[] = {{"X-Client", "7"}, {"Accept-Language", "en"}, {"X-Client", "8"}};
    const PNHeaderList list{headers, 3};
    const int32_t statuses[] = {200, 204};
    const PNStatusList two{statuses, 2};
    // Zero items behind a valid pointer. This is not the same as passing no list: it is stored as
    // an empty text, while a null list gets the default 200,201,204.
    const PNStatusList none{statuses, 0};
    // An empty body is stored as NULL, just like an absent one.
    const PNBody empty{"", 0};
    ASSERT_EQ(PNQueueRequest(m.get(), "forms", 2, "https://h/a", &list, nullptr, nullptr), PN_OK);
    ASSERT_EQ(PNQueueRequest(m.get(), "forms", 2, "https://h/b", nullptr, &empty, &two), PN_OK);
    ASSERT_EQ(PNQueueRequest(m.get(), "forms", 2, "https://h/c", nullptr, nullptr, &none), PN_OK);

    Database file(path.str());
    const std::string order = " FROM requests WHERE queue = 'forms' ORDER BY url";
    EXPECT_EQ(file.Column("SELECT headers" + order),
              (std::vector<std::string>{"{\"Accept-Language\":\"en\",\"X-Client\":\"8\"}\n", "null\n", "null\n"}));
    EXPECT_EQ(file.Column("SELECT allowedStatus" + order), (std::vector<std::string>{"200,201,204", "200,204", ""}));
    EXPECT_EQ(file.Column("SELECT typeof(body)" + order), (std::vector<std::string>{"null", "null", "null"}));
    EXPECT_EQ(file.Column("SELECT type" + order), (std::vector<std::string>{"2", "2", "2"}));
    for (const std::string& id : file.Column("SELECT id" + order)) {
        ASSERT_EQ(id.size(), 36u);
        // Index 14 follows eight digits, a dash, four digits and a dash: it is the version digit
        // of a UUID, 4 for a random one.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(id, file.Column("SELECT id FROM requests WHERE queue = 'first'")[0]);
    }
    for (const std::string& t : file.Column("SELECT creationTime" + order)) {
        // "2026-12-25T10:00:00.000" has 23 characters. A "Z" makes 24, and an offset such as
        // "+00:00" makes 29.
        EXPECT_EQ(t.size(), 23u + (t.back() == 'Z' ? 1 : 6)) << t;
        EXPECT_EQ(t[10], 'T');
    }
    host.Release();
}

TEST_F(Submission, ArgumentsThatCannotMakeARequestAreRefusedAndNothingIsStored) {
    const PNHeader noName[] = {{nullptr, "v"}};
    const PNHeaderList badHeaders{noName, 1};
    // A null pointer with a length of 3 claims bytes that are not there; the status list below
    // does the same with its items.
    const PNBody noData{nullptr, 3};
    const int32_t* noItems = nullptr;
    const PNStatusList badStatuses{noItems, 2};
    // A lone E9 byte is not UTF-8. In a header value this refuses the request, whereas queue names
    // and URLs are converted, as the next test shows.
    const PNHeader notUtf8[] = {{"X", "caf\xE9"}};
    const PNHeaderList changedByTheStore{notUtf8, 1};
    struct Case {
        const char* url;
        const PNHeaderList* headers;
        const PNBody* body;
        const PNStatusList* statuses;
        int32_t expected;
    } cases[] = {
        {"", nullptr, nullptr, nullptr, PN_ERROR_BAD_URL},
        {"/x", nullptr, nullptr, nullptr, PN_ERROR_BAD_URL},
        {"https://h/", &badHeaders, nullptr, nullptr, PN_ERROR_MISSING_ARGUMENT},
        {"https://h/", nullptr, &noData, nullptr, PN_ERROR_MISSING_ARGUMENT},
        {"https://h/", nullptr, nullptr, &badStatuses, PN_ERROR_MISSING_ARGUMENT},
        {"https://h/", &changedByTheStore, nullptr, nullptr, PN_ERROR_QUEUE_REQUEST},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PNQueueRequest(m.get(), "refused", 1, c.url, c.headers, c.body, c.statuses), c.expected) << c.url;
    }
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    // A refusal must not leave an empty queue behind in the listing either.
    EXPECT_TRUE(m.Queues().empty());
}

// The store keeps headers as JSON text: every ASCII byte, escaped or not,
// and valid UTF-8 come back as they were given; other bytes would not.
TEST_F(Submission, HeadersComeBackByteForByteOrAreRefused) {
    const struct Case {
        std::string name, value;
        int32_t expected;
    } cases[] = {
        {"X-Quote", "say \"hi\" \\ back/slash", PN_OK},
        {"X-Control", "a\x01\x1F\tb\r\n\x7F", PN_OK},
        {"X-\x02Name", "plain", PN_OK},
        {"X-Utf8", "caf\xC3\xA9 \xF0\x9F\x98\x80", PN_OK},
        {"X-Latin1", "caf\xE9", PN_ERROR_QUEUE_REQUEST},
        {"X-\xFFName", "plain", PN_ERROR_QUEUE_REQUEST},
        {"X-Cut", "\xE2\x82", PN_ERROR_QUEUE_REQUEST},
    };
    size_t accepted = 0;
    for (const Case& c : cases) {
        const PNHeader header[] = {{c.name.c_str(), c.value.c_str()}};
        const PNHeaderList list{header, 1};
        ASSERT_EQ(PNQueueRequest(m.get(), "headers", 1, "https://h/", &list, nullptr, nullptr), c.expected) << c.name;
        if (c.expected != PN_OK) continue;
        ++accepted;
        ASSERT_TRUE(host.WaitForFinished(accepted)) << c.name;
        const Call call = host.Calls().back();
        EXPECT_EQ(call.headers, (std::vector<std::pair<std::string, std::string>>{{c.name, c.value}})) << c.name;
    }
    EXPECT_EQ(accepted, 4u);
}

TEST_F(Submission, NamesAndUrlsThatAreNotUtf8AreStoredAsConvertedAndDelivered) {
    // FF never occurs in UTF-8, and C3 lacks the byte that should follow it. Each turns into one
    // U+FFFD.
    ASSERT_EQ(PNQueueRequest(m.get(), "q\xFF", 1, "https://h/\xC3", nullptr, nullptr, nullptr), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    const Call c = host.Calls()[0];
    EXPECT_EQ(c.queue, "q\xEF\xBF\xBD");  // U+FFFD
    EXPECT_EQ(c.url, "https://h/\xEF\xBF\xBD");
    // The queue is known by its converted name from then on.
    EXPECT_EQ(m.Queues(), std::vector<std::string>{"q\xEF\xBF\xBD"});
}

TEST_F(Submission, LargeBodiesAndManyHeadersArriveIntact) {
    std::string body(16u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    std::vector<std::string> names;
    std::vector<PNHeader> headers;
    for (uint32_t i = 0; i < PN_MOST_HEADERS; ++i) names.push_back("X-H" + std::to_string(i));
    for (const std::string& n : names) headers.push_back({n.c_str(), n.c_str()});
    const PNHeaderList list{headers.data(), static_cast<uint32_t>(headers.size())};
    const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
    ASSERT_EQ(PNQueueRequest(m.get(), "big", 1, "https://h/", &list, &payload, nullptr), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    const Call c = host.Calls()[0];
    EXPECT_TRUE(c.body == body);
    ASSERT_EQ(c.headers.size(), size_t{PN_MOST_HEADERS});
    EXPECT_TRUE(std::is_sorted(c.headers.begin(), c.headers.end()));
}

TEST_F(Submission, AFailedStoreWriteIsReportedAndLeavesNothingBehind) {
    Database other(path.str());
    other.Exec("BEGIN IMMEDIATE");  // holds the write lock: the store fails at once
    EXPECT_EQ(m.Submit("locked", "x"), PN_ERROR_QUEUE_REQUEST);
    other.Exec("COMMIT");
    EXPECT_EQ(other.Rows(), 0u);
    // The queue would have been new, so the failed write must not leave it listed.
    EXPECT_TRUE(m.Queues().empty());
    EXPECT_EQ(m.Submit("locked", "x"), PN_OK);  // the store is usable again
}

// A submission whose row cannot follow the last one (another program took
// the largest rowid) is refused like a failed write: nothing is stored and
// no queue is made for it.
TEST_F(Submission, ASubmissionWithNoRowidLeftIsRefusedAndLeavesNothingBehind) {
    Database other(path.str());
    // 9223372036854775807 is the largest 64-bit rowid, so no row can come after this one.
    other.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
               "VALUES (9223372036854775807, '00000000-0000-4000-8000-0000000000F1', 'foreign', 1, 'https://h/x', "
               "'null', NULL, '200', 'x', 2)");  // finished: never delivered by this manager
    EXPECT_EQ(m.Submit("late", "x"), PN_ERROR_QUEUE_REQUEST);
    EXPECT_EQ(other.Rows(), 1u);
    EXPECT_TRUE(m.Queues().empty());
    // Frees the rowid again. The same manager must then accept a submission without being
    // reopened.
    other.Exec("DELETE FROM requests");
    EXPECT_EQ(m.Submit("late", "x"), PN_OK);
}

// Another program's reads come and go while requests are submitted: a
// submission that meets one fails as a whole. A request refused with 6 is
// neither stored nor delivered; one acknowledged with 0 is delivered once.
TEST_F(Submission, ARefusedSubmissionIsNotStoredAndAnAcknowledgedOneIsDelivered) {
    // Guards the map, which the manager's threads fill and this thread reads at the end.
    std::mutex deliveredMutex;
    std::map<std::string, int> delivered;
    host.decide = [&](const Call& c) {
        std::lock_guard<std::mutex> guard(deliveredMutex);
        ++delivered[c.body];
        return 200;
    };
    std::atomic<bool> done{false};
    // Fulfilled after the first read, so that no submission is made before the reader is running.
    std::promise<void> reading;
    std::thread readers([&] {
        Database reader(path.str());
        bool first = true;
        while (!done) {
            // In SQLite a plain BEGIN takes no lock. The SELECT does, and the open transaction
            // keeps it until COMMIT; that is the stretch a submission can run into.
            reader.Exec("BEGIN");
            reader.Column("SELECT count(*) FROM requests");
            // A promise can be fulfilled only once, so later passes must skip this.
            if (std::exchange(first, false)) reading.set_value();
            reader.Exec("COMMIT");
        }
    });
    // The reader has to be stopped and joined before FAIL returns, because destroying a thread
    // that is still joinable ends the program.
    if (reading.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        done = true;
        readers.join();
        FAIL() << "the reader never read";
    }
    // At least 300 submissions, and more until one has met the reader (on a
    // machine with few cores the two threads may seldom overlap), within a bound.
    std::vector<std::string> acknowledged, refused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 300 || (refused.empty() && std::chrono::steady_clock::now() < deadline); ++i) {
        const std::string body = "r" + std::to_string(i);
        (m.Submit("q", body) == PN_OK ? acknowledged : refused).push_back(body);
    }
    done = true;
    readers.join();
    // A last request, held until a waiter watches it: the waiter is told
    // once everything before it was delivered and deleted.
    host.Hold();
    // The reader is joined by now, so this submission has nobody to collide with and must be
    // accepted.
    ASSERT_EQ(m.Submit("q", "last"), PN_OK);
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    std::lock_guard<std::mutex> guard(deliveredMutex);
    for (const std::string& body : refused) EXPECT_EQ(delivered.count(body), 0u) << body;
    // A body that was never delivered gets a new entry of 0 here and fails the comparison, as does
    // one delivered twice.
    for (const std::string& body : acknowledged) EXPECT_EQ(delivered[body], 1) << body;
    // Without a single refusal the check on refused bodies would pass over an empty list and prove
    // nothing.
    EXPECT_FALSE(refused.empty()) << "no submission met a reader";
}

struct LongUrl {
    PNManager* manager;
    std::string url;
    // Not the expected PN_OK, so a call that never ran cannot pass. The thread writes it, and the
    // test reads it only after the join.
    int32_t result = -1;
};

// The job stays on the creating thread's stack, which is valid because that thread joins before it
// leaves the test.
void* SubmitLongUrl(void* argument) {
    auto* job = static_cast<LongUrl*>(argument);
    job->result = PNQueueRequest(job->manager, "long", 1, job->url.c_str(), nullptr, nullptr, nullptr);
    return nullptr;
}

// The URL is twice as long as the whole 512 KiB stack, so any copy of it placed on the stack would
// overflow.
TEST_F(Submission, AMegabyteUrlFromASmallStackIsAccepted) {
    LongUrl job{m.get(), "https://example.test/" + std::string(1u << 20, 'a')};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The sanitizers need room of their own on every stack.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, SubmitLongUrl, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    EXPECT_EQ(host.Calls()[0].url, job.url);
}

TEST_F(Submission, QueueSizesCountUndeliveredRequests) {
    EXPECT_EQ(m.Size("unknown"), 0);
    host.decide = [](const Call& c) { return c.body == "stuck" ? 500 : 200; };
    host.Hold();
    // Six requests against room for four, so the last ones exist only in the store while the first
    // is held.
    for (const char* body : {"1", "2", "3", "4", "5", "6"}) ASSERT_EQ(m.Submit("over", body), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    EXPECT_EQ(m.Size("over"), 6);  // memory holds 4; overflow asks the store
    host.Release();
    ASSERT_TRUE(WaitDrained(m.get(), "over"));
    EXPECT_EQ(m.Size("over"), 0);
    EXPECT_EQ(m.Queues(), std::vector<std::string>{"over"});  // drained queues stay listed
}

// Uses a manager of its own, as the fixture's third value of 0 would not keep the failed request
// waiting.
TEST(SubmissionRetry, ARequestWaitingForItsRetryStillCounts) {
    TestSupport::TempPath path("retry");
    Host host;
    host.decide = [](const Call&) { return 500; };
    Manager m(host, path.str(), {2, 4, 3600});
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    // The size is read only after the 500 was answered, when the request is between two attempts.
    ASSERT_TRUE(host.WaitForFinished(1));
    EXPECT_EQ(m.Size("q"), 1);
}

TEST_F(Submission, QueuesAreListedInCodeUnitOrder) {
    // The last two are U+1F600 and U+FF41. Sorting the UTF-8 bytes would put them the other way
    // round, as F0 is above EF.
    for (const char* q : {"ab", "a", "B", "\xF0\x9F\x98\x80", "\xEF\xBD\x81"}) ASSERT_EQ(m.Submit(q, "x"), PN_OK);
    // U+1F600 is D83D DE00 in UTF-16, so it sorts before U+FF41.
    EXPECT_EQ(m.Queues(), (std::vector<std::string>{"B", "a", "ab", "\xF0\x9F\x98\x80", "\xEF\xBD\x81"}));
}

TEST_F(Submission, CleanupOfAnUnknownNameDeletesItsRowsAndCallsItsWaiters) {
    Drains& drains = LastingDrains();
    Drains::Slot* w = drains.NewSlot();
    host.Hold();
    ASSERT_EQ(m.Submit("keep", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    ASSERT_EQ(PNWaitQueue(m.get(), "keep", Drains::Callback, w, 0), PN_OK);
    host.Release();
    ASSERT_TRUE(drains.WaitCount(w, 1));  // the delivery drained the queue
    ASSERT_EQ(PNCleanupQueue(m.get(), "nobody"), PN_OK);
    // Cleaning up another name leaves this waiter alone.
    EXPECT_EQ(drains.Count(w), 1);
    ASSERT_EQ(PNCleanupQueue(m.get(), "keep"), PN_OK);
    // The wait outlives the drain that first called it, so cleanup calls it a second time, even
    // though the queue has no rows left.
    EXPECT_EQ(drains.Count(w), 2);
    EXPECT_TRUE(m.Queues().empty());
    EXPECT_EQ(m.Size("keep"), 0);
}

TEST_F(Submission, CleanupWhileSendingLetsTheSendFinishAndForgetsTheQueueAtOnce) {
    host.Hold();
    ASSERT_EQ(m.Submit("busy", "a"), PN_OK);
    ASSERT_EQ(m.Submit("busy", "b"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    // Returns while "a" is still held in its send. Both rows and the queue's name must be gone at
    // once, not after that send ends.
    ASSERT_EQ(PNCleanupQueue(m.get(), "busy"), PN_OK);
    EXPECT_TRUE(m.Queues().empty());
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
    host.Release();
    // The send of "a" ends after its row was deleted, and that must not disturb the queue made
    // next.
    ASSERT_TRUE(host.WaitForFinished(1));
    // A new queue under the name starts afresh; "b" went with the old one.
    ASSERT_EQ(m.Submit("busy", "c"), PN_OK);
    ASSERT_TRUE(WaitDrained(m.get(), "busy"));
    // "b" was still waiting behind "a" when the queue was cleaned up, so it is never sent.
    EXPECT_EQ(Bodies(host.Calls(), "busy"), (std::vector<std::string>{"a", "c"}));
}

}  // namespace

namespace {

// Requests at the bounds are taken; one past any of them gives 6 and stores
// nothing.
TEST_F(Submission, RequestsBeyondTheBoundsAreNotTaken) {
    host.Hold();
    ASSERT_EQ(m.Submit("first", "held"), PN_OK);  // keeps the next ones in the file
    ASSERT_TRUE(host.WaitForCalls(1));
    struct Case {
        const char* name;
        size_t headers;     // entries "h0", "h1", ...
        size_t valueBytes;  // of the first entry's value
        size_t urlBytes;
        int32_t result;
    } cases[] = {
        {"most headers", PN_MOST_HEADERS, 0, 20, PN_OK},
        {"one header more", PN_MOST_HEADERS + 1, 0, 20, PN_ERROR_QUEUE_REQUEST},
        {"most header bytes", 1, PN_MOST_HEADER_BYTES - 2, 20, PN_OK},
        {"one header byte more", 1, PN_MOST_HEADER_BYTES - 1, 20, PN_ERROR_QUEUE_REQUEST},
        {"longest URL", 0, 0, PN_MOST_URL_BYTES, PN_OK},
        {"one URL byte more", 0, 0, PN_MOST_URL_BYTES + 1, PN_ERROR_QUEUE_REQUEST},
    };
    size_t stored = 0;
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.headers; ++i) names.push_back("h" + std::to_string(i));
        const std::string value(c.valueBytes, 'v');
        std::vector<PNHeader> headers;
        for (const std::string& name : names) headers.push_back({name.c_str(), headers.empty() ? value.c_str() : ""});
        const PNHeaderList list{headers.data(), static_cast<uint32_t>(headers.size())};
        std::string url = "https://h/";
        url.resize(c.urlBytes, 'p');
        EXPECT_EQ(PNQueueRequest(m.get(), "bounds", 1, url.c_str(), &list, nullptr, nullptr), c.result) << c.name;
        if (c.result == PN_OK) ++stored;
        EXPECT_EQ(m.Size("bounds"), static_cast<int32_t>(stored)) << c.name;
    }
    host.Release();
}

}  // namespace
