#include "common/random.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/safe_assert.h"
#include "common/safe_close.h"

namespace Common {

namespace {

// The C library generator is seeded once per process, whatever device fails.
std::once_flag gSeeded;

void FillFromRand(uint8_t* bytes, size_t count) {
    std::call_once(gSeeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(std::rand() & 0xFF);
}

}  // namespace

RandomDevice::~RandomDevice() {
    if (descriptor != -1) SafeClose(descriptor);
}

void RandomDevice::Open() noexcept { descriptor = open(path, O_RDONLY | O_CLOEXEC); }

bool RandomDevice::Fill(void* buffer, uint32_t count) {
    std::call_once(opened, [this] { Open(); });
    if (count == 0) return true;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (descriptor == -1) {
        SafeAssert("!\"Can't open random device\"", __FILE__, 201);
        FillFromRand(bytes, count);
        return true;
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t got = read(descriptor, bytes + done, count - done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // A failure, or an end of file that no retry would get past.
            SafeAssert("!\"Can't read from random device\"", __FILE__, 191);
            FillFromRand(bytes + done, count - done);
            break;
        }
    }
    return true;
}

bool GetRandomBytes(void* buffer, uint32_t count) {
    // Created on first use; closed when the library is unloaded.
    static RandomDevice device("/dev/urandom");
    return device.Fill(buffer, count);
}

}  // namespace Common
