// Managers made by PNManagerOpen with a retry policy: the doubling delay and
// its jitter, the limits that park a request, the outcomes the host reports,
// parked rows across restarts and under a PNManagerAlloc manager, and the
// operations on single requests (state, listing, remove, requeue, retry
// now). Real files, real threads; every wait is bounded.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>

#include "holder_process.h"
#include "host_harness.h"
#include "support/timer_slack.h"

namespace {

using namespace TestHost;
using Clock = std::chrono::steady_clock;

// What the host answers to one attempt.
struct Answer {
    // The defaults make Answer{} a plain success: status 200, judged by that status, with no extra
    // wait and no detail.
    int32_t status = 200;
    int32_t action = PN_OUTCOME_STATUS;
    uint32_t retryAfterMs = 0;
    std::string detail;
};

Answer Status(int32_t status) {
    Answer answer;
    answer.status = status;
    return answer;
}

// The host answers each attempt from the call and the number of earlier
// calls with the same body.
using Decision = std::function<Answer(const Call&, int)>;

// Installs the decision as the host's answer for both kinds of manager. The outcome record can be
// null, and then the status alone reaches the manager. The lambda keeps a reference to the host
// and a copy of the decision, so whatever a test's decision captures by reference must live as
// long as sends can happen.
void Answering(Host& host, Decision decision) {
    host.decideEx = [&host, decision](const Call& call, PNSendOutcome* outcome) {
        int earlier = -1;  // the call itself is listed already
        // For the second call with body "x" the list holds two matches, so earlier ends at -1 + 2
        // = 1; for the first it ends at 0.
        for (const Call& c : host.Calls()) earlier += c.body == call.body ? 1 : 0;
        const Answer answer = decision(call, earlier);
        if (outcome != nullptr) {
            EXPECT_EQ(outcome->size, sizeof(PNSendOutcome));
            EXPECT_EQ(outcome->action, PN_OUTCOME_STATUS);  // zero-filled
            outcome->action = answer.action;
            outcome->retryAfterMs = answer.retryAfterMs;
            // A detail longer than the array is cut to fit, and the text is terminated in either
            // case.
            std::snprintf(outcome->detail, sizeof outcome->detail, "%s", answer.detail.c_str());
        }
        return answer.status;
    };
}

std::vector<std::string> BodiesOf(Host& host) {
    std::vector<std::string> bodies;
    for (const Call& c : host.Calls()) bodies.push_back(c.body);
    return bodies;
}

// The queues of these tests skip their parked requests, so that the tests
// see what follows a park; queues that hold are tested on their own.
PNManagerOptions Policy(uint32_t firstDelayMs, uint32_t maxDelayMs = 0, uint32_t maxAttempts = 0,
                        uint64_t maxAgeMs = 0, uint32_t flags = PN_MANAGER_QUEUES_SKIP) {
    PNManagerOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.flags = flags;
    options.config = PNManagerConfig{2, 8, 1};
    options.sendEx = Host::SendEx;
    options.firstDelayMs = firstDelayMs;
    options.maxDelayMs = maxDelayMs;
    options.maxAttempts = maxAttempts;
    options.maxAgeMs = maxAgeMs;
    return options;
}

// A manager of PNManagerOpen (or, with no options, PNManagerAlloc).
class Opened {
public:
    // Opens the file in one of two ways. The config argument counts only without options; with
    // them, the config inside the options is used and this one is ignored. A failed open is
    // recorded as a test failure but does not stop the test, and the handle then stays null.
    Opened(Host& host, const std::string& path, const std::optional<PNManagerOptions>& options,
           PNManagerConfig config = {2, 8, 1}) {
        if (options) {
            EXPECT_EQ(PNManagerOpen(&*options, path.c_str(), nullptr, &host, &handle, nullptr, nullptr), PN_OK);
        } else {
            EXPECT_EQ(PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &handle, nullptr, nullptr),
                      PN_OK);
        }
    }
    ~Opened() { Free(); }
    // PNManagerFree sets the handle to null, so a test may free early, to reopen the same file,
    // and the destructor does not free that manager a second time.
    void Free() { PNManagerFree(&handle); }
    PNManager* get() const { return handle; }

    // Type 2 and this URL are what the listing checks expect later. The payload only points into
    // the body string, which the caller keeps alive for the length of the call.
    int32_t Submit(const std::string& queue, const std::string& body) {
        const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
        return PNQueueRequest(handle, queue.c_str(), 2, "https://example.test/p", nullptr, &payload, nullptr);
    }
    PNQueueState State(const std::string& queue) {
        PNQueueState state;
        // The fill pattern makes a field that the library failed to write stand out, where zeros
        // could pass for a real answer.
        std::memset(&state, 0xAB, sizeof state);
        state.size = sizeof state;
        EXPECT_EQ(PNGetQueueState(handle, queue.c_str(), &state), PN_OK);
        return state;
    }
    // An owned copy of one listed request, so that rows can be compared after the library's list
    // is freed.
    struct Listed {
        std::string id, url, detail;
        int32_t state, type, lastStatus;
        uint32_t attempts;
        int64_t creationTime, lastTime;
        uint64_t bodySize;
    };
    std::vector<Listed> List(const std::string& queue, uint32_t offset = 0, uint32_t limit = 100) {
        PNRequestList* list = nullptr;
        EXPECT_EQ(PNListRequests(handle, queue.c_str(), offset, limit, &list), PN_OK);
        std::vector<Listed> rows;
        // A failed listing leaves the pointer null; the loop then does nothing and the caller gets
        // no rows.
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
            const PNRequestInfo* r = list->items[i];
            EXPECT_EQ(r->size, sizeof(PNRequestInfo));
            rows.push_back({r->id, r->url, r->lastDetail, r->state, r->type, r->lastStatus, r->attempts,
                            r->creationTime, r->lastTime, r->bodySize});
        }
        PNRequestsFree(list);
        return rows;
    }

private:
    PNManager* handle = nullptr;
};

// Wall clock milliseconds, for comparison with the stored creation and attempt times. The gaps
// between attempts use the steady clock instead, which a clock change cannot disturb.
int64_t UnixNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Asks the schema table, so a table that does not exist gives an empty result and not an SQL
// error.
bool TableExists(Database& db, const std::string& name) {
    return !db.Column("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'").empty();
}

// The manager PNManagerAlloc makes is the one it always was: a fixed delay,
// retried without limit, nothing parked and nothing written for a failure.
TEST(RetryPolicy, AManagerOfPNManagerAllocRetriesWithoutLimitAndParksNothing) {
    TestSupport::TempPath path("policy");
    Host host;
    // The first 12 sends of "bad" fail and the 13th succeeds, which is why 13 copies are expected
    // below, all before "good".
    Answering(host, [](const Call& a, int earlier) { return Status(a.body == "bad" && earlier < 12 ? 404 : 200); });
    {
        Opened m(host, path.str(), std::nullopt, PNManagerConfig{2, 8, 0});
        // Holding the host keeps the first send from finishing until the drain watch is in place.
        // Without it the queue could run empty before anyone watches, and the test would miss the
        // moment. The other tests use the same order: hold, submit, watch, release.
        host.Hold();
        ASSERT_EQ(m.Submit("q", "bad"), PN_OK);
        ASSERT_EQ(m.Submit("q", "good"), PN_OK);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        const PNQueueState state = m.State("q");
        EXPECT_EQ(state.pending, 0u);
        EXPECT_EQ(state.parked, 0u);
    }
    std::vector<std::string> expected(13, "bad");
    expected.push_back("good");
    EXPECT_EQ(BodiesOf(host), expected);
    Database db(path.str());
    // The attempts table belongs to managers with a policy; twelve failures here must not have
    // created it.
    EXPECT_FALSE(TableExists(db, "request_attempts"));
    EXPECT_EQ(db.Rows(), 0u);
}

// With every policy field 0 PNManagerOpen makes that same manager.
TEST(RetryPolicy, OptionsWithNoPolicyGiveTheFixedDelay) {
    TestSupport::TempPath path("policy");
    Host host;
    std::atomic<int> calls{0};
    // Calls 1 and 2 get 503 and call 3 gets 200, so exactly two delays lie between the three
    // attempts.
    Answering(host, [&](const Call&, int) { return Status(++calls < 3 ? 503 : 200); });
    PNManagerOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.config = PNManagerConfig{2, 8, 1};
    PNManager* manager = nullptr;
    ASSERT_EQ(PNManagerOpen(&options, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr), PN_OK);
    const PNBody body{"x", 1};
    ASSERT_EQ(PNQueueRequest(manager, "q", 1, "https://example.test/", nullptr, &body, nullptr), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(3));
    PNManagerFree(&manager);
    const std::vector<Call> attempts = host.Calls();
    for (size_t i = 1; i < attempts.size(); ++i) {
        // The delay comes from the last config number, 1, taken as whole seconds. The gap runs
        // from the return of one send to the start of the next.
        EXPECT_GE(attempts[i].started - attempts[i - 1].returned, 1s) << i;
    }
    Database db(path.str());
    EXPECT_FALSE(TableExists(db, "request_attempts"));
}

// Each limit parks the bad request: the request behind it is delivered,
// the parked row stays with its attempts, and the queue counts as drained.
TEST(RetryPolicy, EachLimitParksTheRequestAndTheQueueGoesOn) {
    struct Case {
        const char* name;
        PNManagerOptions options;
        Answer answer;
        size_t attempts;  // of the bad request; 0: at least 2
    };
    // The age case cannot fix its number of sends, which depends on timing, so it only asks for a
    // lower bound. The park case answers 200, a status that would otherwise deliver, and has a
    // limit of 100: the host's action must win over both on the first send.
    const Case cases[] = {
        {"max attempts", Policy(5, 0, 3), Answer{500, PN_OUTCOME_STATUS, 0, "server error"}, 3},
        {"max age", Policy(40, 0, 0, 400), Answer{-7, PN_OUTCOME_STATUS, 0, "connection refused"}, 0},
        {"park outcome", Policy(5, 0, 100), Answer{200, PN_OUTCOME_PARK, 0, "not found for good"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("policy");
        Host host;
        Answering(host, [&](const Call& a, int) { return a.body == "bad" ? c.answer : Answer{}; });
        Opened m(host, path.str(), c.options);
        const int64_t before = UnixNow();
        host.Hold();
        ASSERT_EQ(m.Submit("q", "bad"), PN_OK);
        ASSERT_EQ(m.Submit("q", "good"), PN_OK);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        const std::vector<Call> attempts = host.Calls();
        const size_t bad = static_cast<size_t>(std::count_if(attempts.begin(), attempts.end(),
                                                             [](const Call& a) { return a.body == "bad"; }));
        if (c.attempts != 0) {
            EXPECT_EQ(bad, c.attempts);
        }
        if (c.attempts == 0) {
            EXPECT_GE(bad, 2u);
            // The bad request is first in the queue, so its sends fill the start of the list and
            // index bad - 1 is its last. The bound lies under the 400 ms limit because attempts
            // come only at intervals, and the last one can fall before the limit.
            EXPECT_GE(attempts[bad - 1].returned - attempts[0].started, 300ms);
        }
        EXPECT_EQ(attempts.back().body, "good");
        int32_t size = -1;
        ASSERT_EQ(PNGetQueueSize(m.get(), "q", &size), PN_OK);
        // A parked request no longer counts towards the queue size, or a host waiting for 0 would
        // wait forever.
        EXPECT_EQ(size, 0);

        const PNQueueState state = m.State("q");
        EXPECT_EQ(state.pending, 0u);
        EXPECT_EQ(state.parked, 1u);
        // With nothing pending there is no head and no next attempt, shown as an empty id and -1.
        // The age is still at least 0, since the parked row counts for it; a queue without rows
        // reports -1.
        EXPECT_STREQ(state.headId, "");
        EXPECT_EQ(state.nextAttemptMs, -1);
        EXPECT_GE(state.oldestAgeMs, 0);
        EXPECT_EQ(state.stopped, 0u);

        const auto listed = m.List("q");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].state, PN_REQUEST_PARKED);
        // The listing and the callback must give the same id, because a host uses it to remove or
        // requeue what it saw fail.
        EXPECT_EQ(listed[0].id, attempts[0].id);
        EXPECT_EQ(listed[0].url, "https://example.test/p");
        EXPECT_EQ(listed[0].type, 2);
        EXPECT_EQ(listed[0].bodySize, 3u);
        EXPECT_EQ(listed[0].attempts, bad);
        EXPECT_EQ(listed[0].lastStatus, c.answer.status);
        EXPECT_EQ(listed[0].detail, c.answer.detail);
        // The times are only checked for order: creation no more than a second before the reading
        // taken ahead of the submission, and the last attempt between creation and now.
        EXPECT_GE(listed[0].creationTime, before - 1000);
        EXPECT_GE(listed[0].lastTime, listed[0].creationTime);
        EXPECT_LE(listed[0].lastTime, UnixNow());
    }
}

// A receiver's Retry-After is honoured, even above the policy's delay.
TEST(RetryPolicy, RetryAfterWaitsAtLeastThatLong) {
    TestSupport::TempPath path("policy");
    Host host;
    Answering(host, [](const Call&, int earlier) {
        return earlier == 0 ? Answer{503, PN_OUTCOME_RETRY_AFTER, 700, ""} : Answer{};
    });
    Opened m(host, path.str(), Policy(10, 5000));
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(2));
    const std::vector<Call> attempts = host.Calls();
    // The policy alone would have retried after 10 ms, so a gap of 700 ms shows that the longer
    // wait asked by the host was used.
    EXPECT_GE(attempts[1].started - attempts[0].returned, 700ms);
    EXPECT_LT(attempts[1].started - attempts[0].returned, 700ms + TestSupport::kTimerSlack);
}

// The delay doubles from the first to the maximum; with jitter each delay
// lies between 1 ms and that bound, and they are not all the bound.
TEST(RetryPolicy, TheDelayDoublesToItsMaximumWithJitterInsideItsBounds) {
    constexpr int kFailures = 7;
    const std::vector<std::chrono::milliseconds> bounds = {60ms, 120ms, 240ms, 320ms, 320ms, 320ms, 320ms};
    for (const bool jitter : {false, true}) {
        SCOPED_TRACE(jitter ? "jitter" : "no jitter");
        TestSupport::TempPath path("policy");
        Host host;
        Answering(host, [](const Call&, int earlier) { return Status(earlier < kFailures ? 503 : 200); });
        Opened m(host, path.str(), Policy(60, 320, 0, 0, (jitter ? PN_MANAGER_RETRY_JITTER : 0) | PN_MANAGER_QUEUES_SKIP));
        ASSERT_EQ(m.Submit("q", "x"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(kFailures + 1));
        const std::vector<Call> attempts = host.Calls();
        int belowBound = 0;
        for (int i = 1; i <= kFailures; ++i) {
            const auto gap = attempts[i].started - attempts[i - 1].returned;
            const auto bound = bounds[static_cast<size_t>(i - 1)];
            std::printf("gap %d: %.3f s (bound %.3f s)\n", i, std::chrono::duration<double>(gap).count(),
                        std::chrono::duration<double>(bound).count());
            EXPECT_LT(gap, bound + TestSupport::kTimerSlack) << i;
            EXPECT_GE(gap, jitter ? std::chrono::milliseconds(1) : bound) << i;
            belowBound += gap < bound * 9 / 10 ? 1 : 0;
        }
        // Seven uniform draws all in the top tenth: one chance in ten million.
        if (jitter) {
            EXPECT_GT(belowBound, 0);
        }
    }
}

// Parked rows stay parked through a restart, and a manager of
// PNManagerAlloc on the file never sends them; requeued, the request is
// delivered.
TEST(RetryPolicy, ParkedRowsSurviveRestartsAndAreLeftAloneByPNManagerAlloc) {
    TestSupport::TempPath path("policy");
    Host host;
    // Atomic because the callback reads it on a manager thread while the test changes it.
    std::atomic<bool> mended{false};
    Answering(host, [&](const Call& a, int) {
        return a.body == "bad" && !mended ? Answer{404, PN_OUTCOME_PARK, 0, "gone"} : Answer{};
    });
    std::string parkedId;
    {
        // The blocks matter: a file admits one manager at a time, so each must be freed before the
        // next one opens the path.
        Opened m(host, path.str(), Policy(5, 0, 3));
        host.Hold();
        ASSERT_EQ(m.Submit("q", "bad"), PN_OK);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        parkedId = host.Calls().at(0).id;
    }
    {
        Opened plain(host, path.str(), std::nullopt);
        host.Hold();
        ASSERT_EQ(plain.Submit("q", "after"), PN_OK);
        Drains::Slot* drained = WatchDrain(plain.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        int32_t size = -1;
        ASSERT_EQ(PNGetQueueSize(plain.get(), "q", &size), PN_OK);
        EXPECT_EQ(size, 0);
        const auto listed = plain.List("q");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].state, PN_REQUEST_PARKED);
        EXPECT_EQ(listed[0].attempts, 1u);  // stored by the manager that parked it
    }
    // The plain manager sent its own request and left "bad" alone, although that row lies earlier
    // in the same queue.
    EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"bad", "after"}));
    {
        Database db(path.str());
        // A parked row is kept in the requests table with status 3. The database is read between
        // two managers, when neither can be changing it.
        EXPECT_EQ(db.Column("SELECT status FROM requests"), (std::vector<std::string>{"3"}));
    }
    Opened again(host, path.str(), Policy(5, 0, 3));
    EXPECT_FALSE(host.WaitForCalls(3, 300ms));  // passing the bound is the expected outcome
    mended = true;
    // The watch comes before the requeue, since the idle queue may send the request at once.
    Drains::Slot* drained = WatchDrain(again.get(), "q");
    ASSERT_EQ(PNRequeueRequest(again.get(), "q", parkedId.c_str()), PN_OK);
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"bad", "after", "bad"}));
    EXPECT_TRUE(again.List("q").empty());
    // Delivery deleted the row, so the same id now names nothing.
    EXPECT_EQ(PNRequeueRequest(again.get(), "q", parkedId.c_str()), PN_ERROR_NOT_FOUND);
}

// A restart, even one that skips the manager's own close, keeps counting:
// attempts are written at each failure.
TEST(RetryPolicy, AttemptsSurviveARestart) {
    TestSupport::TempPath path("policy");
    Host host;
    Answering(host, [](const Call&, int) { return Answer{-1, PN_OUTCOME_STATUS, 0, "timed out"}; });
    {
        Opened m(host, path.str(), Policy(150, 0, 5));
        ASSERT_EQ(m.Submit("q", "x"), PN_OK);
        // Three finished sends leave two of the five allowed, so the limit can be reached only
        // after the reopening.
        ASSERT_TRUE(host.WaitForFinished(3));
        m.Free();
    }
    const size_t first = host.Calls().size();  // 3, or 4 when one more started before the free
    ASSERT_LT(first, 5u);
    host.Hold();  // the next attempt starts at the open, and counts only once it returned
    Opened again(host, path.str(), Policy(20, 0, 5));
    const auto listed = again.List("q");
    ASSERT_EQ(listed.size(), 1u);
    // Equal to the calls seen in both outcomes: if a fourth send began just before the free, its
    // failure had to be stored as well.
    EXPECT_EQ(listed[0].attempts, first);
    EXPECT_EQ(listed[0].detail, "timed out");
    const PNQueueState before = again.State("q");
    EXPECT_EQ(before.pending, 1u);
    EXPECT_EQ(before.headAttempts, first);
    Drains::Slot* drained = WatchDrain(again.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    // The limit of five holds across both managers. After three sends by the first, the second
    // makes two and then parks the request; a count that restarted would give eight.
    EXPECT_EQ(host.Calls().size(), 5u);
    EXPECT_EQ(again.State("q").parked, 1u);
}

// A store-only manager shows and acts on the file's requests, parked ones
// included; the next delivering manager sends what it requeued.
TEST(RetryPolicy, AStoreOnlyManagerListsRemovesAndRequeues) {
    TestSupport::TempPath path("policy");
    Host host;
    std::atomic<bool> mended{false};
    Answering(host, [&](const Call& a, int) {
        // Until mended, everything but "ok" is parked at its first send, so both requests of the
        // first manager end up parked.
        return a.body != "ok" && !mended ? Answer{404, PN_OUTCOME_PARK, 0, "no route"} : Answer{};
    });
    {
        Opened m(host, path.str(), Policy(5));
        host.Hold();
        ASSERT_EQ(m.Submit("q", "keep"), PN_OK);
        ASSERT_EQ(m.Submit("q", "drop"), PN_OK);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
    }
    {
        PNManagerOptions options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.flags = PN_MANAGER_STORE_ONLY;
        PNManager* store = nullptr;
        // No callback is given in either place: a manager that only stores never sends, so it
        // needs none.
        ASSERT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, nullptr, &store, nullptr, nullptr), PN_OK);
        const PNBody body{"ok", 2};
        ASSERT_EQ(PNQueueRequest(store, "q", 1, "https://example.test/", nullptr, &body, nullptr), PN_OK);
        PNQueueState state;
        std::memset(&state, 0, sizeof state);
        state.size = sizeof state;
        ASSERT_EQ(PNGetQueueState(store, "q", &state), PN_OK);
        EXPECT_EQ(state.pending, 1u);
        EXPECT_EQ(state.parked, 2u);
        EXPECT_EQ(state.nextAttemptMs, -1);  // nothing is scheduled without a delivering manager
        // The head is "ok", the only pending request, and it was never tried. The parked rows
        // ahead of it do not count as head.
        EXPECT_EQ(state.headAttempts, 0u);
        PNRequestList* list = nullptr;
        ASSERT_EQ(PNListRequests(store, "q", 0, 10, &list), PN_OK);
        ASSERT_EQ(list->count, 3u);
        EXPECT_EQ(list->items[0]->state, PN_REQUEST_PARKED);
        EXPECT_EQ(list->items[0]->attempts, 1u);
        EXPECT_STREQ(list->items[0]->lastDetail, "no route");
        EXPECT_EQ(list->items[2]->state, PN_REQUEST_PENDING);
        // The ids are copied because the list that holds them is freed before they are used.
        const std::string keep = list->items[0]->id;
        const std::string drop = list->items[1]->id;
        PNRequestsFree(list);
        EXPECT_EQ(PNRemoveRequest(store, "q", drop.c_str()), PN_OK);
        EXPECT_EQ(PNRequeueRequest(store, "q", keep.c_str()), PN_OK);
        // Nothing waits for a retry here, and the call still succeeds.
        EXPECT_EQ(PNRetryQueue(store, "q"), PN_OK);
        ASSERT_EQ(PNGetQueueState(store, "q", &state), PN_OK);
        EXPECT_EQ(state.pending, 2u);
        EXPECT_EQ(state.parked, 0u);
        // A requeued request keeps its old place. "keep" was stored before "ok", so it becomes the
        // head again.
        EXPECT_EQ(std::string(state.headId), keep);
        PNManagerFree(&store);
    }
    mended = true;
    // Stored requests are sent as soon as a delivering manager opens the file, so the host has to
    // be held before the open and not after it.
    host.Hold();
    Opened next(host, path.str(), Policy(5));
    Drains::Slot* drained = WatchDrain(next.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"keep", "drop", "keep", "ok"}));
}

// Killed between attempts, a manager with a policy leaves its count in the
// file: a crash loop does not reset the limit.
TEST(RetryPolicy, AttemptsSurviveAProcessKilledBetweenThem) {
    TestSupport::TempPath path("policy");
    Host host;
    host.decide = [](const Call&) { return 503; };
    {
        // The delay of 3600 seconds keeps this manager to a single send, which leaves one
        // undelivered row for the child processes.
        Manager plain(host, path.str(), {1, 8, 3600});
        ASSERT_EQ(plain.Submit("q", "x"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(1));  // not counted: no policy
    }
    constexpr int kKills = 3;
    for (int i = 0; i < kKills; ++i) {
        Holder child(path.str(), "policy");
        ASSERT_TRUE(child.WaitReady());
        // Each attempt is written before the next one starts.
        ASSERT_TRUE(child.Expect("a\na\n"));
        ASSERT_TRUE(child.Kill());
    }
    int64_t stored = 0;
    {
        Database db(path.str());
        const std::vector<std::string> attempts = db.Column("SELECT attempts FROM request_attempts");
        ASSERT_EQ(attempts.size(), 1u);
        stored = std::stoll(attempts[0]);
    }
    ASSERT_GE(stored, kKills);
    // Below the limit of 10, so the last manager still has a request to send.
    ASSERT_LT(stored, 10);
    // The same policy as the killed ones': at most 10 attempts in all.
    PNManagerOptions options = Policy(100, 0, 10);
    host.Hold();
    Opened last(host, path.str(), options);
    Drains::Slot* drained = WatchDrain(last.get(), "q");
    host.Release();
    ASSERT_TRUE(WaitWatched(drained));
    // The 1 taken off is the plain manager's send, which was not counted; the children's sends
    // went to their own hosts. With 6 stored, for example, this manager makes 4 more and then
    // parks.
    EXPECT_EQ(static_cast<int64_t>(host.Calls().size()) - 1, 10 - stored);
    EXPECT_EQ(last.State("q").parked, 1u);
}

// The head removed while it is being sent: its send completes, it is never
// sent again, and the next request goes.
TEST(RetryPolicy, TheHeadRemovedDuringItsSendIsNotSentAgain) {
    for (const bool withPolicy : {false, true}) {
        SCOPED_TRACE(withPolicy ? "policy" : "PNManagerAlloc");
        TestSupport::TempPath path("policy");
        Host host;
        // The head's 503 would normally bring a retry, so a removal that the retry overlooked
        // would show as a second "head" call.
        Answering(host, [](const Call& a, int) { return Status(a.body == "head" ? 503 : 200); });
        std::optional<PNManagerOptions> options;
        if (withPolicy) options = Policy(5);
        Opened m(host, path.str(), options, PNManagerConfig{2, 8, 0});
        host.Hold();
        ASSERT_EQ(m.Submit("q", "head"), PN_OK);
        ASSERT_EQ(m.Submit("q", "next"), PN_OK);
        // Makes sure the head is inside the callback before it is removed.
        ASSERT_TRUE(host.WaitForCalls(1));
        const std::string id = m.List("q").at(0).id;
        EXPECT_EQ(PNRemoveRequest(m.get(), "q", id.c_str()), PN_OK);
        // The first removal takes effect at once and does not wait for the running send, so the
        // second finds no such request.
        EXPECT_EQ(PNRemoveRequest(m.get(), "q", id.c_str()), PN_ERROR_NOT_FOUND);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"head", "next"}));
        Database db(path.str());
        EXPECT_EQ(db.Rows(), 0u);
    }
}

// Requeued while the queue is busy, a parked request goes after the one
// being sent and before the ones submitted after it.
TEST(RetryPolicy, ARequeuedRequestIsSentInItsPlace) {
    // With a batch size of 1 the queue holds only b in memory and c waits in the file; with 8 both
    // are in memory. The requeued request has to land between them in either case.
    for (const uint32_t batchSize : {1u, 8u}) {
        SCOPED_TRACE(batchSize);
        TestSupport::TempPath path("policy");
        Host host;
        std::atomic<bool> mended{false};
        Answering(host, [&](const Call& a, int) {
            return a.body == "a" && !mended ? Answer{410, PN_OUTCOME_PARK, 0, ""} : Answer{};
        });
        // A skipping queue: b and c go on while a is parked.
        PNManagerOptions options = Policy(5);
        options.config.batchSize = batchSize;
        Opened m(host, path.str(), options);
        ASSERT_EQ(m.Submit("q", "a"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(1));
        host.Hold();
        ASSERT_EQ(m.Submit("q", "b"), PN_OK);
        ASSERT_EQ(m.Submit("q", "c"), PN_OK);
        ASSERT_TRUE(host.WaitForCalls(2));  // b is being sent, c waits in memory or in the file
        mended = true;
        // A null id stands for every parked request of the queue.
        ASSERT_EQ(PNRequeueRequest(m.get(), "q", nullptr), PN_OK);
        const auto listed = m.List("q");
        ASSERT_EQ(listed.size(), 3u);
        for (const auto& row : listed) EXPECT_EQ(row.state, PN_REQUEST_PENDING);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        // By age "a" would come before "b", but "b" is already being sent and is not interrupted.
        // It still goes ahead of "c".
        EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"a", "b", "a", "c"}));
        EXPECT_EQ(PNRequeueRequest(m.get(), "q", nullptr), PN_OK);  // none left: still 0
    }
}

// A row another program deleted is not sent again at the next retry, in
// either kind of manager; the queue goes on.
TEST(RetryPolicy, ARowDeletedByAnotherConnectionIsNotSentAgain) {
    for (const bool withPolicy : {false, true}) {
        SCOPED_TRACE(withPolicy ? "policy" : "PNManagerAlloc");
        TestSupport::TempPath path("policy");
        Host host;
        Answering(host, [](const Call& a, int) { return Status(a.body == "doomed" ? 503 : 200); });
        std::optional<PNManagerOptions> options;
        // The 600 ms delay, or 1 s in the other kind, leaves time to delete the row after the
        // first failure and before the retry.
        if (withPolicy) options = Policy(600);
        Opened m(host, path.str(), options, PNManagerConfig{2, 8, 1});
        ASSERT_EQ(m.Submit("q", "doomed"), PN_OK);
        ASSERT_EQ(m.Submit("q", "kept"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(1));
        {
            Database db(path.str());
            // Six bytes is the length of "doomed"; "kept" has four and stays.
            db.Exec("DELETE FROM requests WHERE length(body) = 6");
        }
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        ASSERT_TRUE(WaitWatched(drained));
        EXPECT_EQ(BodiesOf(host), (std::vector<std::string>{"doomed", "kept"}));
    }
}

// An attempt the callback declines unmade counts for nothing: the request
// is offered again after the delay its last failure earned (not doubled), or
// the longer wait it asks for; it keeps its attempts and last outcome, and a
// limit of attempts does not park it.
TEST(RetryPolicy, AnAttemptNotMadeIsNotCounted) {
    struct Case {
        const char* name;
        int failuresFirst;  // 503s before the declines
        uint32_t maxAttempts;
        uint32_t retryAfterMs;  // asked with each decline
    };
    constexpr int kDeclines = 5;
    constexpr auto kFirstDelay = 40ms;
    // Each limit is one above the failures made first. If a single decline counted, the request
    // would be parked at that point and the final 200 would not be reached.
    for (const Case& c : {Case{"never failed", 0, 1, 0}, Case{"failed once", 1, 2, 0},
                          Case{"a longer wait asked", 0, 1, 150}}) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("policy");
        Host host;
        // Set only after the open, yet before anything is submitted, so the callback finds it
        // filled.
        PNManager* manager = nullptr;
        struct Seen {
            int32_t state;
            uint32_t attempts;
            int32_t lastStatus;
            std::string lastDetail;
        };
        // Written without a lock: one queue sends one request at a time, and the test reads the
        // list only after the drain.
        std::vector<Seen> seen;  // the request as listed at each offer, from the callback
        host.decideEx = [&](const Call&, PNSendOutcome* outcome) {
            PNRequestList* list = nullptr;
            // The callback calls back into its own manager, so the manager must not hold a lock
            // that a listing needs while it sends.
            EXPECT_EQ(PNListRequests(manager, "q", 0, 10, &list), PN_OK);
            if (list != nullptr && list->count == 1) {
                const PNRequestInfo& info = *list->items[0];
                seen.push_back({info.state, info.attempts, info.lastStatus, info.lastDetail});
            }
            PNRequestsFree(list);
            // The row just added belongs to this offer, so its index is the offer's number. In the
            // "failed once" case offer 0 fails, offers 1 to 5 are declined and offer 6 succeeds.
            const int offer = static_cast<int>(seen.size()) - 1;
            if (offer < c.failuresFirst) {
                std::snprintf(outcome->detail, sizeof outcome->detail, "unavailable");
                return 503;
            }
            if (offer < c.failuresFirst + kDeclines) {
                outcome->action = PN_OUTCOME_NOT_ATTEMPTED;
                outcome->retryAfterMs = c.retryAfterMs;
                std::snprintf(outcome->detail, sizeof outcome->detail, "declined");
                return -1;
            }
            return 200;
        };
        Opened m(host, path.str(), Policy(40, 5000, c.maxAttempts));
        manager = m.get();
        host.Hold();
        ASSERT_EQ(m.Submit("q", "x"), PN_OK);
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();
        ASSERT_TRUE(WaitWatched(drained));
        const size_t offers = static_cast<size_t>(c.failuresFirst + kDeclines + 1);
        ASSERT_EQ(host.Calls().size(), offers);
        ASSERT_EQ(seen.size(), offers);
        // Starts at the first offer after the real failures. Each row was taken before that offer
        // was answered, so from here on it shows those failures and nothing of the declines:
        // "declined" must not appear as a last detail.
        for (size_t i = static_cast<size_t>(c.failuresFirst); i < offers; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].state, PN_REQUEST_PENDING);
            EXPECT_EQ(seen[i].attempts, static_cast<uint32_t>(c.failuresFirst));
            EXPECT_EQ(seen[i].lastStatus, c.failuresFirst > 0 ? 503 : 0);
            EXPECT_EQ(seen[i].lastDetail, c.failuresFirst > 0 ? "unavailable" : "");
        }
        const std::vector<Call> calls = host.Calls();
        for (size_t i = 1; i < offers; ++i) {
            const bool declined = i > static_cast<size_t>(c.failuresFirst);  // call i - 1 was a decline
            // The larger of the two waits applies. Declines asking for 150 give 150 ms; the other
            // cases stay at 40 ms each time, where counted failures would have moved on to 80 and
            // 160.
            const auto wait = std::max<std::chrono::milliseconds>(
                kFirstDelay, declined ? std::chrono::milliseconds(c.retryAfterMs) : 0ms);
            const auto gap = calls[i].started - calls[i - 1].returned;
            EXPECT_GE(gap, wait) << i;
            EXPECT_LT(gap, wait + TestSupport::kTimerSlack) << i;
        }
        Database db(path.str());
        EXPECT_EQ(db.Rows(), 0u);
    }
}

// PNRetryQueue ends a long wait at once; the state shows the wait before.
TEST(RetryPolicy, RetryNowEndsTheWait) {
    TestSupport::TempPath path("policy");
    Host host;
    Answering(host, [](const Call&, int earlier) {
        return earlier == 0 ? Answer{502, PN_OUTCOME_STATUS, 0, "bad gateway"} : Answer{};
    });
    // A delay of ten minutes, so a second call within the test can come only from PNRetryQueue.
    Opened m(host, path.str(), Policy(600000));
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    PNQueueState state{};
    ASSERT_TRUE([&] {
        // The wait is armed just after the send returned.
        for (int i = 0; i < 200; ++i) {
            state = m.State("q");
            if (state.nextAttemptMs > 0) return true;
            // Serves as a pause of 10 ms, since no second call is due yet. The 200 rounds allow
            // about two seconds for the wait to appear.
            host.WaitForCalls(2, 10ms);
        }
        return false;
    }());
    // The state gives the time left and not the full delay, so it is already a little under
    // 600000.
    EXPECT_GT(state.nextAttemptMs, 500000);
    EXPECT_EQ(state.pending, 1u);
    EXPECT_EQ(state.headAttempts, 1u);
    EXPECT_EQ(state.headLastStatus, 502);
    EXPECT_STREQ(state.headLastDetail, "bad gateway");
    EXPECT_EQ(std::string(state.headId), host.Calls()[0].id);
    Drains::Slot* drained = WatchDrain(m.get(), "q");
    ASSERT_EQ(PNRetryQueue(m.get(), "q"), PN_OK);
    ASSERT_TRUE(WaitWatched(drained));
    EXPECT_EQ(host.Calls().size(), 2u);
    EXPECT_EQ(PNRetryQueue(m.get(), "q"), PN_OK);  // not waiting: nothing happens
    // A queue that never held a request is not an error either.
    EXPECT_EQ(PNRetryQueue(m.get(), "none"), PN_OK);
}

// A queue stopped by a row it cannot read says which row and why.
TEST(RetryPolicy, TheStateNamesTheRowThatStopsAQueue) {
    TestSupport::TempPath path("policy");
    Host host;
    {
        // Opened and freed at once, so that the tables exist for the insert below.
        Opened m(host, path.str(), std::nullopt);
    }
    {
        Database db(path.str());
        db.Exec("INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
                "status) VALUES (41, 'not-a-guid', 'q', 1, 'https://example.test/', '', NULL, '200', "
                "'2026-12-25T10:00:00.000+00:00', 0)");
    }
    Opened m(host, path.str(), Policy(50));
    const PNQueueState state = m.State("q");
    EXPECT_EQ(state.stopped, 1u);
    EXPECT_EQ(state.stoppedRowid, 41);
    EXPECT_NE(std::string(state.stoppedReason).find("not-a-guid"), std::string::npos) << state.stoppedReason;
    // The unreadable row still counts as pending and is listed with its id as stored, so a host
    // can see what blocks the queue.
    EXPECT_EQ(state.pending, 1u);
    const auto listed = m.List("q");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "not-a-guid");
    // The listed text is not a usable id here: removing by it finds nothing, and the row stays.
    EXPECT_EQ(PNRemoveRequest(m.get(), "q", "not-a-guid"), PN_ERROR_NOT_FOUND);
}

// The listing gives each request's headers as the file keeps them, in every
// kind of manager: the JSON object PNQueueRequest stored, JSON null for
// none, and "" for a NULL another program wrote.
TEST(RetryPolicy, TheListingGivesTheStoredHeaders) {
    TestSupport::TempPath path("policy");
    Host host;
    host.decide = [](const Call&) { return 503; };  // then a wait longer than the test
    // After the first 503 the next send is 600 seconds away, so the rows stay in the file for each
    // listing.
    const PNManagerConfig slow{2, 8, 600};
    const PNHeader given[] = {{"X-Token", "s3cret"}, {"Pendra-Method", "PATCH"}};
    const PNHeaderList headers{given, 2};
    // Keyed by name because the comparison should not depend on the order of the members in the
    // stored JSON.
    std::map<std::string, std::string> expected;
    for (const PNHeader& header : given) expected[header.name] = header.value;
    {
        Opened m(host, path.str(), std::nullopt, slow);
        ASSERT_EQ(PNQueueRequest(m.get(), "q", 0, "https://example.test/a", &headers, nullptr, nullptr), PN_OK);
        ASSERT_EQ(PNQueueRequest(m.get(), "q", 0, "https://example.test/b", nullptr, nullptr, nullptr), PN_OK);
    }
    {
        Database db(path.str());
        // Copies the row of "b" under another id and URL, with NULL for the headers, a value that
        // the library itself does not store for a request without headers.
        db.Exec("INSERT INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
                "SELECT '0E35B2B8-6B6C-4D5A-9C43-5E0C7B1E2F10', queue, type, 'https://example.test/c', NULL, "
                "body, allowedStatus, creationTime, 0 FROM requests WHERE url = 'https://example.test/b'");
    }
    PNManagerOptions storeOnly;
    std::memset(&storeOnly, 0, sizeof storeOnly);
    storeOnly.size = sizeof storeOnly;
    storeOnly.flags = PN_MANAGER_STORE_ONLY;
    // The managers take turns on the file; each is freed at the end of its round, before the next
    // one opens it.
    for (const std::optional<PNManagerOptions>& options : {std::optional<PNManagerOptions>(), std::optional(storeOnly)}) {
        SCOPED_TRACE(options ? "store-only" : "PNManagerAlloc");
        Opened m(host, path.str(), options, slow);
        PNRequestList* list = nullptr;
        ASSERT_EQ(PNListRequests(m.get(), "q", 0, 10, &list), PN_OK);
        ASSERT_EQ(list->count, 3u);
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < list->count; ++i) {
            EXPECT_EQ(list->items[i]->size, sizeof(PNRequestInfo));
            texts.emplace_back(list->items[i]->headers);
        }
        PNRequestsFree(list);
        Json::Value stored;
        ASSERT_TRUE(Json::Reader().parse(texts[0], stored)) << texts[0];
        ASSERT_TRUE(stored.isObject()) << texts[0];
        std::map<std::string, std::string> listed;
        for (const std::string& name : stored.getMemberNames()) listed[name] = stored[name].asString();
        EXPECT_EQ(listed, expected);
        ASSERT_TRUE(Json::Reader().parse(texts[1], stored)) << texts[1];
        EXPECT_TRUE(stored.isNull()) << texts[1];
        EXPECT_EQ(texts[2], "");
    }
}

// Records of a size this library does not know are refused, and larger
// ones get their unknown fields as 0.
TEST(RetryPolicy, RecordSizesAreChecked) {
    TestSupport::TempPath path("policy");
    Host host;
    PNManagerOptions options = Policy(5);
    PNManager* manager = nullptr;
    struct Larger {
        PNManagerOptions known;
        uint32_t later;
    } larger{};
    larger.known = options;
    larger.known.size = sizeof larger;
    larger.later = 1;
    EXPECT_EQ(PNManagerOpen(&larger.known, path.c_str(), nullptr, &host, &manager, nullptr, nullptr),
              PN_ERROR_BAD_OPTIONS);
    options.flags = 0x80;
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, &host, &manager, nullptr, nullptr),
              PN_ERROR_BAD_OPTIONS);
    options.flags = 0;
    options.sendEx = nullptr;
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, &host, &manager, nullptr, nullptr),
              PN_ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(manager, nullptr);
    larger.later = 0;
    ASSERT_EQ(PNManagerOpen(&larger.known, path.c_str(), nullptr, &host, &manager, nullptr, nullptr), PN_OK);

    struct LargerState {
        PNQueueState known;
        uint64_t later;
    } state;
    std::memset(&state, 0xAB, sizeof state);
    state.known.size = sizeof state;
    ASSERT_EQ(PNGetQueueState(manager, "q", &state.known), PN_OK);
    EXPECT_EQ(state.known.size, sizeof state);
    EXPECT_EQ(state.later, 0u);
    EXPECT_EQ(state.known.nextAttemptMs, -1);
    EXPECT_EQ(state.known.oldestAgeMs, -1);
    // The record of the first version (488 bytes) is filled to its end,
    // and nothing past it is written; one byte less is refused.
    std::memset(&state, 0xAB, sizeof state);
    state.known.size = 488;
    ASSERT_EQ(PNGetQueueState(manager, "q", &state.known), PN_OK);
    EXPECT_EQ(state.known.size, 488u);
    EXPECT_EQ(state.known.oldestAgeMs, -1);
    EXPECT_EQ(state.known.mode, 0xABABABABu);
    state.known.size = 487;
    EXPECT_EQ(PNGetQueueState(manager, "q", &state.known), PN_ERROR_BAD_RECORD_SIZE);
    PNManagerFree(&manager);
}

}  // namespace
