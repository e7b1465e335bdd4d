/*
 * Checks how failed assertions and failed closes are reported, and how stack lines are laid out.
 * For the environment-driven cases a parent sets the variables, EXPECT_EXIT starts the test
 * program again, and the child repeats the test body up to its death test and runs the statement
 * there. The child tells its result through its exit code or signal, standard error and, for the
 * assertion table, files whose paths both processes compute. The parent then compares these with
 * what the case expects. The formatting and stack walk tests run directly in the test process.
 */
#include "common/safe_assert.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/safe_close.h"
#include "support/temp_path.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every case runs in a child process: the configuration is read once per
// process, the close mode once at load, and some reactions end the process.
// Children are the test program itself started again (death tests in the
// "threadsafe" style), so the environment set here is the one they load with.
class ChildProcessTest : public ::testing::Test {
protected:
    // The child passes through here too. By then the close mode has been loaded from the
    // environment the parent had set; the variables are cleared, and the test body sets them again
    // to the same values before the assertion code first reads them.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // nullopt keeps an unset variable apart from an empty one; for VORTAQ_SAFE_CLOSE the
            // two mean different things.
            saved.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved[i]) {
                setenv(kVariables[i], saved[i]->c_str(), 1);
            } else {
                unsetenv(kVariables[i]);
            }
        }
    }

    static void SetVariable(const char* name, const char* value) {
        if (value != nullptr) setenv(name, value, 1);
    }

    // A path that the child, which runs this test's body again from the
    // start, computes the same way.
    static std::string CasePath(const char* what) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            // Names of parameterized tests contain slashes, which would be read as folders. For
            // the row Unset the file becomes
            // Modes-SafeAssertReaction-ReactsAsConfigured-Unset-stdout.txt.
            if (c == '/') c = '-';
        }
        return TestSupport::TempDirectory() + "/" + name + "-" + what + ".txt";
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    // In the child: standard output goes to `path`, so the parent can tell
    // it apart from standard error (which the death test captures).
    static void RedirectStdout(const std::string& path) {
        std::fflush(stdout);  // what the child printed before belongs to the old stream
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Code 100 lies outside 0 and 1, which stand for the result of SafeAssert, so a failed
        // setup cannot pass for an answer.
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(100);
        close(fd);
    }

private:
    static constexpr const char* kVariables[] = {"VORTAQ_SAFE_ASSERT", "VORTAQ_SAFE_ASSERT_LOGFILE",
                                                 "VORTAQ_SAFE_CLOSE"};
    std::vector<std::optional<std::string>> saved;
};

constexpr const char* kExpression = "false";
constexpr const char* kFile = "src/common/guid.cpp";
constexpr int kLine = 56;
const std::string kReport = "Assertion failed: false, file src/common/guid.cpp, line 56";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A stack line as FormatBacktraceLine lays it out: a module column of at
// least 30, " ( ", a symbol column of at least 40, the offset column of at
// least 4 + 6, then ")".
bool IsStackLine(const std::string& line) {
    const size_t open = line.find(" ( ");
    if (open == std::string::npos || open < 30) return false;
    const size_t close = line.rfind(')');
    // The last parenthesis is taken because a demangled symbol has parentheses of its own. With
    // the separator at 30 the closing one stands at 83 or later: 30 + 3 + 40 + 4 + 6.
    return close != std::string::npos && close >= open + 3 + 40 + 4 + 6;
}

enum class Outcome { ReturnsTrue, ReturnsFalse, Aborts };
enum class Output { Nothing, Report, ReportAndStack };

struct AssertCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    const char* modes;    // VORTAQ_SAFE_ASSERT, null for unset
    const char* logFile;  // VORTAQ_SAFE_ASSERT_LOGFILE; "<file>" for a file of the test's own
    Outcome outcome;
    Output onStderr;
    Output onStdout;  // for "<file>": what is appended to the file
};

// The rows pin down how the mode text is read. Words are separated by one or more blanks, and an
// unknown word turns everything off, even after log. 0x24, 0X24 and 24 give one and the same
// reaction, so the prefix is optional and the digits are hexadecimal either way. In a list of
// words, nothing is printed without log, even if stack is given; with the variable unset or empty,
// the report comes with its stack.
const AssertCase kAssertCases[] = {
    {"Unset", nullptr, nullptr, Outcome::ReturnsTrue, Output::ReportAndStack, Output::Nothing},
    {"Empty", "", nullptr, Outcome::ReturnsTrue, Output::ReportAndStack, Output::Nothing},
    {"LogToStdout", "log", "stdout", Outcome::ReturnsTrue, Output::Nothing, Output::Report},
    {"LogToStderr", "log", "stderr", Outcome::ReturnsTrue, Output::Report, Output::Nothing},
    {"LogToFileAppends", "log", "<file>", Outcome::ReturnsTrue, Output::Nothing, Output::Report},
    {"UnopenableFileKeepsStderr", "log", "/nonexistent-folder/assert.log", Outcome::ReturnsTrue, Output::Report,
     Output::Nothing},
    {"LogAbort", "log abort", nullptr, Outcome::Aborts, Output::Report, Output::Nothing},
    {"AbortLogTwoBlanks", "abort  log", nullptr, Outcome::Aborts, Output::Report, Output::Nothing},
    {"Hex0x24", "0x24", nullptr, Outcome::Aborts, Output::Report, Output::Nothing},
    {"Hex0X24", "0X24", nullptr, Outcome::Aborts, Output::Report, Output::Nothing},
    {"Hex24", "24", nullptr, Outcome::Aborts, Output::Report, Output::Nothing},
    {"AbortFlushesStdout", "0x24", "stdout", Outcome::Aborts, Output::Nothing, Output::Report},
    {"LogStack", "log stack", nullptr, Outcome::ReturnsTrue, Output::ReportAndStack, Output::Nothing},
    {"Hex44", "0x44", nullptr, Outcome::ReturnsTrue, Output::ReportAndStack, Output::Nothing},
    {"UnknownWordTurnsOff", "log bogus", nullptr, Outcome::ReturnsFalse, Output::Nothing, Output::Nothing},
    {"WordsAfterUnknownIgnored", "log bogus abort", nullptr, Outcome::ReturnsFalse, Output::Nothing, Output::Nothing},
    {"ZeroTurnsOff", "0", nullptr, Outcome::ReturnsFalse, Output::Nothing, Output::Nothing},
    {"StackAlone", "stack", nullptr, Outcome::ReturnsTrue, Output::Nothing, Output::Nothing},
    {"StackWithoutLog", "debug event stack", nullptr, Outcome::ReturnsTrue, Output::Nothing, Output::Nothing},
    {"BreakUntraced", "break", nullptr, Outcome::ReturnsTrue, Output::Nothing, Output::Nothing},
    {"MsgboxUntraced", "msgbox log", nullptr, Outcome::ReturnsTrue, Output::Report, Output::Nothing},
};

class SafeAssertReaction : public ChildProcessTest, public ::testing::WithParamInterface<AssertCase> {};

void ExpectOutput(const std::string& text, Output expected, const char* stream) {
    SCOPED_TRACE(stream);
    switch (expected) {
        case Output::Nothing:
            EXPECT_THAT(text, IsEmpty());
            break;
        case Output::Report:
            EXPECT_EQ(text, kReport + "\n");
            break;
        case Output::ReportAndStack: {
            const std::vector<std::string> lines = Lines(text);
            // The report and at least one stack line. A failed ASSERT leaves only this helper; the
            // caller goes on.
            ASSERT_GE(lines.size(), 2u) << text;
            EXPECT_EQ(lines[0], kReport);
            for (size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsStackLine(lines[i])) << lines[i];
            break;
        }
    }
}

TEST_P(SafeAssertReaction, ReactsAsConfigured) {
    const AssertCase& c = GetParam();
    const std::string stdoutPath = CasePath("stdout");
    const std::string logPath = CasePath("log");
    const std::string earlier = "earlier report\n";
    // Text already in the file shows that a report is appended and does not replace it. The child
    // writes it once more, before its assertion runs, so both processes agree on the start.
    WriteFile(logPath, earlier);
    SetVariable("VORTAQ_SAFE_ASSERT", c.modes);
    if (c.logFile != nullptr && std::string(c.logFile) == "<file>") {
        SetVariable("VORTAQ_SAFE_ASSERT_LOGFILE", logPath.c_str());
    } else {
        SetVariable("VORTAQ_SAFE_ASSERT_LOGFILE", c.logFile);
    }

    const auto child = [&] {
        RedirectStdout(stdoutPath);
        const bool result = Common::SafeAssert(kExpression, kFile, kLine);
        // _exit skips the flushing of standard streams, so it is done here. An aborting case never
        // gets this far: in AbortFlushesStdout the report reaches the file only if SafeAssert
        // itself sends it out before aborting.
        std::fflush(nullptr);
        _exit(result ? 0 : 1);
    };
    std::string stderrText;
    // Accepts any text and only stores it, so that ExpectOutput can examine it line by line after
    // the child has ended.
    const auto capture = ::testing::Truly([&](const std::string& text) {
        stderrText = text;
        return true;
    });
    switch (c.outcome) {
        case Outcome::ReturnsTrue:
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), capture);
            break;
        case Outcome::ReturnsFalse:
            EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), capture);
            break;
        case Outcome::Aborts:
            EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGABRT), capture);
            break;
    }

    ExpectOutput(stderrText, c.onStderr, "stderr");
    if (c.logFile != nullptr && std::string(c.logFile) == "<file>") {
        EXPECT_THAT(ReadFile(stdoutPath), IsEmpty());
        const std::string log = ReadFile(logPath);
        // Has to stop the test here, as substr throws when the file is shorter than the 15
        // characters written earlier.
        ASSERT_THAT(log, StartsWith(earlier));
        ExpectOutput(log.substr(earlier.size()), c.onStdout, "log file");
    } else {
        ExpectOutput(ReadFile(stdoutPath), c.onStdout, "stdout");
    }
    std::remove(stdoutPath.c_str());
    std::remove(logPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, SafeAssertReaction, ::testing::ValuesIn(kAssertCases),
                         [](const auto& info) { return std::string(info.param.name); });

using SafeAssertReport = ChildProcessTest;

TEST_F(SafeAssertReport, LongReportIsCutAt540Bytes) {
    setenv("VORTAQ_SAFE_ASSERT", "log", 1);
    const std::string expression(600, 'e');
    const std::string full = "Assertion failed: " + expression + ", file " + kFile + ", line 56";
    // The prefix takes 18 bytes, so 539 bytes end after 521 of the 600 letters, and the newline is
    // byte 540. File and line are lost, but the report still ends its line.
    EXPECT_EXIT(
        {
            Common::SafeAssert(expression.c_str(), kFile, kLine);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(full.substr(0, 539) + "\n"));
}

// The traced path needs a tracer: the child forks a grandchild that asks to
// be traced, then plays debugger, stepping over every breakpoint trap.
TEST_F(SafeAssertReport, BreakUnderTracerTrapsOnceAndContinuesWithoutAbort) {
    {
        // A throwaway child tries PTRACE_TRACEME first, because containers and other sandboxes can
        // forbid it; the test is then skipped, not failed.
        const pid_t probe = fork();
        ASSERT_GE(probe, 0);
        if (probe == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(probe, &status, 0), probe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "ptrace is not permitted here";
    }
    setenv("VORTAQ_SAFE_ASSERT", "break abort", 1);
    const auto tracer = [] {
        const pid_t pid = fork();
        if (pid < 0) _exit(101);
        if (pid == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(102);
            // Stops once before the assertion, to hand control to the tracer, whose loop resumes
            // it without delivering the signal.
            raise(SIGSTOP);
            const bool traced = Common::IsTraced();
            // Under a tracer SafeAssert is expected to trap, skip the abort that the mode also
            // asks for, and return false.
            const bool result = Common::SafeAssert(kExpression, kFile, kLine);
            // _exit: leak checking does not work under a tracer.
            _exit(traced && !result ? 0 : 103);
        }
        int traps = 0;
        int status = 0;
        for (;;) {
            if (waitpid(pid, &status, 0) != pid) _exit(104);
            if (WIFEXITED(status) || WIFSIGNALED(status)) break;
            // Signal 0 resumes the grandchild without the signal that stopped it, so a trap is
            // counted and stepped over. Other signals are passed on: a SIGABRT would kill the
            // grandchild and end in code 106.
            int deliver = WSTOPSIG(status);
            if (deliver == SIGTRAP) {
                ++traps;
                deliver = 0;
            } else if (deliver == SIGSTOP) {
                deliver = 0;
            }
            if (ptrace(PTRACE_CONT, pid, nullptr, deliver) != 0) _exit(105);
        }
        if (!WIFEXITED(status)) _exit(106);
        if (WEXITSTATUS(status) != 0) _exit(WEXITSTATUS(status));
        _exit(traps == 1 ? 0 : 107);
    };
    EXPECT_EXIT(tracer(), ::testing::ExitedWithCode(0), IsEmpty());
}

// Holds only while the test program itself is not run under a debugger.
TEST(IsTraced, FalseWithoutTracer) { EXPECT_FALSE(Common::IsTraced()); }

struct CloseCase {
    const char* name;
    const char* mode;  // VORTAQ_SAFE_CLOSE, null for unset
    int signal;        // 0: the failure is returned
};

// The words are found anywhere in the value, as "please abort" and "abort,break" show, and break
// has precedence. Unset means abort, whereas an empty value contains neither word and lets the
// failure return.
const CloseCase kCloseCases[] = {
    {"UnsetAborts", nullptr, SIGABRT},         {"AbortAborts", "please abort", SIGABRT},
    {"BreakTraps", "break", SIGTRAP},          {"BreakWinsOverAbort", "abort,break", SIGTRAP},
    {"OtherValueReturnsFailure", "ignore", 0}, {"EmptyValueReturnsFailure", "", 0},
};

class SafeCloseReaction : public ChildProcessTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SafeCloseReaction, ClosedDescriptor) {
    const CloseCase& c = GetParam();
    SetVariable("VORTAQ_SAFE_CLOSE", c.mode);
    const auto child = [] {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || Common::SafeClose(fd) != 0) _exit(101);
        // Cleared so that EBADF can only come from the second close. Nothing is opened in between,
        // so the number cannot belong to a new file.
        errno = 0;
        const int result = Common::SafeClose(fd);
        _exit(result == -1 && errno == EBADF ? 0 : 102);
    };
    if (c.signal != 0) {
        EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signal), IsEmpty());
    } else {
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), IsEmpty());
    }
}

// fclose reacts to any failure, not only to a bad handle: here the flush of
// buffered data fails for lack of space.
TEST_P(SafeCloseReaction, FailingFclose) {
    const CloseCase& c = GetParam();
    SetVariable("VORTAQ_SAFE_CLOSE", c.mode);
    const auto child = [] {
        // The text is short enough to stay in the stream's buffer, so fputs succeeds and the error
        // first shows when closing writes it out.
        FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr || std::fputs("lost", full) < 0) _exit(101);
        _exit(Common::SafeFclose(full) == EOF ? 0 : 102);
    };
    if (c.signal != 0) {
        EXPECT_EXIT(child(), ::testing::KilledBySignal(c.signal), IsEmpty());
    } else {
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SafeCloseReaction, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SafeClose, ClosesGoodHandles) {
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Common::SafeClose(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    FILE* file = std::fopen("/dev/null", "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Common::SafeFclose(file), 0);
}

std::string Pad(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// An expected line is built from its columns: 30 for the module, 3 for the separator, 40 for the
// symbol, 4 with or without the plus sign, 6 for the offset, then the parenthesis. For
// "./app(+0x1234) [0x55aa]" this puts the parenthesis at index 83, the least that IsStackLine
// accepts for a padded module.
TEST(FormatBacktraceLine, LaysOutEachShape) {
    const struct {
        const char* input;
        std::string expected;
    } cases[] = {
        // The rest keeps its own leading blank after the ") " of the layout.
        // Mangled symbol with offset: demangled, offset column.
        {"/usr/lib/libstdc++.so.6(_ZNSo5writeEPKcl+0x5c) [0x7f0011]",
         Pad("/usr/lib/libstdc++.so.6", 30) + " ( " + Pad("std::ostream::write(char const*, long)", 40) + "  + " +
             Pad("0x5c", 6) + ")  [0x7f0011]"},
        // No symbol, only an offset: the empty symbol is kept.
        {"./app(+0x1234) [0x55aa]", Pad("./app", 30) + " ( " + Pad("", 40) + "  + " + Pad("0x1234", 6) + ")  [0x55aa]"},
        // No offset.
        {"./app(main) [0x55aa]", Pad("./app", 30) + " ( " + Pad("main", 40) + "    " + Pad("", 6) + ")  [0x55aa]"},
        // A "+" before the "(" is part of the module, not an offset.
        {"/opt/g++/lib.so(_Z3foov) [0x1]",
         Pad("/opt/g++/lib.so", 30) + " ( " + Pad("foo()", 40) + "    " + Pad("", 6) + ")  [0x1]"},
        // A symbol that does not demangle is shown as it is.
        {"m(_Znot_mangled+0x1) r", Pad("m", 30) + " ( " + Pad("_Znot_mangled", 40) + "  + " + Pad("0x1", 6) + ")  r"},
        // A module longer than its column pushes the rest along.
        {"/a/very/long/path/to/some/library.so.1(fn+0x2) [0x3]",
         "/a/very/long/path/to/some/library.so.1 ( " + Pad("fn", 40) + "  + " + Pad("0x2", 6) + ")  [0x3]"},
        // Without that shape the line is only padded.
        {"[0x55aa]", Pad("[0x55aa]", 40)},
        {"odd) line (", Pad("odd) line (", 40)},
    };
    for (const auto& c : cases) {
        char buffer[4096];
        Common::FormatBacktraceLine(c.input, buffer, sizeof buffer);
        EXPECT_EQ(buffer, c.expected) << c.input;
    }
}

TEST(FormatBacktraceLine, CutsToBuffer) {
    char buffer[16];
    Common::FormatBacktraceLine("./app(main+0x1) [0x2]", buffer, sizeof buffer);
    // Sixteen bytes hold 15 characters and the terminating zero: 5 of the module and 10 of its
    // padding.
    EXPECT_EQ(std::string(buffer), std::string("./app").append(10, ' '));
}

// A stream buffer that takes the stack from inside the C++ library, whose
// frames carry mangled names that the report must show demangled.
class StackTakingBuffer : public std::streambuf {
public:
    std::vector<std::string> lines;

protected:
    // ostream::write ends up here through libstdc++ code, so library frames lie on the stack. The
    // lambda captures nothing and gets the vector as its context; each line is copied into a
    // string at once. Returning count tells the stream that the write succeeded.
    std::streamsize xsputn(const char*, std::streamsize count) override {
        Common::PrintBacktrace(
            32,
            [](void* context, int, const char* line) {
                static_cast<std::vector<std::string>*>(context)->push_back(line);
                return true;
            },
            &lines);
        return count;
    }
};

TEST(PrintBacktrace, DemangledLinesInOrder) {
    StackTakingBuffer buffer;
    std::ostream out(&buffer);
    out.write("x", 1);
    ASSERT_GE(buffer.lines.size(), 3u);
    bool sawLibraryFrame = false;
    for (const std::string& line : buffer.lines) {
        EXPECT_TRUE(IsStackLine(line)) << line;
        EXPECT_THAT(line, ::testing::Not(HasSubstr("(_Z"))) << line;
        if (line.find("libstdc++") != std::string::npos && line.find("std::") != std::string::npos) {
            sawLibraryFrame = true;
        }
    }
    EXPECT_TRUE(sawLibraryFrame);
}

TEST(PrintBacktrace, SinkStopsTheWalk) {
    std::vector<int> frames;
    const bool answer = Common::PrintBacktrace(
        32,
        [](void* context, int frame, const char*) {
            auto* seen = static_cast<std::vector<int>*>(context);
            seen->push_back(frame);
            // True after frame 0, when one entry is stored, and false after frame 1, so no third
            // frame arrives and the walk reports false.
            return seen->size() < 2;
        },
        &frames);
    EXPECT_FALSE(answer);
    EXPECT_EQ(frames, (std::vector<int>{0, 1}));
    // With a limit of 0 frames the answer is false as well, although this sink would never stop
    // the walk.
    EXPECT_FALSE(Common::PrintBacktrace(
        0, [](void*, int, const char*) { return true; }, nullptr));
}

}  // namespace
