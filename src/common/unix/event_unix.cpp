#include "common/unix/event_unix.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdint>

#include "common/safe_assert.h"

namespace Common {

// One per blocking Wait, on the waiting thread's stack. signalledBy decides
// the race between a Set and the time-out: whoever takes the waiter's mutex
// first writes it, and the other sees that value.
struct EventWaiter : NonCopyable {
    pthread_cond_t condition;
    pthread_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;  // guards signalledBy
    const Event* signalledBy = nullptr;                              // the setter, or kTimedOut

    EventWaiter() noexcept { pthread_cond_init(&condition, nullptr); }
    ~EventWaiter() {
        pthread_cond_destroy(&condition);
        pthread_mutex_destroy(&mutex);
    }
};

namespace {

// Marks a waiter whose time-out has struck, so that no later Set claims it.
const Event* const kTimedOut = reinterpret_cast<const Event*>(~uintptr_t{0});

class Locked {
public:
    explicit Locked(pthread_mutex_t& mutex) noexcept : mutex(mutex) { pthread_mutex_lock(&mutex); }
    ~Locked() { pthread_mutex_unlock(&mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& mutex;
};

// The event that woke the waiter, or null on time-out.
const Event* WaitOn(EventWaiter& waiter, uint32_t milliseconds) {
    Locked guard(waiter.mutex);
    if (waiter.signalledBy != nullptr) return waiter.signalledBy;

    if (milliseconds == Event::kInfinite) {
        while (waiter.signalledBy == nullptr) {
            const int res = pthread_cond_wait(&waiter.condition, &waiter.mutex);
            if (res != 0) SafeAssert("res == 0 || !\"pthread_cond_wait() failed\"", __FILE__, __LINE__);
        }
        return waiter.signalledBy;
    }

    // One deadline for the whole wait: spurious wake-ups do not extend it.
    timeval now;
    gettimeofday(&now, nullptr);
    const uint32_t micros = (milliseconds % 1000) * 1000 + static_cast<uint32_t>(now.tv_usec);
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + micros / 1000000;
    deadline.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    while (waiter.signalledBy == nullptr) {
        // Any failure ends the wait like its time-out rather than retrying
        // the same failing call.
        if (pthread_cond_timedwait(&waiter.condition, &waiter.mutex, &deadline) != 0) break;
    }
    if (waiter.signalledBy == nullptr) {
        waiter.signalledBy = kTimedOut;
        return nullptr;
    }
    return waiter.signalledBy;
}

}  // namespace

Event::Event(bool manualReset, bool initiallySignalled) noexcept
    : mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP),
      waiters(nullptr),
      manualReset(manualReset ? 1 : 0),
      signalled(initiallySignalled ? 1 : 0) {}

Event::~Event() {
    {
        Locked guard(mutex);
        if (waiters != nullptr) {
            if (!waiters->empty()) {
                SafeAssert("EVENT_DATA.Waiters->empty() || !\"Destroying Event which is being Wait()'ed for\"",
                           __FILE__, __LINE__);
            }
            delete waiters;
            waiters = nullptr;
        }
    }
    pthread_mutex_destroy(&mutex);
}

void Event::Set() noexcept {
    Locked guard(mutex);
    if (signalled != 0) return;
    signalled = 1;
    if (waiters == nullptr || waiters->empty()) return;
    for (EventWaiter* waiter : *waiters) {
        if (waiter == nullptr) {
            SafeAssert("waiter", __FILE__, __LINE__);
            continue;
        }
        Locked waiterGuard(waiter->mutex);
        if (waiter->signalledBy != nullptr) continue;  // woken before, or timed out
        waiter->signalledBy = this;
        pthread_cond_signal(&waiter->condition);
        if (manualReset == 0) {
            signalled = 0;
            break;
        }
    }
}

bool Event::Wait(uint32_t milliseconds) {
    EventWaiter waiter;
    {
        Locked guard(mutex);
        if (signalled != 0) {
            signalled = manualReset;
            return true;
        }
        if (milliseconds == 0) return false;
        if (waiters == nullptr) waiters = new std::list<EventWaiter*>();
        waiters->push_back(&waiter);
    }

    const bool result = WaitOn(waiter, milliseconds) == this;
    if (milliseconds == kInfinite && !result) SafeAssert("millisec != ~0U || result", __FILE__, __LINE__);

    Locked guard(mutex);
    waiters->remove(&waiter);
    return result;
}

size_t Event::WaitingCountForTesting() noexcept {
    Locked guard(mutex);
    if (waiters == nullptr) return 0;
    size_t count = 0;
    for (EventWaiter* waiter : *waiters) {
        Locked waiterGuard(waiter->mutex);
        if (waiter->signalledBy == nullptr) ++count;
    }
    return count;
}

}  // namespace Common
