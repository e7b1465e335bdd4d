// Feeds arbitrary text to DecodeBase64 and compares it with a decoder written
// the plain way (drop the blanks, then read whole groups of four), and reads
// the same bytes as a VFS error buffer would hold them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "sqlite/error_transfer.h"

namespace {

int Value(char c) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = alphabet.find(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Strict RFC 4648 with padding; the unused bits of the last character are
// not checked. Nothing (not an empty vector) for text that does not decode.
std::optional<std::vector<uint8_t>> Reference(const std::string& text) {
    std::string packed;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed += c;
    }
    if (packed.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t group = 0; group < packed.size(); group += 4) {
        const bool last = group + 4 == packed.size();
        size_t pads = 0;
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = packed[group + i];
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || i < 2) return std::nullopt;
                ++pads;
                bits <<= 6;
                continue;
            }
            if (pads != 0) return std::nullopt;
            const int v = Value(c);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        bytes.push_back(static_cast<uint8_t>(bits >> 16));
        if (pads < 2) bytes.push_back(static_cast<uint8_t>(bits >> 8));
        if (pads < 1) bytes.push_back(static_cast<uint8_t>(bits));
    }
    return bytes;
}

std::string Encode(const std::vector<uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t bits = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) bits |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) bits |= bytes[i + 2];
        text += alphabet[(bits >> 18) & 63];
        text += alphabet[(bits >> 12) & 63];
        text += n > 1 ? alphabet[(bits >> 6) & 63] : '=';
        text += n > 2 ? alphabet[bits & 63] : '=';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = Fuzz::Text(data, size);
    const std::vector<uint8_t> decoded = Sqlite::DecodeBase64(text);
    const std::optional<std::vector<uint8_t>> expected = Reference(text);
    // The library reports "did not decode" and "blank" alike, as empty.
    Fuzz::Require(decoded == expected.value_or(std::vector<uint8_t>()), "decoder and reference disagree");

    // The input as bytes: encoded and decoded again it comes back whole.
    const std::vector<uint8_t> bytes(data, data + size);
    Fuzz::Require(Sqlite::DecodeBase64(Encode(bytes)) == bytes, "encoded bytes do not decode back");

    // As the VFS error buffer: the text before the first zero is read; the
    // Base64 of the byte 1 is "no error", anything else an error with a code.
    const Common::Error error = Sqlite::ParseErrorFromRawBuffer(reinterpret_cast<const char*>(data), size);
    const std::string beforeZero = text.substr(0, text.find('\0'));
    const bool none = Sqlite::DecodeBase64(beforeZero) == std::vector<uint8_t>{1};
    Fuzz::Require(error.IsEmpty() == none, "\"no error\" misread");
    Fuzz::Require(none || error.GetCode() != 0, "an error without a code");
    return 0;
}
