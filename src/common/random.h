// Random bytes for GUIDs, from /dev/urandom, opened once per process and kept
// open until the library is unloaded. Without a working device the bytes come
// from rand() and the problem is reported through SafeAssert.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/non_copyable.h"

namespace Common {

// Fills `buffer` with `count` bytes. Always true. Safe from any thread.
bool GetRandomBytes(void* buffer, uint32_t count);

// One random device: GetRandomBytes uses the process-wide one on
// "/dev/urandom"; tests build their own on other paths.
class RandomDevice : NonCopyable {
public:
    explicit RandomDevice(const char* path) noexcept : path(path) {}
    ~RandomDevice();

    // The first call opens the device (close-on-exec), once even when first
    // calls race; later calls only read.
    bool Fill(void* buffer, uint32_t count);
    // -1 until opened, and when the open failed.
    int Descriptor() const noexcept { return descriptor; }

private:
    void Open() noexcept;

    const char* path;
    std::once_flag opened;
    int descriptor = -1;  // written once under `opened`, read-only afterwards
};

}  // namespace Common
