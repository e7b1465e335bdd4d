// GUIDs: 16 bytes, written as 36 upper-case hexadecimal characters in groups
// 8-4-4-4-12. The integer groups are printed as numbers, so on this
// little-endian target their digits do not follow the byte order in memory:
// bytes 00 01 .. 0F print as 03020100-0504-0706-0809-0A0B0C0D0E0F.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// Kind 0, the only kind: a random version 4 GUID (RFC 4122 variant). Another
// kind is reported and gives false without touching `out`.
bool NewGuid(Guid& out, int kind = 0);
std::string GuidToString(const Guid& guid);
// Reads the dashed form, digits in either case. False, with `out` untouched,
// for anything else; a null text is also reported.
bool ParseGuid(Guid& out, const char* text);

}  // namespace Common
