#include "common/guid.h"

#include <cstdio>

#include "common/random.h"
#include "common/safe_assert.h"

namespace Common {

namespace {

// Scanning reads each group's digits up to the width of its printed form.
constexpr char kPrintFormat[] = "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X";
constexpr char kScanFormat[] = "%8X-%4hX-%4hX-%2X%2X-%2X%2X%2X%2X%2X%2X";
constexpr int kGroupFields = 11;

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
    char text[37];
    std::snprintf(text, sizeof(text), kPrintFormat, guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                  guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

bool ParseGuid(Guid& out, const char* text) {
    if (text == nullptr) {
        SafeAssert("t", __FILE__, 88);
        return false;
    }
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
