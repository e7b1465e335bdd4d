#include "http/pendra/url_pattern.h"

namespace Pendra {

// Write D for "any byte but '\r' and '\n'" (the ECMAScript dot, as libstdc++
// applies it to char: NUL and bytes from 0x80 are matched) and H for
// "any byte but '/' and ':'" ([^/:], which does match '\r' and '\n').
//
// Term by term the expression is:
//   (https?://|)        one of "", "http://", "https://"
//   ((.*):?(.*)@|)      "" or D*@, since ':' is in D so D*:?D* is D*
//   ([^/:]+)            H+
//   :?([0-9]*)(/?.*)    D*, since ':', '/' and the digits are all in D
// and "http://" D*@ lies inside D*@, so the language is
//   ("" | "http://" | "https://" | D*@) H+ D*.
// Backtracking over these alternatives finds a full match whenever one exists,
// so std::regex_match answers exactly membership of this language.
//
// The scan runs from the end and keeps, for the suffix starting at `cut`,
// whether it lies in D* (no line break) and whether it lies in H+ D*; the
// second follows from the first byte and the two answers for the suffix after
// it. The URL matches when some cut with a suffix in H+ D* has a prefix that
// is "", one of the two schemes, or D*@: an '@' before the first line break.
//
// Without line breaks this says: a URL whose first byte is neither '/' nor
// ':' matches; any other matches only when an '@' in it is followed by a byte
// other than '/' and ':'; the empty URL never does. With line breaks, every
// byte from the cut to the last line break must be in H, which is what makes
// "http://a\nb" match while "ftp://a\nb" does not.
bool MatchesUrlPattern(std::string_view url) noexcept {
    constexpr std::string_view http = "http://";
    constexpr std::string_view https = "https://";
    const auto isLineBreak = [](char c) { return c == '\r' || c == '\n'; };
    const auto isHostByte = [](char c) { return c != '/' && c != ':'; };
    const std::string_view::size_type firstLineBreak = url.find_first_of("\r\n");  // npos when none

    bool suffixHasNoLineBreak = true;   // the suffix from `cut` is in D*
    bool suffixStartsWithHost = false;  // the suffix from `cut` is in H+ D*
    for (std::string_view::size_type cut = url.size(); cut-- > 0;) {
        const char c = url[cut];
        suffixStartsWithHost = isHostByte(c) && (suffixHasNoLineBreak || suffixStartsWithHost);
        suffixHasNoLineBreak = suffixHasNoLineBreak && !isLineBreak(c);
        if (!suffixStartsWithHost) continue;
        const std::string_view prefix = url.substr(0, cut);
        if (prefix.empty() || prefix == http || prefix == https) return true;
        if (prefix.back() == '@' && cut <= firstLineBreak) return true;
    }
    return false;
}

}  // namespace Pendra
