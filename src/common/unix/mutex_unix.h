// A recursive mutex over POSIX threads, and the process-wide instance.
#pragma once

#include <pthread.h>

#include "common/non_copyable.h"

namespace Common {

class RecursiveMutex : NonCopyable {
public:
    RecursiveMutex() noexcept;
    ~RecursiveMutex();

    int lock() noexcept;    // the POSIX result
    void unlock() noexcept;  // unlocking from a non-owner is reported

private:
    pthread_mutex_t mutex;
};

// Guards process-wide state such as the interned texts.
RecursiveMutex& ProcessMutex() noexcept;

}  // namespace Common
