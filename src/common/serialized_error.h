// The serialized error format: how error chains leave and enter the process.
//
// All integers little-endian, nothing aligned, no record count: a version
// byte 0x01, then per record, head first, the code (u32), the siteId (u64),
// the UTF-8 message and a 0 byte, and named fields ended by an empty name.
// A field is its name and a 0 byte, a tag, and the value: "A" narrow text
// and 0, "W" UTF-8 of a wide text and 0, "N" 8 bytes. The site travels as
// the fields "$file" (A), "$func" (A) and "$line" (N).
//
//   uint32_t size = 0;
//   uint8_t* bytes = Common::HandOffSerializedError(error, size);
//   Common::Error back = Common::ParseSerializedError(bytes, size);
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "common/error.h"

namespace Common {

constexpr uint8_t kSerializedErrorVersion = 0x01;

// The kind of the records ParseSerializedError builds: one block holding the
// header, an offset table, the UTF-16 message, the field-name list, the
// tagged values and the site's texts.
extern const ErrorOps ParsedOps;

// Writes the chain from `first` (null: the empty error). False as soon as
// the buffer refuses a write; the buffer keeps what was written.
bool SerializeError(Buffer& buffer, const ErrorRecord* first);

// Reads the format back. Never throws and never reads outside
// [bytes, bytes + size): the result holds the records read completely before
// the first problem, or nothing.
Error ParseSerializedError(const uint8_t* bytes, uint32_t size);
// The same; `used` receives how many bytes, version byte included, the
// returned records span (0 when there are none), so that used == size tells
// a chain read to its end from one damaged or cut short.
Error ParseSerializedError(const uint8_t* bytes, uint32_t size, uint32_t& used);

// Serializes `error` into a new array (array new) that the caller owns, and
// stores its length in `size`. The empty error gives the single byte 0x01.
// Throws std::bad_alloc.
uint8_t* HandOffSerializedError(const Error& error, uint32_t& size);

}  // namespace Common
