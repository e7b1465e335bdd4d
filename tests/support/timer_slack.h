// How late a timer may fire in these tests: the library aims at 50 ms; the
// sanitizers slow every thread down and CI machines are small and shared.
#pragma once

#include <chrono>

namespace TestSupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kTimerSlack{400};
#else
constexpr std::chrono::milliseconds kTimerSlack{50};
#endif

}  // namespace TestSupport
