#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unix/event_unix.h"

namespace {

using namespace std::chrono_literals;
using Common::Event;

// Long enough never to strike in a passing run; short enough that a lost
// wake-up fails the test instead of hanging it.
constexpr uint32_t kLongWaitMs = 20000;

// Polls until `condition` holds, within a bound.
bool Eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// A thread blocked in Wait, whose result the test collects.
class Waiter {
public:
    Waiter(Event& event, uint32_t ms)
        : result(std::async(std::launch::async, [&event, ms] { return event.Wait(ms); })) {}
    bool Finished() { return result.wait_for(0s) == std::future_status::ready; }
    bool Result() {
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get();
    }

private:
    std::future<bool> result;
};

TEST(Event, ManualResetWakesEveryWaiterAndStaysSignalled) {
    Event event(true, false);
    std::vector<std::unique_ptr<Waiter>> waiters;
    waiters.push_back(std::make_unique<Waiter>(event, kLongWaitMs));
    waiters.push_back(std::make_unique<Waiter>(event, Event::kInfinite));
    waiters.push_back(std::make_unique<Waiter>(event, kLongWaitMs));
    ASSERT_TRUE(Eventually([&] { return event.WaitingCountForTesting() == 3; }));

    event.Set();
    EXPECT_EQ(event.WaitingCountForTesting(), 0u);  // claimed inside Set itself
    for (auto& waiter : waiters) EXPECT_TRUE(waiter->Result());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(kLongWaitMs));
}

TEST(Event, AutoResetHandsOneSignalToTheOldestWaiter) {
    Event event(false, false);
    Waiter first(event, kLongWaitMs);
    ASSERT_TRUE(Eventually([&] { return event.WaitingCountForTesting() == 1; }));
    Waiter second(event, Event::kInfinite);
    ASSERT_TRUE(Eventually([&] { return event.WaitingCountForTesting() == 2; }));

    event.Set();
    EXPECT_EQ(event.WaitingCountForTesting(), 1u);
    EXPECT_TRUE(first.Result());
    EXPECT_FALSE(second.Finished());
    EXPECT_FALSE(event.Wait(0));  // the signal went to the waiter, not to the event

    event.Set();
    EXPECT_TRUE(second.Result());
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, SetWithNobodyWaiting) {
    Event manual(true, false);
    manual.Set();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(10));

    Event automatic(false, false);
    automatic.Set();
    automatic.Set();  // a second Set on a signalled event adds nothing
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));
    Waiter next(automatic, kLongWaitMs);
    ASSERT_TRUE(Eventually([&] { return automatic.WaitingCountForTesting() == 1; }));
    EXPECT_FALSE(next.Finished());
    automatic.Set();
    EXPECT_TRUE(next.Result());
}

TEST(Event, InitiallySignalled) {
    Event automatic(false, true);
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0));
    Event manual(true, true);
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
}

TEST(Event, ZeroTimeOutOnlyTests) {
    Event event(false, false);
    EXPECT_FALSE(event.Wait(0));
    EXPECT_EQ(event.WaitingCountForTesting(), 0u);
    event.Set();
    EXPECT_TRUE(event.Wait(0));
}

// A waiter whose time-out struck must not swallow a later signal.
TEST(Event, TimedOutWaiterLeavesLaterSignalsAlone) {
    Event event(false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(30));
    // The deadline is honoured, give or take the wall clock's microseconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
    EXPECT_EQ(event.WaitingCountForTesting(), 0u);
    event.Set();
    EXPECT_TRUE(event.Wait(0));
}

// Waiters time out all the time while signals arrive: each signal must end
// exactly one wait, whether it lands on a waiter or on the event.
TEST(Event, SignalsRacingTimeOutsAreConsumedExactlyOnce) {
    Event event(false, false);
    constexpr int kSignals = 5000;
    std::mutex lock;
    std::condition_variable consumedChanged;
    int consumed = 0;
    std::atomic<bool> stop{false};

    std::vector<std::thread> waiters;
    for (int t = 0; t < 16; ++t) {
        waiters.emplace_back([&, t] {
            for (uint32_t round = t; !stop.load(); ++round) {
                if (event.Wait(1 + round % 2)) {
                    std::lock_guard<std::mutex> guard(lock);
                    ++consumed;
                    consumedChanged.notify_all();
                }
            }
        });
    }

    bool inStep = true;
    for (int i = 0; i < kSignals && inStep; ++i) {
        event.Set();
        std::unique_lock<std::mutex> guard(lock);
        inStep = consumedChanged.wait_for(guard, 20s, [&] { return consumed >= i + 1; }) && consumed == i + 1;
    }
    stop = true;
    for (auto& waiter : waiters) waiter.join();

    EXPECT_TRUE(inStep);
    EXPECT_EQ(consumed, kSignals);
    EXPECT_FALSE(event.Wait(0));
}

}  // namespace
