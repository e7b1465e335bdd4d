#include "http/pendra/timeout_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/timer_slack.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Control = Pendra::TimeoutControl<std::u16string>;

// Collects the callback's calls; the test thread waits for them with a bound.
class Calls {
public:
    Control::Callback Recorder(const std::u16string& throwFor = u"") {
        return [this, throwFor](const std::u16string& key) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                keys.push_back(key);
                times.push_back(Clock::now());
            }
            changed.notify_all();
            if (!throwFor.empty() && key == throwFor) throw std::runtime_error("callback failed");
            if (key == u"throws-int") throw 7;
        };
    }

    bool WaitFor(size_t count, std::chrono::milliseconds bound = 20s) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, bound, [&] { return keys.size() >= count; });
    }

    std::vector<std::u16string> Keys() {
        std::lock_guard<std::mutex> guard(mutex);
        return keys;
    }

    Clock::time_point Time(size_t index) {
        std::lock_guard<std::mutex> guard(mutex);
        return times.at(index);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::u16string> keys;
    std::vector<Clock::time_point> times;
};

TEST(TimeoutControl, FiresEveryReportInReportOrder) {
    Calls calls;
    Control control(20, calls.Recorder());
    const std::vector<std::u16string> reports = {u"orders", u"events", u"orders", u"audit", u"events"};
    for (const auto& key : reports) control.Add(key);
    ASSERT_TRUE(calls.WaitFor(reports.size()));
    EXPECT_EQ(calls.Keys(), reports);
}

// Each entry waits its full delay from its own Add, whatever the thread was
// waiting for when it came: one added while the thread was idle, and one
// added while an earlier entry was pending.
TEST(TimeoutControl, EachEntryFiresItsDelayAfterItsAddAndNotSooner) {
    constexpr auto kDelay = 600ms;
    Calls calls;
    const Clock::time_point constructed = Clock::now();
    Control control(static_cast<uint64_t>(kDelay.count()), calls.Recorder());
    std::vector<Clock::time_point> added;
    // Places the Adds mid-way through waits the thread may be in.
    for (const auto offset : {kDelay / 2, kDelay / 2 + 200ms}) {
        std::this_thread::sleep_until(constructed + offset);
        added.push_back(Clock::now());
        control.Add(u"orders");
    }
    ASSERT_TRUE(calls.WaitFor(added.size()));
    for (size_t i = 0; i < added.size(); ++i) {
        const auto waited = calls.Time(i) - added[i];
        EXPECT_GE(waited, kDelay) << i;
        EXPECT_LT(waited, kDelay + TestSupport::kTimerSlack) << i;
    }
}

// An entry given its own delay fires at its own deadline, before entries of
// the fixed delay added earlier when its deadline comes first; entries of
// one deadline keep the order of their Adds.
TEST(TimeoutControl, AnEntryWithItsOwnDelayFiresAtItsDeadline) {
    constexpr auto kShort = 300ms;
    Calls calls;
    Control control(60000, calls.Recorder());
    control.Add(u"fixed");  // a minute away: must not hold up the shorter ones
    const Clock::time_point added = Clock::now();
    control.Add(u"second", kShort + 200ms);
    control.Add(u"first", kShort);
    ASSERT_TRUE(calls.WaitFor(2));
    EXPECT_EQ(calls.Keys(), (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_GE(calls.Time(0) - added, kShort);
    EXPECT_LT(calls.Time(0) - added, kShort + TestSupport::kTimerSlack);
    EXPECT_GE(calls.Time(1) - added, kShort + 200ms);

    Control zero(0, calls.Recorder());
    for (const char16_t* key : {u"a", u"b", u"c"}) zero.Add(key, 0ms);
    ASSERT_TRUE(calls.WaitFor(5));
    EXPECT_EQ(calls.Keys(), (std::vector<std::u16string>{u"first", u"second", u"a", u"b", u"c"}));
}

// A delay that does not fit 32-bit milliseconds is kept whole.
TEST(TimeoutControl, ADelayBeyond32BitMillisecondsDoesNotWrap) {
    Calls calls;
    {
        Control control(uint64_t{1} << 32 | 300, calls.Recorder());  // 300 ms when cut to 32 bits
        control.Add(u"orders");
        EXPECT_FALSE(calls.WaitFor(1, 1s));  // long after the cut delay
    }
}

TEST(TimeoutControl, DestructionDropsPendingEntriesPromptly) {
    Calls calls;
    const Clock::time_point start = Clock::now();
    {
        Control control(60000, calls.Recorder());
        control.Add(u"orders");
        control.Add(u"events");
    }
    EXPECT_LT(Clock::now() - start, 30s);  // not held up by the minute-long wait
    EXPECT_TRUE(calls.Keys().empty());
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A delay of 0 fires each entry at the next pass, and a thread with nothing
// pending sleeps instead of re-examining its empty list without pause.
TEST(TimeoutControl, ZeroDelayFiresAtOnceAndIdlesWithoutSpinning) {
    Calls calls;
    Control control(0, calls.Recorder());
    control.Add(u"orders");
    ASSERT_TRUE(calls.WaitFor(1));

    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point wallBefore = Clock::now();
    std::this_thread::sleep_for(1s);  // the window over which idling is measured
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    EXPECT_LT(cpu, 0.25 * wall);  // a spinning thread would use all of it

    control.Add(u"events");
    control.Add(u"audit");
    ASSERT_TRUE(calls.WaitFor(3));
    EXPECT_EQ(calls.Keys(), (std::vector<std::u16string>{u"orders", u"events", u"audit"}));
}

TEST(TimeoutControl, ThrowingCallbackConsumesItsEntryAndTheThreadGoesOn) {
    Calls calls;
    Control control(10, calls.Recorder(u"throws"));
    control.Add(u"throws");
    control.Add(u"orders");
    control.Add(u"throws-int");
    control.Add(u"throws");
    ASSERT_TRUE(calls.WaitFor(4));
    control.Add(u"events");
    ASSERT_TRUE(calls.WaitFor(5));
    EXPECT_EQ(calls.Keys(), (std::vector<std::u16string>{u"throws", u"orders", u"throws-int", u"throws", u"events"}));
}

}  // namespace
