/*
 * Measures a request's URL and headers against the public limits and throws when one is exceeded.
 * CheckBounds works out the sizes; BoundsBreach compares them and words the message, so it also
 * serves a caller that has only sizes.
 */
#include "http/pendra/request_bounds.h"

#include "common/error.h"
#include "pendra/pendra.h"

namespace Pendra {

// The header spells these limits as plain numbers, so the build stops here if the public constants
// change without it.
static_assert(kMostStoredHeadersText == 6 * size_t{PN_MOST_HEADER_BYTES} + 6 * size_t{PN_MOST_HEADERS} + 2);

namespace {

// The UTF-8 length of a UTF-16 text as Strings::ToUtf8 writes it, a pair of
// surrogates four bytes; a lone surrogate, which becomes U+FFFD, counts one
// byte short.
size_t Utf8Bytes(const std::u16string& text) {
    size_t bytes = 0;
    // U+00E9 adds 2 and U+20AC adds 3.
    for (const char16_t unit : text)
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit >= 0xD800 && unit < 0xE000 ? 2 : 3;
    return bytes;
}

}  // namespace

std::optional<std::string> BoundsBreach(size_t urlBytes, size_t headerCount, size_t headerBytes) {
    // A size equal to its limit passes, and only the first breach is reported: URL, header count,
    // then header bytes.
    if (urlBytes > PN_MOST_URL_BYTES) {
        return "The URL of " + std::to_string(urlBytes) + " bytes is longer than the " +
               std::to_string(PN_MOST_URL_BYTES) + " a request may have";
    }
    if (headerCount > PN_MOST_HEADERS) {
        return "The request has " + std::to_string(headerCount) + " headers, more than the " +
               std::to_string(PN_MOST_HEADERS) + " a request may have";
    }
    if (headerBytes > PN_MOST_HEADER_BYTES) {
        return "The headers of the request hold " + std::to_string(headerBytes) + " bytes, more than the " +
               std::to_string(PN_MOST_HEADER_BYTES) + " a request may have";
    }
    return std::nullopt;
}

void CheckBounds(const Request& request) {
    size_t headerBytes = 0;
    // Raw bytes, before any JSON escaping: "Accept" with the value "text" counts 6 + 4 = 10.
    for (const auto& [name, value] : request.headers) headerBytes += name.size() + value.size();
    if (const auto breach = BoundsBreach(Utf8Bytes(request.url), request.headers.size(), headerBytes)) {
        Common::ThrowError(kOversizedRequestError, breach->c_str(), PN_SITE);
    }
}

}  // namespace Pendra
