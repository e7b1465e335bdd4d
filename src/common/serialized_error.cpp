// Interim: only the format's version byte.
#include "common/serialized_error.h"

namespace Common {

uint8_t* HandOffSerializedError(const Error&, uint32_t& size) {
    auto* bytes = new uint8_t[1]{0x01};
    size = 1;
    return bytes;
}

}  // namespace Common
