/*
 * Converts text between UTF-8 and UTF-16 and fills numbered placeholders in message patterns. Both
 * converters make a single pass, clear the output first and keep going over ill-formed input, so
 * the output is complete even where Utf8ToUtf16 returns false. The string wrappers pass a
 * zero-terminated pointer without a length, which ends the conversion at an embedded zero. The
 * formatter is one template behind the two public overloads, and it copies from the pattern into a
 * new string.
 */
#include "strings/utf8.h"

#include <cstdint>

#include "common/catalog.h"
#include "common/error.h"

namespace Strings {

bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t maxUnits) {
    out.clear();
    if (text == nullptr) return true;
    for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        const uint32_t u = text[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            // Two bytes carry 5 + 6 bits: 0xE9 gives 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if ((u & 0xFC00) == 0xD800 && i + 1 < maxUnits && (text[i + 1] & 0xFC00) == 0xDC00) {
            // Joins ten bits from each half: 0xD83D 0xDE00 gives 0xF400 | 0x200 = 0xF600, plus
            // 0x10000 is 0x1F600, written as F0 9F 98 80.
            const uint32_t c = (((u << 10) & 0xFFC00) | (text[i + 1] & 0x3FF)) + 0x10000;
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            // Steps over the low surrogate, which has been used up with the high one.
            ++i;
        } else {
            // Takes the remaining units, unpaired surrogates among them: 0xD800 comes out as ED A0
            // 80.
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

namespace {

// Byte p + k of the text, when it is within the maximum and is a
// continuation byte. Bytes past a zero are never read: the zero fails the
// test before its successor is looked at.
bool Continuation(const unsigned char* text, size_t p, size_t k, size_t maxBytes) {
    for (size_t j = 1; j <= k; ++j) {
        if (p + j >= maxBytes || (text[p + j] & 0xC0) != 0x80) return false;
    }
    return true;
}

}  // namespace

bool Utf8ToUtf16(std::u16string& out, const char* input, size_t maxBytes) {
    out.clear();
    if (input == nullptr) return true;
    const auto* text = reinterpret_cast<const unsigned char*>(input);
    // Once false it stays false, but the walk continues.
    bool strict = true;
    size_t p = 0;
    while (p < maxBytes && text[p] != 0) {
        const uint32_t a = text[p];
        if (a < 0x80) {
            out.push_back(static_cast<char16_t>(a));
            p += 1;
        } else if ((a & 0xE0) == 0xC0 && Continuation(text, p, 1, maxBytes)) {
            const uint32_t v = ((a << 6) & 0x7C0) | (text[p + 1] & 0x3F);
            // A value that would fit in one byte is overlong. C1 81 still yields 0x41, but the
            // result is no longer strict.
            strict = strict && v > 0x7F;
            out.push_back(static_cast<char16_t>(v));
            p += 2;
        } else if ((a & 0xF0) == 0xE0 && Continuation(text, p, 2, maxBytes)) {
            const uint32_t v = ((a << 12) & 0xF000) | ((text[p + 1] << 6) & 0xFC0) | (text[p + 2] & 0x3F);
            // Surrogate values are not marked here, so the three bytes Utf16ToUtf8 writes for an
            // unpaired surrogate read back as the same unit.
            strict = strict && v > 0x7FF;
            out.push_back(static_cast<char16_t>(v));
            p += 3;
        } else if ((a & 0xF8) == 0xF0 && Continuation(text, p, 3, maxBytes)) {
            const uint32_t v = ((a << 18) & 0x1C0000) | ((text[p + 1] << 12) & 0x3F000) | ((text[p + 2] << 6) & 0xFC0) |
                               (text[p + 3] & 0x3F);
            // Four bytes for a value that fits in one unit are overlong too: the value is kept and
            // the text marked.
            if (v <= 0xFFFF) {
                out.push_back(static_cast<char16_t>(v));
                strict = false;
            } else if (v <= 0x10FFFF) {
                // Subtracting 0x40 takes off the 0x10000 offset after the shift: 0x1F600 >> 10 is
                // 0x7D, less 0x40 is 0x3D, giving 0xD83D; the low ten bits give 0xDE00.
                out.push_back(static_cast<char16_t>(((v >> 10) - 0x40) | 0xD800));
                out.push_back(static_cast<char16_t>((v & 0x3FF) | 0xDC00));
            } else {
                // Past the last code point, as in F4 90 80 80 (0x110000), the whole four-byte
                // sequence becomes one U+FFFD.
                out.push_back(u'\xFFFD');
                strict = false;
            }
            p += 4;
        } else {
            // Reached by a stray continuation byte, an invalid lead or a sequence cut short.
            // Moving on one byte lets the next byte be judged afresh, so E2 82 at the end of the
            // text gives two U+FFFD.
            out.push_back(u'\xFFFD');
            strict = false;
            p += 1;
        }
    }
    return strict;
}

std::string ConvertToUtf8(const std::u16string& text) {
    std::string out;
    if (!Utf16ToUtf8(out, text.c_str(), kUpToNul)) {
        Common::ThrowError(0xE60003, Common::GetCatalogText(Common::kMsgUtf16ToUtf8), PN_SITE_AT(21));
    }
    return out;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    Utf16ToUtf8(out, text.c_str(), kUpToNul);
    return out;
}

std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    Utf8ToUtf16(out, text.c_str(), kUpToNul);
    return out;
}

std::u16string WidenBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // Read as unsigned, so that 0xE9 becomes 0x00E9 and is not sign-extended. Zero bytes are kept,
    // unlike in ToUtf16.
    for (unsigned char b : bytes) out.push_back(static_cast<char16_t>(b));
    return out;
}

namespace {

template <typename Char>
bool IsDigit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

// Works on the pattern and appends to the result, which is the same as
// replacing in place and searching on after the inserted text, without
// moving the tail of the text at every placeholder.
template <typename Char>
std::basic_string<Char> Format(std::basic_string_view<Char> pattern,
                               const std::vector<std::basic_string<Char>>& arguments) {
    std::basic_string<Char> result;
    result.reserve(pattern.size());
    size_t copied = 0;  // pattern before this is in result
    size_t search = 0;
    for (;;) {
        const size_t open = pattern.find(Char('{'), search);
        if (open == std::basic_string_view<Char>::npos) break;
        const size_t digits = open + 1;
        if (digits >= pattern.size() || !IsDigit(pattern[digits])) {
            // Not a placeholder, so the brace stays as text. Searching on from the next character
            // lets "{{0}" still fill the inner one.
            search = open + 1;
            continue;
        }
        size_t end = digits;
        while (end < pattern.size() && IsDigit(pattern[end])) ++end;
        if (end >= pattern.size() || pattern[end] != Char('}')) {
            // The digits just passed hold no brace, so the search can resume after them.
            search = end;
            continue;
        }
        uint64_t number = 0;  // wraps: only the low 32 bits count
        // At most 63 digits are read. Since the low 32 bits alone form the index, 4294967296
        // counts as 0.
        for (size_t i = digits; i < end && i < digits + 63; ++i) {
            number = number * 10 + static_cast<uint64_t>(pattern[i] - Char('0'));
        }
        const uint32_t index = static_cast<uint32_t>(number);
        // Leaves the rest of the pattern as it is, later valid placeholders too: "{0} {5} {1}"
        // with the arguments a and b gives "a {5} {1}".
        if (index >= arguments.size()) break;
        result.append(pattern, copied, open - copied);
        result.append(arguments[index]);
        // Both positions move past the closing brace in the pattern. Braces inside an argument,
        // such as those in an SQL text, are therefore left alone.
        copied = end + 1;
        search = end + 1;
    }
    // Adds what follows the last filled placeholder, or the whole pattern when none was filled.
    result.append(pattern, copied);
    return result;
}

}  // namespace

std::string FormatPositional(std::string_view pattern, const std::vector<std::string>& arguments) {
    return Format<char>(pattern, arguments);
}

std::u16string FormatPositional(std::u16string_view pattern, const std::vector<std::u16string>& arguments) {
    return Format<char16_t>(pattern, arguments);
}

}  // namespace Strings
