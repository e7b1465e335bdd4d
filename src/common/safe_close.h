// close and fclose that react to a failed close instead of letting it pass.
//
// VORTAQ_SAFE_CLOSE, read once when the library is loaded, picks the
// reaction to closing a bad descriptor (or any failing fclose): unset aborts
// the process; a value containing "break" executes a breakpoint trap and
// returns the result; "abort" aborts; any other value returns the result.
#pragma once

#include <cstdio>

namespace Common {

// The result of the C library's close. A failure with EBADF gets the
// configured reaction.
int SafeClose(int descriptor);

// The result of the C library's fclose. Any failure gets the configured
// reaction.
int SafeFclose(FILE* handle);

// Stops in an attached debugger; without one the process dies of SIGTRAP.
void BreakpointTrap();

}  // namespace Common
