/*
 * Two byte sinks share one copy-or-zero step: one grows a heap array, the other fills fixed caller
 * memory and keeps counting past its end. Appending moves the end, while WriteAt leaves the size
 * alone, so a caller can append zeros as a placeholder and fill them in later.
 */
#include "common/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Common {

namespace {

void CopyOrZero(uint8_t* target, const void* bytes, size_t length) {
    if (length == 0) return;
    if (bytes != nullptr) {
        std::memcpy(target, bytes, length);
    } else {
        std::memset(target, 0, length);
    }
}

}  // namespace

DynamicBuffer::~DynamicBuffer() { delete[] data; }

bool DynamicBuffer::Write(const void* bytes, size_t n) {
    if (n > SIZE_MAX - length) throw std::bad_alloc();
    if (length + n > capacity) {
        // From capacity 0 a 10-byte write allocates 10; one more byte then gives max(15, 11) = 15.
        const size_t grown = capacity <= SIZE_MAX - capacity / 2 ? capacity + capacity / 2 : SIZE_MAX;
        const size_t wanted = std::max(grown, length + n);
        auto* larger = new uint8_t[wanted];
        if (length != 0) std::memcpy(larger, data, length);
        delete[] data;
        data = larger;
        capacity = wanted;
    }
    CopyOrZero(data + length, bytes, n);
    length += n;
    return true;
}

void DynamicBuffer::WriteAt(size_t offset, const void* bytes, size_t n) { CopyOrZero(data + offset, bytes, n); }

uint8_t* DynamicBuffer::Release() {
    uint8_t* taken = data;
    data = nullptr;
    length = 0;
    capacity = 0;
    return taken;
}

bool StaticBuffer::Write(const void* bytes, size_t n) {
    if (position < capacity) {
        const size_t fits = std::min(n, capacity - position);
        CopyOrZero(memory + position, bytes, fits);
    }
    // Pinned at SIZE_MAX instead of wrapping, since a wrapped position would write over the start
    // again.
    position = n > SIZE_MAX - position ? SIZE_MAX : position + n;
    return true;
}

void StaticBuffer::WriteAt(size_t offset, const void* bytes, size_t n) {
    if (offset >= capacity) return;
    const size_t fits = std::min(n, capacity - offset);
    CopyOrZero(memory + offset, bytes, fits);
}

}  // namespace Common
