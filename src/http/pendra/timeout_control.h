// TimeoutControl: hands keys back after a fixed delay, on a thread of its own.
//
//     TimeoutControl<std::u16string> retry(5000, [](const std::u16string& queue) { Resume(queue); });
//     retry.Add(u"orders");   // Resume(u"orders") runs on retry's thread later
//
// Entries fire strictly in the order they were added, one callback at a time.
// The thread sleeps until its current wait ends and then fires the oldest
// entry without looking at the clock; the next wait runs until the new oldest
// entry's deadline, or for the full delay when nothing is left. An entry
// added while nothing was pending therefore fires when the wait in progress
// ends: between 0 and timeoutMs after it was added. Deadlines are wall-clock
// times, so moving the clock moves them.
//
// Threads: Add from any thread; the callback runs on the control's thread
// while `lock` is held, so it must not call Add. The destructor stops and
// joins the thread (a callback in progress completes first) and drops what
// is still pending without calling anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/non_copyable.h"
#include "common/unix/event_unix.h"

namespace Pendra {

template <typename Key>
class TimeoutControl : Common::NonCopyable {
public:
    using Callback = std::function<void(const Key&)>;

    TimeoutControl(uint32_t timeoutMs, Callback callback)
        : timeoutMs(timeoutMs), callback(std::move(callback)), stopEvent(true, false) {
        // Last, once everything Run touches exists.
        thread = std::thread(&TimeoutControl::Run, this);
    }

    ~TimeoutControl() {
        stopEvent.Set();
        // An idle thread waiting for an Add checks stopEvent under `lock`:
        // taking it here means the notification cannot fall between its
        // check and its sleep.
        { std::lock_guard<std::mutex> guard(lock); }
        idleWake.notify_all();
        thread.join();
    }

    // Schedules one call of the callback with `key`, timeoutMs from now. A
    // wait in progress is never shortened (see idleWake for the one case
    // where the thread is woken). Throws when the lock or the memory for the
    // entry cannot be had; nothing is scheduled then.
    void Add(const Key& key) {
        std::lock_guard<std::mutex> guard(lock);
        const auto now = std::chrono::system_clock::now();
        pending.push_back(TimeoutEntry{key, now + std::chrono::milliseconds(int64_t{timeoutMs})});
        if (timeoutMs == 0) idleWake.notify_one();
    }

private:
    struct TimeoutEntry {
        Key key;
        std::chrono::system_clock::time_point deadline;
    };

    void Run() {
        uint32_t wait = timeoutMs;
        for (;;) {
            if (stopEvent.Wait(wait)) return;
            std::unique_lock<std::mutex> guard(lock);
            if (pending.empty()) {
                if (timeoutMs == 0) {
                    idleWake.wait(guard, [this] { return !pending.empty() || stopEvent.Wait(0); });
                }
                continue;
            }

            // The end of the wait is the moment the head is due.
            try {
                callback(pending.front().key);
            } catch (...) {
                // A failing callback consumes its entry like any other:
                // keeping it at the head would fire it again and again, and
                // letting the exception out would end the thread for good.
            }
            pending.pop_front();

            if (pending.empty()) {
                wait = timeoutMs;
            } else {
                const int64_t remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              pending.front().deadline - std::chrono::system_clock::now())
                                              .count();
                wait = remaining < -999999 ? 0 : static_cast<uint32_t>(remaining / 1000000);
            }
        }
    }

    // Constant after construction.
    const uint32_t timeoutMs;
    std::mutex lock;  // guards pending
    Callback callback;
    Common::Event stopEvent;  // manual reset; set once, by the destructor
    std::thread thread;
    std::deque<TimeoutEntry> pending;  // oldest first; guarded by lock

    // With a delay of 0 every wait would return at once and an idle thread
    // would spin on an empty list. Instead, while nothing is pending it
    // sleeps here until an Add or the destructor wakes it. Only that case
    // uses it: with a non-zero delay Add never touches the thread.
    std::condition_variable idleWake;
};

}  // namespace Pendra
