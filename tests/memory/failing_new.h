// This program's operator new, which can fail allocations of a chosen
// size. It lives in its own file so that no caller sees the
// definitions inlined.
#pragma once

#include <cstddef>

namespace FailingNew {

// The next `count` allocations of `size` bytes, on any thread, throw
// std::bad_alloc.
void FailNext(std::size_t size, int count);
// The size of the first allocation `allocate` makes on this thread.
template <typename F>
std::size_t SizeOfFirst(F allocate);

void StartMeasuring();
std::size_t StopMeasuring();

template <typename F>
std::size_t SizeOfFirst(F allocate) {
    StartMeasuring();
    allocate();
    return StopMeasuring();
}

}  // namespace FailingNew
