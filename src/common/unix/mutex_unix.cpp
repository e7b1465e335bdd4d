#include "common/unix/mutex_unix.h"

#include "common/safe_assert.h"

namespace Common {

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex); }

int RecursiveMutex::lock() noexcept { return pthread_mutex_lock(&mutex); }

void RecursiveMutex::unlock() noexcept {
    const int ret = pthread_mutex_unlock(&mutex);
    if (ret != 0) SafeAssert("ret == 0 && \"Probably unlock from non-owner thread!\"", __FILE__, __LINE__);
}

RecursiveMutex& ProcessMutex() noexcept {
    // Constant-initialised, so a caller from another static constructor
    // finds it ready whatever the order of initialisation.
    static RecursiveMutex instance;
    return instance;
}

namespace {
// Registers the instance's destruction at load, ahead of anything set up later.
[[maybe_unused]] RecursiveMutex& processMutexAtLoad = ProcessMutex();
}  // namespace

}  // namespace Common
