// The UTF-8 and UTF-16 conversions and the placeholder filling, each against
// a reference written the plain way from the documented rules, and the
// UTF-16 -> UTF-8 -> UTF-16 round trip, which holds for any units.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "strings/utf8.h"

namespace {

// Decodes by code point: the length from the lead byte, the continuation
// bytes checked, then the value judged.
std::u16string ReferenceToUtf16(const std::string& bytes, bool& strict) {
    std::u16string out;
    strict = true;
    // find gives npos when there is no NUL, so min then keeps the whole size; otherwise the text
    // ends before its first NUL.
    const size_t end = std::min(bytes.size(), bytes.find('\0'));
    size_t p = 0;
    while (p < end) {
        const auto lead = static_cast<uint8_t>(bytes[p]);
        // A length of 0 marks a byte that can't begin a sequence: a stray continuation byte (0x80
        // to 0xBF) or 0xF8 and above.
        size_t length = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                          : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
        for (size_t k = 1; k < length; ++k) {
            // Setting length to 0 also ends the loop. A sequence cut off by the end counts as
            // malformed, just like one with a wrong continuation byte.
            if (p + k >= end || (static_cast<uint8_t>(bytes[p + k]) & 0xC0) != 0x80) length = 0;
        }
        // Only the lead byte is consumed, so the bytes after it are judged afresh: E2 82 41 gives
        // U+FFFD for E2, U+FFFD for the stray 82, then the letter A.
        if (length == 0) {
            out.push_back(u'\xFFFD');
            strict = false;
            ++p;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<uint8_t>(bytes[p + k]) & 0x3F);
        static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        // An overlong form clears strict but is still decoded to its value: C0 80 yields a zero
        // unit, not U+FFFD.
        if (value < kShortest[length]) strict = false;
        // A well-formed sequence past the Unicode range becomes one U+FFFD for all four bytes, as
        // with F4 90 80 80 (0x110000).
        if (value > 0x10FFFF) {
            out.push_back(u'\xFFFD');
            strict = false;
        } else if (value > 0xFFFF) {
            // U+1F600 leaves 0xF600 after the subtraction: the top ten bits, 0x3D, give D83D and
            // the low ten, 0x200, give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
        } else {
            // Surrogate values written as three bytes pass through here with strict unchanged; the
            // round trip of unpaired units relies on this.
            out.push_back(static_cast<char16_t>(value));
        }
        p += length;
    }
    return out;
}

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Pairs become one code point, any other unit is written by its own value.
std::string ReferenceToUtf8(const std::u16string& units) {
    std::string out;
    const size_t end = std::min(units.size(), units.find(u'\0'));
    for (size_t i = 0; i < end; ++i) {
        const uint32_t u = units[i];
        // The bound is end, not the string's size, so a high surrogate just before a NUL or the
        // end counts as unpaired.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < end && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// Replaces in place and searches on after the inserted text.
template <typename Char>
std::basic_string<Char> ReferenceFormat(std::basic_string<Char> text, const std::vector<std::basic_string<Char>>& args) {
    const auto isDigit = [](Char c) { return c >= Char('0') && c <= Char('9'); };
    size_t search = 0;
    for (;;) {
        const size_t open = text.find(Char('{'), search);
        if (open == std::basic_string<Char>::npos) return text;
        size_t end = open + 1;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end == open + 1) {
            // Only the brace is skipped, so in "{{0}" the second brace still opens a placeholder.
            search = open + 1;
            continue;
        }
        if (end == text.size() || text[end] != Char('}')) {
            // The search resumes at the character that broke the placeholder, since it may itself
            // be an opening brace: "{1{0}" still fills {0}.
            search = end;
            continue;
        }
        uint32_t index = 0;  // the low 32 bits of the first 63 digits
        // Unsigned arithmetic wraps, so {4294967296} selects argument 0.
        for (size_t i = open + 1; i < end && i < open + 64; ++i) index = index * 10 + static_cast<uint32_t>(text[i] - Char('0'));
        // An index without an argument ends the filling altogether: with the single argument "a",
        // "{0}{5}{0}" becomes "a{5}{0}".
        if (index >= args.size()) return text;
        text.replace(open, end + 1 - open, args[index]);
        // Stepping past the inserted text keeps an argument such as "{0}" from being expanded
        // again, which would never end.
        search = open + args[index].size();
    }
}

std::u16string Widen(const std::string& bytes) { return Strings::WidenBytes(bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes = Fuzz::Text(data, size);

    // UTF-8 in: the whole input, and a prefix given by the maximum.
    std::u16string wide;
    bool expectedStrict = false;
    const bool strict = Strings::Utf8ToUtf16(wide, bytes.data(), bytes.size());
    // The left operand of && runs first, so expectedStrict is set before it is compared.
    Fuzz::Require(wide == ReferenceToUtf16(bytes, expectedStrict) && strict == expectedStrict,
                  "Utf8ToUtf16 differs from the reference");
    const size_t half = size / 2;
    Strings::Utf8ToUtf16(wide, bytes.data(), half);
    Fuzz::Require(wide == ReferenceToUtf16(bytes.substr(0, half), expectedStrict), "the byte maximum is not kept");

    // UTF-16 in: the input as units, through UTF-8 and back.
    std::u16string units(size / 2, u'\0');
    // An odd last byte is dropped. Copying avoids reading data through a char16_t pointer it may
    // not be aligned for.
    std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    std::string narrow;
    Fuzz::Require(Strings::Utf16ToUtf8(narrow, units.data(), units.size()), "Utf16ToUtf8 reported false");
    Fuzz::Require(narrow == ReferenceToUtf8(units), "Utf16ToUtf8 differs from the reference");
    Fuzz::Require(Strings::Utf8ToUtf16(wide, narrow.data(), narrow.size()), "UTF-8 written here is not strict");
    Fuzz::Require(wide == units.substr(0, units.find(u'\0')), "UTF-16 does not come back from UTF-8");
    // The halved maximum can split a surrogate pair; the high half must then be written as an
    // unpaired unit.
    Strings::Utf16ToUtf8(narrow, units.data(), units.size() / 2);
    Fuzz::Require(narrow == ReferenceToUtf8(units.substr(0, units.size() / 2)), "the unit maximum is not kept");

    // Placeholders: a template and up to five arguments, narrow and wide.
    FuzzedDataProvider input(data, size);
    const std::string pattern = input.ConsumeRandomLengthString(256);
    std::vector<std::string> args(input.ConsumeIntegralInRange<size_t>(0, 5));
    for (std::string& arg : args) arg = input.ConsumeRandomLengthString(16);
    Fuzz::Require(Strings::FormatPositional(pattern, args) == ReferenceFormat(pattern, args),
                  "narrow FormatPositional differs from the reference");
    std::vector<std::u16string> wideArgs;
    for (const std::string& arg : args) wideArgs.push_back(Widen(arg));
    Fuzz::Require(Strings::FormatPositional(Widen(pattern), wideArgs) == ReferenceFormat(Widen(pattern), wideArgs),
                  "wide FormatPositional differs from the reference");
    return 0;
}
