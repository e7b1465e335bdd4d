// The codes of a serialized error chain, as PNManagerAlloc hands it out.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"

namespace TestSupport {

// Head first.
inline std::vector<uint32_t> ChainCodes(const void* bytes, uint32_t size) {
    std::vector<uint32_t> codes;
    Common::Error e = Common::ParseSerializedError(static_cast<const uint8_t*>(bytes), size);
    for (; !e.IsEmpty(); e = e.GetReason()) codes.push_back(e.GetCode());
    return codes;
}

}  // namespace TestSupport
