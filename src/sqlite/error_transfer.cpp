/*
 * Turns the text a VFS left in its error buffer back into a Common::Error. The text is cut at its
 * first zero byte, decoded from Base64, and the bytes are then read as a serialized error chain. A
 * step that cannot make sense of its input ends in a kVfsReportError carrying what it had, so the
 * caller still sees the VFS's words. Nothing is kept between calls.
 */
#include "sqlite/error_transfer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/serialized_error.h"
#include "sqlite/sqlite_error.h"

namespace Sqlite {
namespace {

bool IsBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The 6-bit value of a Base64 alphabet character, or -1.
int AlphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Common::Error GetVfsLastError(sqlite3* handle, sqlite3_vfs* fallback) {
    if (handle == nullptr) return Common::EmptyError();
    sqlite3_vfs* vfs = nullptr;
    // The second test covers a file control that succeeds but leaves the pointer unset.
    if (sqlite3_file_control(handle, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) {
        vfs = fallback;
    }
    // A VFS that cannot be reached, or has no entry, reports the same as
    // one that writes nothing.
    std::array<char, kVfsErrorBufferSize> buffer{};
    if (vfs != nullptr && vfs->xGetLastError != nullptr) {
        vfs->xGetLastError(vfs, static_cast<int>(buffer.size()), buffer.data());
    }
    // An untouched buffer is all zeros and parses as blank text, which gives a kVfsReportError
    // without text, not the empty error.
    return ParseErrorFromRawBuffer(buffer.data(), buffer.size());
}

Common::Error ParseErrorFromRawBuffer(const char* buffer, size_t size) {
    // The search stops at `size`, so the buffer need not be terminated; a null buffer reads as
    // blank text.
    const char* zero = buffer != nullptr ? static_cast<const char*>(std::memchr(buffer, 0, size)) : nullptr;
    const std::string text = buffer != nullptr ? std::string(buffer, zero != nullptr ? zero - buffer : size) : "";
    const std::vector<uint8_t> bytes = DecodeBase64(text);
    if (bytes.empty()) return Common::Error(kVfsReportError, text.c_str(), PN_SITE);
    if (bytes.size() == 1 && bytes[0] == 1) return Common::EmptyError();
    return DeserializeError(bytes);
}

Common::Error DeserializeError(const std::vector<uint8_t>& bytes) {
    // Clamped because a plain cast would wrap: 2^32 + 5 bytes would be passed on as 5.
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
    Common::Error parsed = Common::ParseSerializedError(bytes.data(), size);
    // Code 0 is taken to mean that the bytes hold no serialized error; they then become the
    // message themselves, up to the first zero byte or the end.
    if (parsed.GetCode() != 0) return parsed;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const std::string message(text, std::find(bytes.begin(), bytes.end(), 0) - bytes.begin());
    return Common::Error(kVfsReportError, message.c_str(), PN_SITE);
}

std::vector<uint8_t> DecodeBase64(std::string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;      // the bits of the current group, 6 per character
    int characters = 0;      // alphabet characters in the current group
    bool secondPad = false;  // "xx=" seen: the next non-blank must be "="
    bool padded = false;     // padding complete: only blanks may follow
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsBlank(c)) continue;
        if (padded) return {};
        if (secondPad) {
            if (c != '=') return {};
            // Two characters carry 12 bits, one byte and four spare bits. "AQ==" has the values 0
            // and 16, so group is 16 and 16 >> 4 gives the byte 1.
            bytes.push_back(static_cast<uint8_t>(group >> 4));
            secondPad = false;
            padded = true;
            continue;
        }
        if (c == '=') {
            if (characters == 2) {
                secondPad = true;
            } else if (characters == 3) {
                // Three characters carry 18 bits, two bytes and two spare bits. "AQI=" makes group
                // 16 * 64 + 8 = 1032: shifted by 10 it gives 1, shifted by 2 it gives 258, cut to
                // the byte 2.
                bytes.push_back(static_cast<uint8_t>(group >> 10));
                bytes.push_back(static_cast<uint8_t>(group >> 2));
                padded = true;
            } else {
                // Padding after no character or a single one: six bits cannot fill a byte.
                return {};
            }
            continue;
        }
        const int value = AlphabetValue(c);
        if (value < 0) return {};
        // Cannot overflow: group is cleared after four characters, so it holds 24 bits at most.
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++characters == 4) {
            bytes.push_back(static_cast<uint8_t>(group >> 16));
            bytes.push_back(static_cast<uint8_t>(group >> 8));
            bytes.push_back(static_cast<uint8_t>(group));
            group = 0;
            characters = 0;
        }
    }
    // The text ended inside a group. Padding leaves `characters` at 2 or 3, so the count matters
    // only when no padding was completed.
    if (secondPad || (!padded && characters != 0)) return {};
    return bytes;
}

}  // namespace Sqlite
