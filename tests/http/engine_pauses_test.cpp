// The waits no attempt earned (a row that cannot be read, a declined
// attempt) start at 100 ms and double while they keep failing, whatever the
// retry delay: with a retry delay of 0 a queue must not spin on them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host_harness.h"

namespace {

using namespace TestHost;
using namespace std::chrono_literals;

std::chrono::microseconds ProcessCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto total = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return total(usage.ru_utime) + total(usage.ru_stime);
}

PNQueueState State(PNManager* manager, const char* queue) {
    PNQueueState state;
    std::memset(&state, 0, sizeof state);
    state.size = sizeof state;
    EXPECT_EQ(PNGetQueueState(manager, queue, &state), PN_OK);
    return state;
}

TEST(EnginePauses, AQueueStoppedByAnUnreadableRowReadsAgainAfterAPauseNotAtOnce) {
    TestSupport::TempPath path("pauses");
    Host host;
    { Manager m(host, path.str()); }
    {
        Database db(path.str());
        db.Exec(
            "INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
            "status) VALUES (7, 'not-a-guid', 'q', 1, 'https://example.test/', '', NULL, '200', "
            "'2026-12-25T10:00:00.000+00:00', 0)");
    }
    Manager m(host, path.str(), {2, 8, 0});  // a retry delay of 0
    const PNQueueState state = State(m.get(), "q");
    EXPECT_EQ(state.stopped, 1u);
    EXPECT_GT(state.nextAttemptMs, 0) << "the read is tried again with no pause";
    EXPECT_LE(state.nextAttemptMs, 100);

    const auto cpuBefore = ProcessCpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // measured, not awaited: the reads must cost next to nothing meanwhile
    const auto cpu = ProcessCpu() - cpuBefore;
    const auto wall = std::chrono::steady_clock::now() - wallBefore;
    EXPECT_LT(cpu * 4, wall) << "the stopped queue kept a core busy: "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms";
    EXPECT_TRUE(host.Calls().empty());
}

TEST(EnginePauses, DeclinedAttemptsAreOfferedAgainAfterPausesNotBackToBack) {
    TestSupport::TempPath path("pauses");
    Host host;
    host.decideEx = [](const Call&, PNSendOutcome* outcome) {
        outcome->action = PN_OUTCOME_NOT_ATTEMPTED;
        return 0;
    };
    PNManagerOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.config = {2, 8, 0};  // a retry delay of 0
    options.sendEx = Host::SendEx;
    Manager m(path.str(), options, &host);
    ASSERT_EQ(m.Submit("q", "a"), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(5));  // offered again, not dropped
    const std::vector<Call> calls = host.Calls();
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(calls[4].started - calls[0].started);
    EXPECT_GE(spread.count(), 4 * 100) << "five offers within " << spread.count() << " ms";
}

}  // namespace
