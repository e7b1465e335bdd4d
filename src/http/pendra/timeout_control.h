// TimeoutControl: hands keys back after a fixed delay, on a thread of its own.
//
//     TimeoutControl<std::u16string> retry(5000, [](const std::u16string& queue) { Resume(queue); });
//     retry.Add(u"orders");   // Resume(u"orders") runs on retry's thread, 5 s later
//
// Every entry fires at its own deadline, timeoutMs after its Add (or the
// delay given to Add), not sooner, and later only by the time the thread
// takes to wake, one callback at a time, in deadline order; entries of one
// deadline fire in the order they were added, so entries of the fixed delay
// fire in the order of their Adds. Deadlines and waits are on the steady
// clock: setting the system clock moves none of them. The delay is 64-bit
// milliseconds.
//
// Threads: Add from any thread; the callback runs on the control's thread
// while `lock` is held, so it must not call Add or Stop. Stop (and the
// destructor) ends and joins the thread (a callback in progress completes
// first); what is pending then, or added later, is dropped without calling
// anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

namespace Pendra {

template <typename Key>
class TimeoutControl : Common::NonCopyable {
public:
    using Callback = std::function<void(const Key&)>;
    using Clock = std::chrono::steady_clock;

    // Throws Common::Error when the thread cannot be started.
    TimeoutControl(uint64_t timeoutMs, Callback callback)
        : timeout(std::chrono::milliseconds(static_cast<int64_t>(timeoutMs))), callback(std::move(callback)) {
        // Last, once everything Run touches exists.
        try {
            thread = std::thread(&TimeoutControl::Run, this);
        } catch (const std::system_error& e) {
            const std::string cause = "System error " + std::to_string(e.code().value()) + ": " + e.what();
            Common::Error error(0x2B90009, "Failed to start the retry scheduler's thread", PN_SITE);
            Common::SetReason(error, Common::Error(0x2B90008, cause.c_str(), PN_SITE));
            throw error;
        }
    }

    ~TimeoutControl() { Stop(); }

    // Ends the thread; later entries are kept but never fired. Idempotent;
    // must not be called from the callback.
    void Stop() EXCLUDES(lock) {
        {
            Common::MutexLock guard(&lock);
            stopped = true;
        }
        wake.SignalAll();
        if (thread.joinable()) thread.join();
    }

    // Schedules one call of the callback with `key`, timeoutMs from now.
    // Throws when the memory for the entry cannot be had; nothing is
    // scheduled then.
    void Add(const Key& key) EXCLUDES(lock) { Add(key, timeout); }
    // As Add, `delay` from now instead of timeoutMs.
    void Add(const Key& key, Clock::duration delay) EXCLUDES(lock) {
        Common::MutexLock guard(&lock);
        // After the entries of the same deadline.
        auto entry = pending.emplace(Clock::now() + delay, key);
        // Only a new head changes what the thread waits for.
        if (entry == pending.begin()) wake.Signal();
    }

private:

    void Run() EXCLUDES(lock) {
        Common::MutexLock guard(&lock);
        for (;;) {
            if (stopped) return;
            if (pending.empty()) {
                wake.Wait(&lock);
                continue;
            }
            const Clock::time_point due = pending.begin()->first;
            if (Clock::now() < due) {
                wake.WaitUntil(&lock, due);
                continue;  // woken early, or at the deadline: look again
            }
            try {
                callback(pending.begin()->second);
            } catch (...) {
                // A failed callback loses only its own entry; letting the
                // exception out would end the thread for good.
            }
            pending.erase(pending.begin());
        }
    }

    // Constant after construction.
    const Clock::duration timeout;
    const Callback callback;

    Common::Mutex lock;
    Common::CondVar wake;
    std::multimap<Clock::time_point, Key> pending GUARDED_BY(lock);  // earliest deadline first
    bool stopped GUARDED_BY(lock) = false;
    std::thread thread;
};

}  // namespace Pendra
