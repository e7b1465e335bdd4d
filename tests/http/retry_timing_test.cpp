// The retry delay of a refused queue: measured from the refusal on the
// steady clock, never shorter, late only by a bounded slack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "host_harness.h"
#include "support/timer_slack.h"

namespace {

using namespace TestHost;

TEST(RetryTiming, ARefusedQueueWaitsItsFullDelayFromEachRefusal) {
    constexpr auto kDelay = 1s;
    TestSupport::TempPath path("retry");
    Host host;
    std::atomic<int> attempts{0};
    host.decide = [&](const Call&) { return ++attempts < 4 ? 503 : 200; };
    Manager m(host, path.str(), {2, 8, 1});
    // Submitted a moment after start-up, so a timer armed at start would
    // come due before this request's delay has passed.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(4));
    const std::vector<Call> calls = host.Calls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 1; i < calls.size(); ++i) {
        const auto period = calls[i].started - calls[i - 1].returned;
        std::printf("retry period %zu: %.3f s\n", i, std::chrono::duration<double>(period).count());
        EXPECT_GE(period, kDelay) << i;
        EXPECT_LT(period, kDelay + TestSupport::kTimerSlack) << i;
    }
}

// 4294968 s is 4294968000 ms, which wraps to 704 ms in 32 bits.
TEST(RetryTiming, ADelayBeyond32BitMillisecondsIsKept) {
    TestSupport::TempPath path("retry");
    Host host;
    host.decide = [](const Call&) { return 503; };
    Manager m(host, path.str(), {2, 8, 4294968});
    ASSERT_EQ(m.Submit("q", "x"), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(1));
    EXPECT_FALSE(host.WaitForCalls(2, 1500ms));  // twice the wrapped delay
}

}  // namespace
