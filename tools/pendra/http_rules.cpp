/*
 * Turns a request's sending rules into header text and back, and checks the text that goes into
 * headers and logs. FormatTransfer writes transfer options as one line of items, their values
 * escaped, and ParseTransfer splits that line and unescapes them again; ParseStatusList and
 * FormatStatusList do the same for lists of statuses. When a request is sent, the sender's Prepare
 * runs each header through IsToken and IsFieldValue, picks out the special ones with SameName, and
 * gets the method from MethodOfCode. The functions share no state, and failure is a false or empty
 * result, with a reason where the caller passes `why`.
 */
#include "http_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace PendraTool {

namespace {

// The items' values are percent-encoded as libcurl encodes (only letters,
// digits and "-._~" left as they are), without libcurl: the program that
// stores a request does not load it. A '%' not followed by two hexadecimal
// digits reads as itself, as libcurl reads it.
bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A space becomes "%20" and '=' becomes "%3D", so an escaped value cannot break the splitting in
// ParseTransfer.
std::string Escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        // Unsigned, because a negative char would give a negative index into kHex; byte 0xE9 picks
        // entries 14 and 9, for "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte)) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

std::string Unescape(std::string_view text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" at the very end still decodes to 'A', while
        // "%4" stays as it is.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            plain += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

bool ParseMillis(const std::string& text, long& millis) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Zero is refused because a Transfer time of zero means "not set", and the sender then uses
    // its own limits.
    if (text.empty() || *end != '\0' || value <= 0) return false;
    millis = value;
    return true;
}

}  // namespace

// Only options that differ from a default Transfer are written, so a default one gives an empty
// string. With location and a max-time of 5000 the text is "location max-time=5000".
std::string FormatTransfer(const Transfer& transfer) {
    std::string text;
    const auto item = [&text](std::string_view name, std::string_view value = {}) {
        if (!text.empty()) text += ' ';
        text += name;
        if (value.empty()) return;
        text += '=';
        text += Escape(value);
    };
    if (transfer.location) item("location");
    if (transfer.insecure) item("insecure");
    if (transfer.compressed) item("compressed");
    if (transfer.noBody) item("no-body");
    if (transfer.maxTimeMs > 0) item("max-time", std::to_string(transfer.maxTimeMs));
    if (transfer.connectTimeoutMs > 0) item("connect-timeout", std::to_string(transfer.connectTimeoutMs));
    if (!transfer.caCert.empty()) item("cacert", transfer.caCert);
    if (!transfer.user.empty()) item("user", transfer.user);
    for (const std::string& name : transfer.omit) item("omit", name);
    return text;
}

// `transfer` is reset first, so nothing of its earlier content remains, but after a failure it may
// hold the items read so far. A repeated item replaces the earlier value, except "omit", which
// collects names. An unknown name fails the whole text instead of being skipped, so no request
// goes out with an option silently ignored. `why` must not be null.
bool ParseTransfer(std::string_view text, Transfer& transfer, std::string* why) {
    transfer = Transfer();
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const std::string_view item = text.substr(0, space);
        text.remove_prefix(space == text.npos ? text.size() : space + 1);
        if (item.empty()) continue;
        const size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string value = equals == item.npos ? std::string() : Unescape(item.substr(equals + 1));
        // The four flags must come without '=', and every other item must have one: "location=1"
        // and a bare "user" both fail, while "user=" passes with an empty value.
        bool fits = (equals == item.npos) ==
                    (name == "location" || name == "insecure" || name == "compressed" || name == "no-body");
        if (name == "location") {
            transfer.location = true;
        } else if (name == "insecure") {
            transfer.insecure = true;
        } else if (name == "compressed") {
            transfer.compressed = true;
        } else if (name == "no-body") {
            transfer.noBody = true;
        } else if (name == "max-time") {
            fits = fits && ParseMillis(value, transfer.maxTimeMs);
        } else if (name == "connect-timeout") {
            fits = fits && ParseMillis(value, transfer.connectTimeoutMs);
        } else if (name == "cacert") {
            transfer.caCert = value;
            // An escaped "%00" decodes to NUL, which would cut the path short where the sender
            // passes it on as a C string.
            fits = fits && !value.empty() && value.find('\0') == value.npos;
        } else if (name == "user") {
            transfer.user = value;
            fits = fits && value.find('\0') == value.npos;
        } else if (name == "omit") {
            transfer.omit.push_back(value);
            // The sender turns each name into a "Name:" line, so an empty name, or one with a
            // colon, CR or LF, must not get through.
            fits = fits && IsToken(value);
        } else {
            *why =
                std::string("header ") + transferHeader + " holds '" + std::string(name) + "', unknown to this pendra";
            return false;
        }
        if (!fits) {
            *why = std::string("header ") + transferHeader + " holds a bad '" + std::string(name) + "' item";
            return false;
        }
    }
    return true;
}

bool IsPrintable(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080 to U+009F, which some terminals obey as controls.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
    }
    return true;
}

std::string Printable(std::string_view text) {
    if (IsPrintable(text)) return std::string(text);
    std::string shown;
    char escape[8];
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[++i]));
            shown += escape;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

// Names match by exact case, so "post" takes the last line. That line returns the same number as
// GET, and only the flag tells them apart. The numbers differ from those MethodOfCode reads: POST
// is 1 here and 3 there.
MethodForm FormOfMethod(std::string_view method) {
    if (method == "POST") return {1, false};
    if (method == "PUT") return {2, false};
    if (method == "DELETE") return {3, false};
    if (method == "GET") return {0, false};
    return {0, true};
}

// An empty result means failure, with the reason in `why`; on success `why` is left alone, which
// matters because the sender passes the attempt's failure text and takes an empty one as success.
std::string MethodOfCode(int32_t code, std::string_view methodHeaderValue, std::string* why) {
    const char* fixed = nullptr;
    switch (code) {
        case 3: fixed = "POST"; break;
        case 4: fixed = "PUT"; break;
        case 15: fixed = "DELETE"; break;
        // Code 2 has no fixed name: the method header names the method, and without one it is GET.
        case 2: break;
        default: *why = "method code " + std::to_string(code) + " is unknown"; return "";
    }
    if (methodHeaderValue.empty()) return fixed != nullptr ? fixed : "GET";
    if (fixed != nullptr) {
        *why = std::string("header ") + methodHeader + " on a " + fixed + " request";
        return "";
    }
    if (!IsToken(methodHeaderValue)) {
        *why = std::string("header ") + methodHeader + " does not hold an HTTP token";
        return "";
    }
    return std::string(methodHeaderValue);
}

// Takes three-digit statuses from 100 to 999 with single commas and no spaces: "200,204" gives 200
// and 204, while an empty text or a trailing comma fails. The old content of `statuses` is dropped
// even on failure.
bool ParseStatusList(std::string_view text, std::vector<int32_t>& statuses) {
    statuses.clear();
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.size() != 3) return false;
        int32_t status = 0;
        for (const char digit : item) {
            if (digit < '0' || digit > '9') return false;
            status = status * 10 + (digit - '0');
        }
        if (status < 100) return false;
        statuses.push_back(status);
        if (comma == text.npos) return true;
        text.remove_prefix(comma + 1);
    }
}

std::string FormatStatusList(const std::vector<int32_t>& statuses) {
    std::string text;
    for (const int32_t status : statuses) {
        if (!text.empty()) text += ',';
        text += std::to_string(status);
    }
    return text;
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

// The length 3 is given because a view made from the bare literal would end before its NUL.
bool IsFieldValue(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

bool IsUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (c < 0x80) continue;
        int more = 0;
        uint32_t point = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, point = c & 0x07;
        } else {
            return false;
        }
        // Checked before the loop, so a sequence cut off at the end is never read past it.
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            point = (point << 6) | (*p & 0x3F);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Refuses longer encodings than needed, surrogates and anything past U+10FFFF. E2 82 AC
        // gives 0x20AC and passes; E0 80 80 gives 0, below 0x800, and ED A0 80 gives the surrogate
        // 0xD800, so both fail.
        if (point < least[more] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    }
    return true;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace PendraTool
