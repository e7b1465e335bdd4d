// The serialized error format: how error chains leave and enter the process.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Common {

// Reads the format back. Never throws for bad input: the result holds the
// records read completely before the first problem, or nothing.
Error ParseSerializedError(const uint8_t* bytes, uint32_t size);

// Serializes `error` into a new array (array new) that the caller owns, and
// stores its length in `size`. The empty error gives the single byte 0x01.
uint8_t* HandOffSerializedError(const Error& error, uint32_t& size);

}  // namespace Common
