// What the pendra tool accepts as HTTP syntax, and how it carries HTTP
// methods in the library's request types.
//
// The library stores a request type and hands the send callback a method
// code. The tool maps the four common methods onto the four codes and carries
// every other method in a header of its own, which the sender strips:
//
//   POST   -> type 1 (code 3)        PUT -> type 2 (code 4)
//   DELETE -> type 3 (code 15)       GET -> type 0 (code 2)
//   any other method M -> type 0 (code 2) with "Pendra-Method: M"
//
// The library judges an attempt by the statuses the request allows, which
// the send callback does not see; the tool keeps a copy of a list it was
// given in a second header of its own, "Pendra-Accept: 200,202", also
// stripped before sending, so that it knows which attempts delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PendraTool {

// The header that carries a method the library has no code for.
inline constexpr char methodHeader[] = "Pendra-Method";
// The header that carries the statuses a request was given.
inline constexpr char acceptHeader[] = "Pendra-Accept";
// What the library allows when a request names no statuses.
inline constexpr int32_t defaultAccept[] = {200, 201, 204};

struct MethodForm {
    int32_t type = 0;
    bool needsMethodHeader = false;  // the method travels in methodHeader
};

// How `method` (a token, compared case-sensitively as HTTP does) is stored.
MethodForm FormOfMethod(std::string_view method);

// The method an attempt sends for a method code and the value of the tool's
// method header (empty when absent); empty when they do not make a method,
// with the reason in *why.
std::string MethodOfCode(int32_t code, std::string_view methodHeaderValue, std::string* why);

// A comma-separated list of statuses from 100 to 999, as the tool writes it
// in acceptHeader; false when `text` is not one.
bool ParseStatusList(std::string_view text, std::vector<int32_t>& statuses);
std::string FormatStatusList(const std::vector<int32_t>& statuses);

// An HTTP token: one or more of the characters RFC 9110 allows in names.
bool IsToken(std::string_view text);

// A header value that cannot split or end a header line: no CR, LF or NUL.
bool IsFieldValue(std::string_view text);

// Well-formed UTF-8 (the library keeps header text as UTF-8 only).
bool IsUtf8(std::string_view text);

// ASCII case-insensitive equality, as header names compare.
bool SameName(std::string_view a, std::string_view b);

}  // namespace PendraTool
