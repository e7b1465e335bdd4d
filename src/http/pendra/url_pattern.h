// The check a submitted URL must pass before anything is built or stored.
//
//   if (!Pendra::MatchesUrlPattern(url)) return PN_ERROR_BAD_URL;
//
// The rule is the ECMAScript regular expression `urlPattern`, matched against
// the whole URL one byte per character. It is decided by a hand-written scan
// rather than std::regex, whose matcher recurses once per character and runs
// out of stack on URLs of some tens of kilobytes.
#pragma once

#include <string_view>

namespace Pendra {

// The expression MatchesUrlPattern decides; kept as text so that tests can
// compare the scan with std::regex.
inline constexpr char urlPattern[] = "(https?://|)((.*):?(.*)@|)([^/:]+):?([0-9]*)(/?.*)";

// True exactly when std::regex_match(url, std::regex(urlPattern)) would be,
// for any bytes, with std::regex_constants::ECMAScript and no other flag.
// Linear in the length of `url`, constant stack, no allocation. Thread-safe.
bool MatchesUrlPattern(std::string_view url) noexcept;

}  // namespace Pendra
