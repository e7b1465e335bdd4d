// A waitable event over POSIX threads: signalled or not, waited on with a
// time-out in milliseconds. Setting an auto-reset event hands the signal to
// the oldest thread still waiting (or keeps it for the next Wait); setting a
// manual-reset event wakes every waiter and it stays signalled for good.
//
//     Common::Event stop(true, false);
//     while (!stop.Wait(100)) DoPeriodicWork();   // another thread: stop.Set()
//
// All members are safe to call from any thread. Time-outs end at an absolute
// wall-clock deadline, so moving the clock shortens or lengthens them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <list>

#include "common/non_copyable.h"

namespace Common {

struct EventWaiter;

class Event : NonCopyable {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFF;

    Event(bool manualReset, bool initiallySignalled) noexcept;
    // REQUIRES: no thread is waiting (reported otherwise).
    ~Event();

    void Set() noexcept;

    // True when this event ended the wait, false on time-out. 0 only tests
    // the state; kInfinite waits without limit. A blocking wait allocates one
    // list node and throws std::bad_alloc when it cannot.
    bool Wait(uint32_t milliseconds);

    // Threads blocked in Wait that no Set has claimed and whose time-out has
    // not struck yet. For tests that must know a waiter is in place.
    size_t WaitingCountForTesting() noexcept;

private:
    pthread_mutex_t mutex;             // guards the three members below
    std::list<EventWaiter*>* waiters;  // oldest first; null until the first blocking Wait
    uint8_t manualReset;
    uint8_t signalled;
};

}  // namespace Common
