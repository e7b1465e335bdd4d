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

    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, 20s, [&] { return keys.size() >= count; });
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

// The first wait is armed with the full delay when the thread starts, so a
// report made halfway through it fires when it ends: well before a full
// delay has passed since the report.
TEST(TimeoutControl, ReportWhileIdleFiresWhenTheCurrentWaitEnds) {
    constexpr auto kDelay = 1000ms;  // leaves half a second of slack on a loaded machine
    Calls calls;
    const Clock::time_point constructed = Clock::now();
    Control control(static_cast<uint32_t>(kDelay.count()), calls.Recorder());
    std::this_thread::sleep_until(constructed + kDelay / 2);  // to place the report mid-wait
    const Clock::time_point reported = Clock::now();
    control.Add(u"orders");
    ASSERT_TRUE(calls.WaitFor(1));
    const Clock::time_point fired = calls.Time(0);
    EXPECT_GE(fired - constructed, kDelay - 1ms);  // the wait was not cut short by the report
    EXPECT_LT(fired - reported, kDelay);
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
