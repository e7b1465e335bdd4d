#include "common/safe_close.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace Common {
namespace {

enum class CloseMode { Ignore = 0, Abort = 1, Break = 2 };

CloseMode ReadCloseMode() {
    const char* value = std::getenv("VORTAQ_SAFE_CLOSE");
    if (value == nullptr) return CloseMode::Abort;
    if (std::strstr(value, "break") != nullptr) return CloseMode::Break;
    if (std::strstr(value, "abort") != nullptr) return CloseMode::Abort;
    return CloseMode::Ignore;
}

// Behind a function so that a close made by another static object's
// constructor still sees the configured mode.
CloseMode Mode() {
    static const CloseMode mode = ReadCloseMode();
    return mode;
}

// The mode belongs to the environment the library was loaded in.
[[maybe_unused]] const CloseMode modeAtLoad = Mode();

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

// Racing first callers resolve the same symbol and store the same address.
std::atomic<CloseFunction> libcClose{nullptr};
std::atomic<FcloseFunction> libcFclose{nullptr};

// The C library's own entry, so that a wrapper interposed in front of close
// or fclose cannot hide a failure.
void* ResolveFromLibc(const char* name) {
    void* library = dlopen("libc.so.6", RTLD_NOW);
    if (library == nullptr) return nullptr;
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) dlclose(library);
    return symbol;
}

template <typename Function>
Function Resolve(std::atomic<Function>& slot, const char* name) {
    Function function = slot.load(std::memory_order_acquire);
    if (function != nullptr) return function;
    function = reinterpret_cast<Function>(ResolveFromLibc(name));
    if (function == nullptr) {
        if (Mode() == CloseMode::Break) BreakpointTrap();
        std::abort();
    }
    slot.store(function, std::memory_order_release);
    return function;
}

int React(int result) {
    switch (Mode()) {
        case CloseMode::Break:
            BreakpointTrap();
            return result;
        case CloseMode::Abort:
            std::abort();
        case CloseMode::Ignore:
            break;
    }
    return result;
}

}  // namespace

void BreakpointTrap() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#else
    std::raise(SIGTRAP);
#endif
}

int SafeClose(int descriptor) {
    const CloseFunction close = Resolve(libcClose, "close");
    const int result = close(descriptor);
    if (result != 0 && errno == EBADF) return React(result);
    return result;
}

int SafeFclose(FILE* handle) {
    const FcloseFunction fclose = Resolve(libcFclose, "fclose");
    const int result = fclose(handle);
    if (result != 0) return React(result);
    return result;
}

}  // namespace Common
