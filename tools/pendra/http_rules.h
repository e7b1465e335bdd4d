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
//
// What curl's options leave for the moment of sending (-L, -k, --cacert,
// --compressed, -m, -u, the headers `-H 'Name:'` takes away) travels in a
// third, "Pendra-Transfer: location max-time=5000 omit=Accept", stripped too.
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

// The header that carries a Transfer.
inline constexpr char transferHeader[] = "Pendra-Transfer";

// How a request is sent beyond its method, URL, headers and body.
struct Transfer {
    bool location = false;          // follows redirects as curl -L does
    bool insecure = false;          // -k: no check of the server's certificate
    std::string caCert;             // --cacert: an absolute path; empty: the system's
    bool compressed = false;        // --compressed: asks for and decodes a compressed answer
    long maxTimeMs = 0;             // -m: the bound on the exchange; 0: the run's
    long connectTimeoutMs = 0;      // --connect-timeout; 0: the run's
    std::string user;               // -u USER:PASSWORD, sent as Basic authentication
    std::vector<std::string> omit;  // headers that libcurl would add and must not
    bool noBody = false;            // a POST, PUT or PATCH goes out bodiless, as curl -X PUT sends it

    bool operator==(const Transfer&) const = default;
};

// The value of transferHeader: space-separated items, each a name or
// name=VALUE with VALUE percent-encoded; empty when every member has its
// default. Parse is false, with the reason in *why, on an item it does not
// know or a value that does not fit.
std::string FormatTransfer(const Transfer& transfer);
bool ParseTransfer(std::string_view text, Transfer& transfer, std::string* why);

// The URL as a log may show it: user information as "***", and unless
// showQuery each query value (and the fragment) as "***".
std::string UrlForLog(const char* url, bool showQuery);

// Text that holds no control character (C0, DEL or C1), so that it cannot
// forge or break a line of output. `text` is UTF-8.
bool IsPrintable(std::string_view text);
// The text with each control character IsPrintable refuses shown as an
// escape (\x1B, \u0085): every text from the file or the socket that the
// tool prints goes through it, so that none can colour, move or forge a
// line of its output.
std::string Printable(std::string_view text);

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
