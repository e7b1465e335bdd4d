// Conversions between UTF-8 and UTF-16, and positional placeholder filling.
//
// The conversions never fail: ill-formed input is repaired in fixed ways.
// A maximum length of kUpToNul reads up to the terminating zero; a zero unit
// ends the walk in every case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Strings {

constexpr size_t kUpToNul = static_cast<size_t>(-1);

// Always true. Unpaired surrogates come out as three-byte sequences.
bool Utf16ToUtf8(std::string& out, const char16_t* text, size_t maxUnits = kUpToNul);

// True when every sequence was well formed and in its shortest form. A bad
// lead byte gives U+FFFD and only the lead is consumed.
bool Utf8ToUtf16(std::u16string& out, const char* text, size_t maxBytes = kUpToNul);

// Utf16ToUtf8 over the whole string; throws 0xE60003 when it reports false.
std::string ConvertToUtf8(const std::u16string& text);

// The conversions above with their results ignored, for the common case.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);

// One UTF-16 unit per byte, of the byte's value.
std::u16string WidenBytes(std::string_view bytes);

// Replaces "{n}" with arguments[n]. An index that is out of range stops the
// work; inserted text is never searched again.
std::string FormatPositional(std::string_view pattern, const std::vector<std::string>& arguments);
std::u16string FormatPositional(std::u16string_view pattern, const std::vector<std::u16string>& arguments);

}  // namespace Strings
