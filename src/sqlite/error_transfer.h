// Error transport through SQLite: a VFS hands a whole Common::Error back by
// writing the Base64 text of its serialized chain into the buffer of its
// xGetLastError entry. The Base64 text of the single byte 1 means "no error".
//
// Nothing here throws for what the VFS wrote; text that is neither comes
// back as a 0x1B9000D error carrying that text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace Sqlite {

constexpr size_t kVfsErrorBufferSize = 2048;

// What the connection's VFS reports, read right after a failing call on the
// calling thread. The empty error for a null handle. `fallback` is asked when
// the handle cannot name the VFS it runs on.
Common::Error GetVfsLastError(sqlite3* handle, sqlite3_vfs* fallback = nullptr);

// Reads the text before the first zero byte, or all `size` bytes.
Common::Error ParseErrorFromRawBuffer(const char* buffer, size_t size);

Common::Error DeserializeError(const std::vector<uint8_t>& bytes);

// RFC 4648 standard alphabet; TAB, LF, CR and SPACE are skipped anywhere;
// padding is required and checked. An empty result means the text did not
// decode (or was blank).
std::vector<uint8_t> DecodeBase64(std::string_view text);

}  // namespace Sqlite
