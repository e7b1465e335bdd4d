// Reading GUID text that comes from outside (stored request ids): a syntax
// test, then the scan of ParseGuid. Bad text throws 0xE60005.
//
//   Common::Guid id = Strings::ToGuid(u"03020100-0504-0706-0809-0A0B0C0D0E0F");
#pragma once

#include <string>
#include <string_view>

#include "common/guid.h"

namespace Strings {

constexpr uint32_t kGuidConversionError = 0xE60005;

// True for 36 characters of hexadecimal groups 8-4-4-4-12 separated by "-"
// or a blank, optionally enclosed in "{" and "}", and nothing else. Only the
// dashed form without braces also scans, so ToGuid accepts only that one.
bool IsGuidText(std::string_view text) noexcept;
bool IsGuidText(std::u16string_view text) noexcept;

// Throws Common::Error 0xE60005, from line 37 when IsGuidText fails and from
// line 43 when the scan fails; its message names the input.
Common::Guid ToGuid(const std::string& text);
// Converts to UTF-8 first (ConvertToUtf8).
Common::Guid ToGuid(const std::u16string& text);

}  // namespace Strings
