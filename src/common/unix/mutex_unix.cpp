#include "common/unix/mutex_unix.h"

#include "common/safe_assert.h"

namespace Common {

RecursiveMutex::RecursiveMutex() noexcept : mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex); }

int RecursiveMutex::lock() noexcept { return pthread_mutex_lock(&mutex); }

void RecursiveMutex::unlock() noexcept {
    const int ret = pthread_mutex_unlock(&mutex);
    if (ret != 0) SafeAssert("ret == 0 && \"Probably unlock from non-owner thread!\"", __FILE__, __LINE__);
}

RecursiveMutex& ProcessMutex() noexcept {
    // Never destroyed: other static objects may still lock it at exit.
    static RecursiveMutex* instance = new RecursiveMutex();
    return *instance;
}

}  // namespace Common
