#include "strings/utf8.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Strings::kUpToNul;

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes.push_back(static_cast<char>(v));
    return bytes;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char unit[4];
    for (unsigned char b : bytes) {
        std::snprintf(unit, sizeof unit, "%02X ", b);
        text += unit;
    }
    return text;
}

std::string Hex(const std::u16string& units) {
    std::string text;
    char unit[6];
    for (char16_t u : units) {
        std::snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(u));
        text += unit;
    }
    return text;
}

// Memory that ends where a page nobody may read begins: a conversion that
// looks one unit past what it was given faults.
class GuardedBuffer {
public:
    GuardedBuffer() {
        pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mapped = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        base = static_cast<char*>(mapped);
        EXPECT_EQ(mprotect(base + pageSize, pageSize, PROT_NONE), 0);
    }
    ~GuardedBuffer() { munmap(base, 2 * pageSize); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // A copy of `size` bytes whose last byte is the last readable one.
    const void* AtEnd(const void* data, size_t size) {
        char* start = base + pageSize - size;
        std::memcpy(start, data, size);
        return start;
    }

private:
    size_t pageSize = 0;
    char* base = nullptr;
};

// --- UTF-16 to UTF-8 ---

struct ToUtf8Case {
    std::u16string units;
    size_t maxUnits;
    std::string bytes;
};

const ToUtf8Case kToUtf8Cases[] = {
    // One, two and three bytes, and their boundaries.
    {u"\u0041\u00E9\u20AC", kUpToNul, Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC})},
    {u"\u007F\u0080\u07FF\u0800", kUpToNul, Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80})},
    {u"\uFFFF", kUpToNul, Bytes({0xEF, 0xBF, 0xBF})},
    // Pairs give four bytes.
    {u"\xD83D\xDE00", kUpToNul, Bytes({0xF0, 0x9F, 0x98, 0x80})},
    {u"\xD800\xDC00\xDBFF\xDFFF", kUpToNul, Bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
    // Unpaired surrogates pass through as three bytes of their own value.
    {u"\xD800", kUpToNul, Bytes({0xED, 0xA0, 0x80})},
    {u"\xD800\x0041", kUpToNul, Bytes({0xED, 0xA0, 0x80, 0x41})},
    {u"\xDC00", kUpToNul, Bytes({0xED, 0xB0, 0x80})},
    {u"\xDE00\xD83D", kUpToNul, Bytes({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
    {u"\xD800\xD800\xDC00", kUpToNul, Bytes({0xED, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80})},
    // A high surrogate at the last allowed position stands alone.
    {u"\xD83D\xDE00", 1, Bytes({0xED, 0xA0, 0xBD})},
    {u"A\xD83D\xDE00", 2, Bytes({0x41, 0xED, 0xA0, 0xBD})},
    // The maximum and the zero unit both end the walk.
    {u"ABC", 2, "AB"},
    {u"ABC", 0, ""},
    {std::u16string(u"A\0B", 3), 3, "A"},
    {u"", kUpToNul, ""},
};

TEST(Utf16ToUtf8, Table) {
    for (const auto& c : kToUtf8Cases) {
        std::string out = "left over";
        EXPECT_TRUE(Strings::Utf16ToUtf8(out, c.units.c_str(), c.maxUnits));
        EXPECT_EQ(Hex(out), Hex(c.bytes)) << Hex(c.units) << " max " << c.maxUnits;
    }
}

TEST(Utf16ToUtf8, ReadsNothingPastTheMaximumOrTheZero) {
    GuardedBuffer guard;
    const std::u16string texts[] = {u"A\xD83D", u"\xD83D", u"\xD83D\xDE00", u"\x20AC"};
    for (const std::u16string& text : texts) {
        const auto* units = static_cast<const char16_t*>(guard.AtEnd(text.data(), text.size() * sizeof(char16_t)));
        std::string out;
        Strings::Utf16ToUtf8(out, units, text.size());
        std::string expected;
        Strings::Utf16ToUtf8(expected, text.c_str(), text.size());
        EXPECT_EQ(out, expected) << Hex(text);
    }
    // Up to the zero: the unit after a high surrogate is the terminator.
    const char16_t terminated[] = {0xD83D, 0};
    const auto* units = static_cast<const char16_t*>(guard.AtEnd(terminated, sizeof terminated));
    std::string out;
    Strings::Utf16ToUtf8(out, units, kUpToNul);
    EXPECT_EQ(Hex(out), Hex(Bytes({0xED, 0xA0, 0xBD})));
}

// --- UTF-8 to UTF-16 ---

struct ToUtf16Case {
    std::string bytes;
    size_t maxBytes;
    std::u16string units;
    bool strict;
};

const ToUtf16Case kToUtf16Cases[] = {
    // 1. One byte.
    {"A", kUpToNul, u"A", true},
    // 2. Two bytes; overlong forms convert but are not strict, and the walk goes on.
    {Bytes({0xC3, 0xA9}), kUpToNul, u"\u00E9", true},
    {Bytes({0xC2, 0x80, 0xDF, 0xBF}), kUpToNul, u"\u0080\u07FF", true},
    {Bytes({0xC0, 0x80, 0x41}), kUpToNul, std::u16string(u"\0A", 2), false},
    {Bytes({0xC1, 0xBF}), kUpToNul, u"\u007F", false},
    // 3. Three bytes; encoded surrogates are single units and strict.
    {Bytes({0xE2, 0x82, 0xAC}), kUpToNul, u"\u20AC", true},
    {Bytes({0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}), kUpToNul, u"\u0800\uFFFF", true},
    {Bytes({0xE0, 0x9F, 0xBF}), kUpToNul, u"\u07FF", false},
    {Bytes({0xE0, 0x80, 0x80}), kUpToNul, std::u16string(1, u'\0'), false},
    {Bytes({0xED, 0xA0, 0x80}), kUpToNul, u"\xD800", true},
    {Bytes({0xED, 0xBF, 0xBF}), kUpToNul, u"\xDFFF", true},
    // 4. Four bytes: a pair; at most U+FFFF one unit, not strict; above U+10FFFF
    // one U+FFFD for all four bytes.
    {Bytes({0xF0, 0x9F, 0x98, 0x80}), kUpToNul, u"\xD83D\xDE00", true},
    {Bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), kUpToNul, u"\xD800\xDC00\xDBFF\xDFFF", true},
    {Bytes({0xF0, 0x80, 0x80, 0x80}), kUpToNul, std::u16string(1, u'\0'), false},
    {Bytes({0xF0, 0x8F, 0xBF, 0xBF}), kUpToNul, u"\uFFFF", false},
    {Bytes({0xF4, 0x90, 0x80, 0x80, 0x41}), kUpToNul, u"\uFFFDA", false},
    {Bytes({0xF7, 0xBF, 0xBF, 0xBF}), kUpToNul, u"\uFFFD", false},
    // 5. One U+FFFD per bad lead byte, which alone is consumed.
    {Bytes({0x80}), kUpToNul, u"\uFFFD", false},
    {Bytes({0xBF, 0x41}), kUpToNul, u"\uFFFDA", false},
    {Bytes({0xE2, 0x82, 0x41}), kUpToNul, u"\uFFFD\uFFFDA", false},
    {Bytes({0xC3, 0x41}), kUpToNul, u"\uFFFDA", false},
    {Bytes({0xF0, 0x9F, 0x98, 0x41}), kUpToNul, u"\uFFFD\uFFFD\uFFFDA", false},
    {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), kUpToNul, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {Bytes({0xFE, 0xFF}), kUpToNul, u"\uFFFD\uFFFD", false},
    {Bytes({0xC3, 0xA9, 0xA9}), kUpToNul, u"\u00E9\uFFFD", false},
    // ... also when the maximum cuts a sequence short ...
    {Bytes({0xC3, 0xA9}), 1, u"\uFFFD", false},
    {Bytes({0xE2, 0x82, 0xAC}), 2, u"\uFFFD\uFFFD", false},
    {Bytes({0xF0, 0x9F, 0x98, 0x80}), 3, u"\uFFFD\uFFFD\uFFFD", false},
    // ... or a zero byte does, which also ends the text.
    {Bytes({0xC3, 0x00, 0xA9}), 3, u"\uFFFD", false},
    {Bytes({0xE2, 0x82, 0x00, 0x41}), 4, u"\uFFFD\uFFFD", false},
    // The maximum and the zero byte end the walk.
    {"ABC", 2, u"AB", true},
    {"ABC", 0, u"", true},
    {std::string("A\0B", 3), 3, u"A", true},
    {"", kUpToNul, u"", true},
};

TEST(Utf8ToUtf16, Table) {
    for (const auto& c : kToUtf16Cases) {
        std::u16string out = u"left over";
        EXPECT_EQ(Strings::Utf8ToUtf16(out, c.bytes.c_str(), c.maxBytes), c.strict) << Hex(c.bytes);
        EXPECT_EQ(Hex(out), Hex(c.units)) << Hex(c.bytes) << " max " << c.maxBytes;
    }
}

TEST(Utf8ToUtf16, ReadsNothingPastTheMaximumOrTheZero) {
    GuardedBuffer guard;
    for (const auto& c : kToUtf16Cases) {
        const size_t size = std::min(c.bytes.size(), c.maxBytes);
        if (size == 0) continue;
        const auto* bytes = static_cast<const char*>(guard.AtEnd(c.bytes.data(), size));
        std::u16string out;
        EXPECT_EQ(Strings::Utf8ToUtf16(out, bytes, size), c.strict) << Hex(c.bytes);
        EXPECT_EQ(out, c.units) << Hex(c.bytes);
    }
    // Up to the zero: a sequence broken by the terminator stops there.
    for (const std::string& text : {Bytes({0xC3, 0x00}), Bytes({0xE2, 0x82, 0x00}), Bytes({0xF0, 0x00})}) {
        const auto* bytes = static_cast<const char*>(guard.AtEnd(text.data(), text.size()));
        std::u16string out;
        EXPECT_FALSE(Strings::Utf8ToUtf16(out, bytes, kUpToNul));
        EXPECT_EQ(out, std::u16string(text.size() - 1, u'\xFFFD')) << Hex(text);
    }
}

// Random UTF-16 without zero units: well-formed text, with unpaired
// surrogates mixed in. Both survive the round trip and count as strict.
TEST(Conversions, RoundTripFromUtf16) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<uint32_t> bmp(1, 0xFFFF);
    std::uniform_int_distribution<uint32_t> ascii(1, 0x7F);
    std::uniform_int_distribution<uint32_t> supplementary(0x10000, 0x10FFFF);
    std::uniform_int_distribution<uint32_t> surrogate(0xD800, 0xDFFF);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 3000; ++round) {
        const bool withLoneSurrogates = round % 2 == 1;
        std::u16string text;
        for (int n = length(random); n > 0; --n) {
            const int k = kind(random);
            if (k < 3) {
                text.push_back(static_cast<char16_t>(ascii(random)));
            } else if (k < 6) {
                uint32_t u = bmp(random);
                while ((u & 0xF800) == 0xD800) u = bmp(random);
                text.push_back(static_cast<char16_t>(u));
            } else if (k < 9 || !withLoneSurrogates) {
                const uint32_t c = supplementary(random) - 0x10000;
                text.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
                text.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
            } else {
                text.push_back(static_cast<char16_t>(surrogate(random)));
            }
        }
        std::string utf8;
        ASSERT_TRUE(Strings::Utf16ToUtf8(utf8, text.c_str()));
        std::u16string back;
        EXPECT_TRUE(Strings::Utf8ToUtf16(back, utf8.c_str())) << Hex(text);
        EXPECT_EQ(Hex(back), Hex(text));
    }
}

// Independent of the converter's bit arithmetic: the byte ranges of
// shortest-form UTF-8, with encoded surrogates (ED A0..BF) allowed as the
// converter allows them. Zero bytes never occur in the input here.
bool IsStrictUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    auto in = [&](size_t at, int low, int high) { return at < n && s[at] >= low && s[at] <= high; };
    while (i < n) {
        const unsigned char a = s[i];
        if (a <= 0x7F) {
            i += 1;
        } else if (a >= 0xC2 && a <= 0xDF && in(i + 1, 0x80, 0xBF)) {
            i += 2;
        } else if (a == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (a >= 0xE1 && a <= 0xEF && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF)) {
            i += 3;
        } else if (a == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (a >= 0xF1 && a <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else if (a == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF)) {
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

void CheckAgainstValidator(const std::string& bytes) {
    std::u16string units;
    const bool strict = Strings::Utf8ToUtf16(units, bytes.c_str(), bytes.size());
    ASSERT_EQ(strict, IsStrictUtf8(bytes)) << Hex(bytes);
    if (strict) {
        std::string back;
        Strings::Utf16ToUtf8(back, units.c_str(), units.size());
        ASSERT_EQ(Hex(back), Hex(bytes));
    }
}

TEST(Utf8ToUtf16, StrictExactlyOnShortestFormAllPairs) {
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) CheckAgainstValidator(Bytes({a, b}));
    }
}

TEST(Utf8ToUtf16, StrictExactlyOnShortestFormRandom) {
    std::mt19937 random(7);
    // Biased towards lead and continuation bytes, where the rules live.
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> asciiByte(1, 0x7F);
    std::uniform_int_distribution<int> continuation(0x80, 0xBF);
    std::uniform_int_distribution<int> lead(0xC0, 0xFF);
    std::uniform_int_distribution<int> length(1, 12);
    for (int round = 0; round < 40000; ++round) {
        std::string bytes;
        for (int n = length(random); n > 0; --n) {
            const int k = kind(random);
            bytes.push_back(static_cast<char>(k < 2 ? asciiByte(random) : k < 6 ? continuation(random) : lead(random)));
        }
        CheckAgainstValidator(bytes);
        if (HasFatalFailure()) return;
    }
}

// --- Wrappers ---

TEST(Conversions, WrappersAndWidening) {
    EXPECT_EQ(Strings::ConvertToUtf8(u"\u00E9\xD800"), Bytes({0xC3, 0xA9, 0xED, 0xA0, 0x80}));
    EXPECT_EQ(Strings::ToUtf8(std::u16string(u"A\0B", 3)), "A");
    EXPECT_EQ(Strings::ToUtf16(Bytes({0xC3, 0xA9, 0x80})), u"\u00E9\uFFFD");
    EXPECT_EQ(Strings::ToUtf16(std::string("A\0B", 3)), u"A");
    // One unit per byte, the zero byte included; UTF-8 is not decoded.
    EXPECT_EQ(Strings::WidenBytes(std::string_view("\x00\x7F\xC3\xA9\xFF", 5)),
              std::u16string(u"\x0000\x007F\x00C3\x00A9\x00FF", 5));
    EXPECT_EQ(Strings::WidenBytes({}), u"");
}

// --- Placeholders ---

struct FormatCase {
    std::string pattern;
    std::vector<std::string> arguments;
    std::string expected;
};

const FormatCase kFormatCases[] = {
    {"Failed to convert string '{0}' to GUID.", {"X"}, "Failed to convert string 'X' to GUID."},
    {"{1} {0}", {"A", "B"}, "B A"},
    {"{0}{0}", {"A"}, "AA"},
    {"a{0}b{1}c", {"", "xyz"}, "abxyzc"},
    // An index out of range stops the work, later placeholders included.
    {"{5} and {0}", {"A", "B"}, "{5} and {0}"},
    {"{0} {5} {1}", {"A", "B"}, "A {5} {1}"},
    {"{0}", {}, "{0}"},
    // Not placeholders: left alone, and the search goes on after them.
    {"{x} {} {12", {"A"}, "{x} {} {12"},
    {"{x}{0}{}{0", {"A"}, "{x}A{}{0"},
    {"{{0}}", {"A"}, "{A}"},
    {"{1{0}", {"A"}, "{1A"},
    {"{0 }{0}", {"A"}, "{0 }A"},
    {"{", {"A"}, "{"},
    {"", {"A"}, ""},
    // Inserted text is never searched again.
    {"{0}", {"{0}"}, "{0}"},
    {"{0}{1}", {"{1}", "B"}, "{1}B"},
    {"{0}", {"{"}, "{"},
    // Only the low 32 bits of the number count, and only its first 63 digits.
    {"{4294967296}", {"A"}, "A"},
    {"{4294967297}", {"A", "B"}, "B"},
    {"{00}", {"A"}, "A"},
    {"{" + std::string(63, '0') + "1}", {"A"}, "A"},
    {"{" + std::string(62, '0') + "1}", {"A"}, "{" + std::string(62, '0') + "1}"},
    {"{18446744073709551617}", {"A", "B"}, "B"},  // 2^64 + 1
};

TEST(FormatPositional, Table) {
    for (const auto& c : kFormatCases) {
        EXPECT_EQ(Strings::FormatPositional(c.pattern, c.arguments), c.expected) << c.pattern;

        std::vector<std::u16string> wide;
        for (const std::string& argument : c.arguments) wide.push_back(Strings::ToUtf16(argument));
        EXPECT_EQ(Strings::FormatPositional(Strings::ToUtf16(c.pattern), wide), Strings::ToUtf16(c.expected))
            << c.pattern;
    }
}

TEST(FormatPositional, Utf16UnitsBesidePlaceholders) {
    EXPECT_EQ(Strings::FormatPositional(std::u16string_view(u"\xD83D{0}\u20AC{1}"), {u"\u00E9", u"{0}"}),
              u"\xD83D\u00E9\u20AC{0}");
}

}  // namespace
