/*
 * Replaces the program's global operator new and delete so that allocations of a chosen size can
 * be made to fail. The unaligned forms of new end in one function, which can record a size and
 * throws while failures are armed; the aligned forms do neither. Armed failures are shared by all
 * threads, measuring belongs to one thread.
 */
#include "memory/failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> failingSize{0};
std::atomic<int> failures{0};
thread_local bool measuring = false;
thread_local std::size_t measured = 0;

}  // namespace

namespace FailingNew {

void FailNext(std::size_t size, int count) {
    // Disarmed first and armed last, so that a count left over from an earlier call does not apply
    // to the new size.
    failures = 0;
    failingSize = size;
    failures = count;
}

void StartMeasuring() {
    measured = 0;
    measuring = true;
}

std::size_t StopMeasuring() {
    measuring = false;
    return measured;
}

}  // namespace FailingNew

namespace {

void* Allocate(std::size_t size) {
    if (measuring) {
        // Cleared at once, so that only the first allocation counts: 16 bytes and then 64 measure
        // as 16.
        measuring = false;
        measured = size;
    }
    // The loads let ordinary allocations pass without a write; fetch_sub decides. If two threads
    // both see a count of 1, one gets 1 back and throws, the other gets 0 and allocates.
    if (size == failingSize.load(std::memory_order_relaxed) && failures.load(std::memory_order_relaxed) > 0 &&
        failures.fetch_sub(1) > 0) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like running out of memory.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128.
    if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) return block;
    throw std::bad_alloc();
}

}  // namespace

// Every form, so that none reaches a runtime's own allocator (a sanitizer's
// would report its blocks freed here as mismatched).
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
