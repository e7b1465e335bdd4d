#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unix/mutex_unix.h"

namespace {

// Re-entry from the holder and exclusion between threads; a data race on
// the counter would also show under ThreadSanitizer.
TEST(RecursiveMutex, ReentrantAndExclusive) {
    Common::RecursiveMutex& mutex = Common::ProcessMutex();
    EXPECT_EQ(&mutex, &Common::ProcessMutex());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                std::lock_guard<Common::RecursiveMutex> outer(mutex);
                std::lock_guard<Common::RecursiveMutex> inner(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 4 * 5000);
}

// ThreadSanitizer stops the misuse before the report can be checked: the
// case exists only where it can run.
#if !defined(__SANITIZE_THREAD__)
TEST(RecursiveMutex, UnlockByNonOwnerIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VORTAQ_SAFE_ASSERT", "log", 1);
            Common::RecursiveMutex mutex;
            std::thread([&] { mutex.lock(); }).join();
            mutex.unlock();
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("Assertion failed: ret == 0 && \"Probably unlock from non-owner thread!\", file "
                             "src/common/unix/mutex_unix.cpp, line "));
}
#endif

}  // namespace
