// Safe assertions: a failed internal check is reported and execution goes
// on, unless the environment asks for more.
//
// VORTAQ_SAFE_ASSERT picks the reactions, either as a hexadecimal number
// ("0x24", or "24") or as blank-separated words: break, debug, log, event,
// msgbox, abort, stack. One unknown word, or the number 0, turns assertions
// off. Unset or empty means "log debug event stack" (0x4E). With "log",
// VORTAQ_SAFE_ASSERT_LOGFILE names the target: "stdout", "stderr" (the
// default) or a file opened for appending. Both are read once per process,
// on the first failed check.
//
//     PN_SAFE_ASSERT(count <= capacity && "buffer overrun");
#pragma once

#include <cstddef>

namespace Common {

// Reports a failed check. False when assertions are off or a breakpoint was
// taken; callers ignore the result and continue.
bool SafeAssert(const char* expression, const char* file, int line);

// True when a debugger or other tracer is attached to this process.
bool IsTraced();

// Receives one formatted stack line; returning false stops the walk.
using BacktraceSink = bool (*)(void* context, int frame, const char* line);

// Captures up to `frameCount` return addresses and hands each, symbolized and
// demangled, to `sink`, frame 0 being this function. False when nothing could
// be captured; otherwise the sink's last answer.
bool PrintBacktrace(int frameCount, BacktraceSink sink, void* context);

// Lays one line of backtrace_symbols out as a stack line: module, demangled
// symbol, offset and the rest in columns. Always NUL-terminates `buffer`.
void FormatBacktraceLine(const char* symbolLine, char* buffer, size_t size);

}  // namespace Common

#define PN_SAFE_ASSERT(condition) ((condition) ? true : ::Common::SafeAssert(#condition, __FILE__, __LINE__))
