/*
 * Reports failed checks and, unless configured otherwise, lets execution go on. The first failure
 * reads the environment once under a once flag, and later failures from any thread share the
 * resulting modes and log target. SafeAssert formats the message, prints it, then has
 * PrintBacktrace capture the stack, lay out each frame as a line and pass it to WriteStackLine.
 * Trapping into a debugger and aborting come last, after any logged text has been flushed.
 */
#include "common/safe_assert.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/safe_close.h"

namespace Common {
namespace {

enum AssertMode : uint64_t {
    kBreak = 0x01,
    kDebug = 0x02,
    kLog = 0x04,
    kEvent = 0x08,
    kMsgBox = 0x10,
    kAbort = 0x20,
    kStack = 0x40,
};
// Has every mode bit set, so it must be compared as a whole before any single bit is tested.
constexpr uint64_t kAssertionsOff = ~uint64_t{0};
constexpr uint64_t kDefaultModes = kLog | kDebug | kEvent | kStack;

constexpr size_t kReportSize = 540;
constexpr size_t kStackLineSize = 4096;
constexpr int kStackFrames = 32;
constexpr size_t kMaxWordsText = 127;

// Set once under configureOnce, read only afterwards.
std::once_flag configureOnce;
uint64_t assertModes = kDefaultModes;
FILE* logTarget = nullptr;  // null: standard error

// The log file, when the environment named one; closed at unload.
class LogFile {
public:
    // Being constexpr, it initializes the object before any dynamic initializer runs, so a check
    // failing in another static object's constructor can already store its file here.
    constexpr LogFile() = default;
    ~LogFile() {
        if (file == nullptr) return;
        // A check failing during the rest of the shutdown goes to stderr.
        logTarget = stderr;
        SafeFclose(file);
        file = nullptr;
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Takes ownership of `opened`. Null is passed for stdout and stderr, so the destructor never
    // closes a standard stream.
    void Replace(FILE* opened) {
        if (file != nullptr) SafeFclose(file);
        file = opened;
    }

private:
    FILE* file = nullptr;
};
LogFile logFile;

FILE* Target() { return logTarget != nullptr ? logTarget : stderr; }

// A file that cannot be opened leaves the target as it was, so reports still reach standard error.
void ReadLogFileVariable() {
    const char* value = std::getenv("VORTAQ_SAFE_ASSERT_LOGFILE");
    if (value == nullptr) return;
    if (std::strcmp(value, "stdout") == 0) {
        logFile.Replace(nullptr);
        logTarget = stdout;
    } else if (std::strcmp(value, "stderr") == 0) {
        logFile.Replace(nullptr);
        logTarget = stderr;
    } else if (FILE* opened = std::fopen(value, "a")) {
        logFile.Replace(opened);
        logTarget = opened;
    }
}

// Matches whole words, case included. 0 can mean "unknown" because no mode has that value.
uint64_t WordMode(const std::string& word) {
    static constexpr struct {
        const char* word;
        uint64_t mode;
    } kWords[] = {
        {"break", kBreak},   {"debug", kDebug}, {"log", kLog},     {"event", kEvent},
        {"msgbox", kMsgBox}, {"abort", kAbort}, {"stack", kStack},
    };
    for (const auto& entry : kWords) {
        if (word == entry.word) return entry.mode;
    }
    return 0;
}

void Configure() {
    const char* text = std::getenv("VORTAQ_SAFE_ASSERT");
    if (text == nullptr || *text == '\0') return;

    // A number is taken as hexadecimal with or without its "0x".
    const char* digits = text;
    if (std::strstr(text, "0x") != nullptr || std::strstr(text, "0X") != nullptr) digits = text + 2;
    char* end = nullptr;
    const long number = std::strtol(digits, &end, 16);
    // The whole text must be a number: "24" gives 0x24, log and abort, while "debug" stops at the
    // 'u' and is read as words. "0" also falls through, matches no word and so turns assertions
    // off.
    if (*end == '\0' && number != 0) {
        assertModes = static_cast<uint64_t>(number);
        if ((assertModes & kLog) != 0) ReadLogFileVariable();
        return;
    }

    assertModes = 0;
    // Text past the limit is dropped; a word cut in two there would count as unknown.
    const std::string words(text, strnlen(text, kMaxWordsText));
    size_t start = 0;
    while (start < words.size()) {
        // "log abort" yields "log" from 0 to 3, then "abort" from 4 to 9, giving 0x04 | 0x20 =
        // 0x24. Doubled blanks produce empty words, which are skipped.
        size_t stop = words.find(' ', start);
        if (stop == std::string::npos) stop = words.size();
        const std::string word = words.substr(start, stop - start);
        start = stop + 1;
        if (word.empty()) continue;
        const uint64_t mode = WordMode(word);
        if (mode == 0) {
            // Whatever follows, an unknown word means assertions are off.
            assertModes = kAssertionsOff;
            return;
        }
        assertModes |= mode;
        if (mode == kLog) ReadLogFileVariable();
    }
}

bool WriteStackLine(void* context, int frame, const char* line) {
    const uint64_t modes = *static_cast<const uint64_t*>(context);
    // Frames 0 and 1 are PrintBacktrace and SafeAssert themselves.
    if (frame >= 2 && (modes & kLog) != 0) std::fprintf(Target(), "%s\n", line);
    return true;
}

}  // namespace

// For "./app(_Z3foov+0x1d) [0x4005]" the module is "./app", the symbol "_Z3foov", the offset
// "0x1d" and the rest " [0x4005]". The closing parenthesis is sought after the later of the last
// '(' and '+'. A line without that shape is copied whole, padded to 40 columns.
void FormatBacktraceLine(const char* symbolLine, char* buffer, size_t size) {
    if (size == 0) return;
    const char* open = std::strrchr(symbolLine, '(');
    const char* plus = std::strrchr(symbolLine, '+');
    const char* from = open;
    if (plus != nullptr && (from == nullptr || plus > from)) from = plus;
    const char* close = from != nullptr ? std::strchr(from, ')') : nullptr;
    if (open == nullptr || close == nullptr) {
        std::snprintf(buffer, size, "%-40s", symbolLine);
        return;
    }

    const std::string module(symbolLine, open);
    const bool hasOffset = plus != nullptr && plus > open && plus < close;
    const char* symbolEnd = hasOffset ? plus : close;
    const std::string symbol(open + 1, symbolEnd);
    const std::string offset = hasOffset ? std::string(plus + 1, close) : std::string();
    const char* rest = close + 1;

    int status = -1;
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    // Names that do not demangle, such as those of C functions, are shown raw. `shown` may point
    // into `demangled`, which is therefore freed only after printing.
    const char* shown = status == 0 && demangled != nullptr ? demangled : symbol.c_str();
    std::snprintf(buffer, size, hasOffset ? "%-30s ( %-40s  + %-6s) %s" : "%-30s ( %-40s    %-6s) %s", module.c_str(),
                  shown, offset.c_str(), rest);
    std::free(demangled);
}

// Kept out of line: frame 0 must be this function for SafeAssert to skip it.
__attribute__((noinline)) bool PrintBacktrace(int frameCount, BacktraceSink sink, void* context) {
    constexpr int kMaxFrames = 256;
    void* addresses[kMaxFrames];
    if (frameCount > kMaxFrames) frameCount = kMaxFrames;
    if (frameCount <= 0) return false;
    const int captured = backtrace(addresses, frameCount);
    if (captured <= 0) return false;
    char** symbols = backtrace_symbols(addresses, captured);
    if (symbols == nullptr) return false;

    bool answer = true;
    char line[kStackLineSize];
    for (int frame = 0; frame < captured; ++frame) {
        FormatBacktraceLine(symbols[frame], line, sizeof line);
        answer = sink(context, frame, line);
        if (!answer) break;
    }
    // The symbol array and its strings are one allocation, so a single free releases them all.
    std::free(symbols);
    return answer;
}

bool IsTraced() {
    const int descriptor = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    // One byte more than is read, leaving room for the terminator that strstr needs.
    char status[1025];
    const ssize_t count = read(descriptor, status, 1024);
    SafeClose(descriptor);
    if (count <= 0) return false;
    status[count] = '\0';
    const char* tracer = std::strstr(status, "TracerPid:");
    if (tracer == nullptr) return false;
    return std::strtol(tracer + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

bool SafeAssert(const char* expression, const char* file, int line) {
    char report[kReportSize];
    const bool haveReport =
        std::snprintf(report, sizeof report, "Assertion failed: %s, file %s, line %d",
                      expression != nullptr ? expression : "(null)", file != nullptr ? file : "(null)", line) >= 0;

    std::call_once(configureOnce, Configure);
    uint64_t modes = assertModes;
    // Safe to read without a lock, since call_once makes the configuring thread's writes visible
    // here.
    if (modes == kAssertionsOff) return false;

    FILE* target = Target();
    if (haveReport && (modes & kLog) != 0) std::fprintf(target, "%s\n", report);
    if ((modes & kStack) != 0 && (modes & (kDebug | kLog | kEvent)) != 0) {
        PrintBacktrace(kStackFrames, WriteStackLine, &modes);
    }
    // A buffered target would lose the report to the abort below.
    if ((modes & kLog) != 0) std::fflush(target);

    // The trap is taken only under a tracer, because without one its signal would normally kill
    // the process. Having trapped, the function returns before the abort test; untraced, it goes
    // on to that test.
    if (((modes & kMsgBox) != 0 && expression != nullptr) || (modes & kBreak) != 0) {
        if (IsTraced()) {
            BreakpointTrap();
            return false;
        }
    }
    if ((modes & kAbort) != 0) std::abort();
    return true;
}

}  // namespace Common
