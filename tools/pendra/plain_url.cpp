#include "plain_url.h"

#include <algorithm>
#include <cstdint>

namespace PendraTool {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number without leading zeros, at most `most`.
bool IsNumber(std::string_view text, uint32_t most) {
    if (text.empty() || text.size() > 5 || (text[0] == '0' && text.size() > 1)) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= most;
}

// libcurl reads a host whose every label begins with a digit as an IPv4
// address in any of its forms (127.1, 0x7f.0.0.1) and writes it in dotted
// decimal: only that form is left as it is.
bool IsPlainHost(std::string_view host) {
    bool named = false;
    size_t labels = 0;
    bool quad = true;
    for (std::string_view rest = host;;) {
        const size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty()) return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return IsLower(c) || IsDigit(c) || c == '-'; })) {
            return false;
        }
        if (!IsDigit(label[0])) named = true;
        quad = quad && IsNumber(label, 255);
        ++labels;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return named || (quad && labels == 4);
}

// Path or query characters that need no encoding, and "%XX".
bool IsPlainPart(std::string_view part, bool query) {
    for (size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (IsLower(c) || (c >= 'A' && c <= 'Z') || IsDigit(c)) continue;
        if (std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) continue;
        if (query && c == '?') continue;
        if (c == '%' && i + 2 < part.size() && IsHex(part[i + 1]) && IsHex(part[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// libcurl removes "." and ".." segments; any segment of dots only, or of
// dots and their encoding %2E, is left to it.
bool HasDotSegment(std::string_view path) {
    for (std::string_view rest = path;;) {
        const size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        bool dots = !segment.empty();
        while (dots && !segment.empty()) {
            if (segment[0] == '.') {
                segment.remove_prefix(1);
            } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                       (segment[2] == 'e' || segment[2] == 'E')) {
                segment.remove_prefix(3);
            } else {
                dots = false;
            }
        }
        if (dots) return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

bool IsPlainUrl(std::string_view url) {
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (url.substr(0, scheme.size()) != scheme) continue;
        std::string_view rest = url.substr(scheme.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return false;  // libcurl adds the '/'
        std::string_view authority = rest.substr(0, slash);
        const size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view port = authority.substr(colon + 1);
            if (!IsNumber(port, 65535) || port == "0") return false;
            authority = authority.substr(0, colon);
        }
        if (!IsPlainHost(authority)) return false;
        rest.remove_prefix(slash);
        const size_t question = rest.find('?');
        const std::string_view path = rest.substr(0, question);
        if (!IsPlainPart(path, false) || HasDotSegment(path)) return false;
        if (question == std::string_view::npos) return true;
        const std::string_view query = rest.substr(question + 1);
        return !query.empty() && IsPlainPart(query, true);  // libcurl drops an empty query's '?'
    }
    return false;
}

}  // namespace PendraTool
