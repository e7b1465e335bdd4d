// Safe assertions: a failed internal check is reported and execution goes
// on, unless the environment asks for more (VORTAQ_SAFE_ASSERT).
#pragma once

#include <cstdio>

namespace Common {

// Reports a failed check. False when assertions are off or a breakpoint was
// taken; callers ignore the result and continue.
bool SafeAssert(const char* expression, const char* file, int line);

}  // namespace Common

#define PN_SAFE_ASSERT(condition) \
    ((condition) ? true : ::Common::SafeAssert(#condition, __FILE__, __LINE__))
