// The GUID whose bytes in memory are 00 01 02 ... 0F, and its text.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/guid.h"

namespace TestSupport {

constexpr char kCountingGuidText[] = "03020100-0504-0706-0809-0A0B0C0D0E0F";

inline Common::Guid CountingBytesGuid() {
    Common::Guid guid;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    std::memcpy(&guid, bytes, sizeof(guid));
    return guid;
}

}  // namespace TestSupport
