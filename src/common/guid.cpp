#include "common/guid.h"

#include <cstdio>

#include "common/random.h"
#include "common/safe_assert.h"

namespace Common {

namespace {

// Scanning reads each group's digits up to the width of its printed form
// (GuidToString).
constexpr char kScanFormat[] = "%8X-%4hX-%4hX-%2X%2X-%2X%2X%2X%2X%2X%2X";
constexpr int kGroupFields = 11;
constexpr char kUpperDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text that kScanFormat reads group by group at full width: 36
// characters, digits and the four dashes. Whatever follows is ignored, as
// the scan ignores it. Anything else is left to the scan, which also takes
// shorter groups, blanks before a group and a sign.
bool ParseDashed(Guid& out, const char* text) {
    uint8_t bytes[16];
    size_t count = 0;
    for (size_t at = 0; at < 36;) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (text[at] != '-') return false;
            ++at;
            continue;
        }
        const int high = HexValue(text[at]);
        if (high < 0) return false;
        const int low = HexValue(text[at + 1]);
        if (low < 0) return false;
        bytes[count++] = static_cast<uint8_t>(high << 4 | low);
        at += 2;
    }
    out.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    out.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    out.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) out.data4[i] = bytes[8 + i];
    return true;
}

}  // namespace

bool NewGuid(Guid& out, int kind) {
    if (kind != 0) {
        // Reported from a fixed line: the report is part of this unit's identity.
        SafeAssert("false", __FILE__, 56);
        return false;
    }
    GetRandomBytes(&out, sizeof(out));
    out.data4[0] = static_cast<uint8_t>((out.data4[0] & 0x3F) | 0x80);
    out.data3 = static_cast<uint16_t>((out.data3 & 0x0FFF) | 0x4000);
    return true;
}

std::string GuidToString(const Guid& guid) {
    // Each group zero-padded to its full width, upper case, as a printf of
    // "%08X-%04hX-%04hX-%02X%02X-%02X..." would print it; written by hand
    // since every stored request's id is written and read back this way.
    std::string text(36, '-');
    char* at = text.data();
    auto put = [&at](uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *at++ = kUpperDigits[(value >> shift) & 0xF];
    };
    put(guid.data1, 8);
    ++at;
    put(guid.data2, 4);
    ++at;
    put(guid.data3, 4);
    ++at;
    put(guid.data4[0], 2);
    put(guid.data4[1], 2);
    ++at;
    for (int i = 2; i < 8; ++i) put(guid.data4[i], 2);
    return text;
}

bool ParseGuid(Guid& out, const char* text) {
    if (text == nullptr) {
        SafeAssert("t", __FILE__, 88);
        return false;
    }
    if (ParseDashed(out, text)) return true;
    unsigned int data1 = 0;
    unsigned short data2 = 0;
    unsigned short data3 = 0;
    unsigned int data4[8] = {};
    const int fields = std::sscanf(text, kScanFormat, &data1, &data2, &data3, &data4[0], &data4[1], &data4[2],
                                   &data4[3], &data4[4], &data4[5], &data4[6], &data4[7]);
    if (fields != kGroupFields) return false;
    out.data1 = data1;
    out.data2 = data2;
    out.data3 = data3;
    for (int i = 0; i < 8; ++i) out.data4[i] = static_cast<uint8_t>(data4[i]);
    return true;
}

}  // namespace Common
