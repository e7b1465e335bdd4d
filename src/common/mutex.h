// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the capability annotations clang checks (libstdc++'s own carry none).
//
//   Common::MutexLock guard(&mutex);
//   while (!ready) changed.Wait(&mutex);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/non_copyable.h"
#include "common/thread_annotations.h"

namespace Common {

class CAPABILITY("mutex") Mutex : NonCopyable {
public:
    void Lock() ACQUIRE() { mutex.lock(); }
    void Unlock() RELEASE() { mutex.unlock(); }
    // Tells the analysis that the calling thread holds the mutex, where it
    // cannot see that for itself (a callback run under it).
    void AssertHeld() ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex;
};

// Holds a mutex for its scope.
class SCOPED_CAPABILITY MutexLock : NonCopyable {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex(mutex) { mutex->Lock(); }
    ~MutexLock() RELEASE() { mutex->Unlock(); }

private:
    Mutex* const mutex;
};

// A condition variable. Every wait names the mutex it releases, which the
// caller holds; concurrent waits on one CondVar name the same mutex.
class CondVar : NonCopyable {
public:
    // Waits for a notification (or a spurious wake-up); `mutex` is released
    // meanwhile and held again on return.
    void Wait(Mutex* mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->mutex, std::adopt_lock);
        cv.wait(lock);
        lock.release();
    }
    // As Wait, returning at `deadline` at the latest. True when it was
    // notified (or woke spuriously) before the deadline.
    template <typename Clock, typename Duration>
    bool WaitUntil(Mutex* mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->mutex, std::adopt_lock);
        const bool notified = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    void Signal() { cv.notify_one(); }
    void SignalAll() { cv.notify_all(); }

private:
    std::condition_variable cv;
};

}  // namespace Common
