// A recursive mutex over POSIX threads, and the process-wide instance.
// Meets BasicLockable, so std::lock_guard and std::unique_lock take it.
#pragma once

#include <pthread.h>

#include "common/non_copyable.h"

namespace Common {

class RecursiveMutex : NonCopyable {
public:
    // Static initialisation only: usable before any constructor has run.
    constexpr RecursiveMutex() noexcept : mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
    ~RecursiveMutex();

    int lock() noexcept;     // the POSIX result
    void unlock() noexcept;  // unlocking from a non-owner is reported

private:
    pthread_mutex_t mutex;
};

// Guards process-wide state such as the interned texts. Set up when the
// library is loaded and destroyed at process exit, after every static object
// that called it from its constructor: an object that locks it from its
// destructor must call it once from its constructor.
RecursiveMutex& ProcessMutex() noexcept;

}  // namespace Common
