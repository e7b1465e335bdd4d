// The most a request may carry beside its body (PN_MOST_HEADERS,
// PN_MOST_HEADER_BYTES, PN_MOST_URL_BYTES of the public header), checked
// wherever a request comes in: at submission, before anything is built, and
// when a stored row is read, so that neither a host nor another program
// writing the file makes the engine hold or send more.
//
//   if (auto breach = BoundsBreach(urlBytes, headerCount, headerBytes)) ...;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/pendra/request.h"

namespace Pendra {

// A request beyond the bounds: the reason of an unreadable row.
constexpr uint32_t kOversizedRequestError = 0x2B90013;

// The longest headers text of a stored row that can hold headers within
// the bounds: JSON escapes a byte in at most 6 ("\u0001"), and each member
// adds its quotes, colon and comma.
constexpr size_t kMostStoredHeadersText = 6 * size_t{1048576} + 6 * size_t{1000} + 2;

// Why a request of these sizes (UTF-8 bytes of the URL; header entries, and
// the bytes of their names and values together) is beyond the bounds;
// empty when it is within them.
std::optional<std::string> BoundsBreach(size_t urlBytes, size_t headerCount, size_t headerBytes);

// Throws kOversizedRequestError when the request is beyond the bounds.
void CheckBounds(const Request& request);

}  // namespace Pendra
