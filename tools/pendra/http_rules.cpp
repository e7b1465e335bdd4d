#include "http_rules.h"

#include <cstring>

namespace PendraTool {

MethodForm FormOfMethod(std::string_view method) {
    if (method == "POST") return {1, false};
    if (method == "PUT") return {2, false};
    if (method == "DELETE") return {3, false};
    if (method == "GET") return {0, false};
    return {0, true};
}

std::string MethodOfCode(int32_t code, std::string_view methodHeaderValue, std::string* why) {
    const char* fixed = nullptr;
    switch (code) {
        case 3: fixed = "POST"; break;
        case 4: fixed = "PUT"; break;
        case 15: fixed = "DELETE"; break;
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
        if (end - p < more) return false;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            point = (point << 6) | (*p & 0x3F);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[more] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    }
    return true;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace PendraTool
