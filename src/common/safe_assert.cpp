// Interim: reports the line on standard error.
#include "common/safe_assert.h"

namespace Common {

bool SafeAssert(const char* expression, const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
    return true;
}

}  // namespace Common
