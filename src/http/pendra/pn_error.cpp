// The two exported functions for the serialized error of PNManagerAlloc:
// releasing it, and reading it back into a text a host can log. Like the
// other exports, nothing thrown inside ever crosses this boundary.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/error.h"
#include "common/serialized_error.h"
#include "pendra/pendra.h"
#include "strings/utf8.h"

#define PN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Narrow texts of a parsed record are bytes as they arrived: repaired to
// UTF-8 here, so that the description is UTF-8 whatever the record held.
std::string AsUtf8(const char* text) { return Strings::ToUtf8(Strings::ToUtf16(text)); }

// One line per record: the code, the message, and "(at file:line in function)"
// with whatever part of the site the record has.
std::string Describe(const Common::Error& chain) {
    std::string text;
    for (const Common::ErrorRecord* record = chain.GetRecord(); record != nullptr; record = record->reason) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(record->code));
        std::string line = code;
        std::u16string message;
        record->ops->GetMessage(record, message);
        if (!message.empty()) line.append(" ").append(Strings::ToUtf8(message));

        std::string site;
        if (record->file != nullptr) site.append("at ").append(AsUtf8(record->file));
        if (record->line != 0) site.append(site.empty() ? "at line " : ":").append(std::to_string(record->line));
        if (record->function != nullptr) site.append(site.empty() ? "in " : " in ").append(AsUtf8(record->function));
        if (!site.empty()) line.append(" (").append(site).append(")");

        // A line break inside a message must not pass for the next error.
        for (char& c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

PN_EXPORT int32_t PNErrorFree(void* error) {
    // Both kinds of memory this function takes are arrays of bytes.
    delete[] static_cast<uint8_t*>(error);
    return PN_OK;
}

PN_EXPORT int32_t PNErrorDescribe(const void* error, uint32_t size, char** text) {
    if (error == nullptr || text == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    const auto* bytes = static_cast<const uint8_t*>(error);
    try {
        std::string description;
        // The version byte alone is the empty error, which the reader does
        // not take for a chain.
        if (size != 1 || bytes[0] != Common::kSerializedErrorVersion) {
            uint32_t used = 0;
            const Common::Error chain = Common::ParseSerializedError(bytes, size, used);
            if (chain.IsEmpty() || used != size) return PN_ERROR_BAD_RECORD;
            description = Describe(chain);
        }
        auto* copy = new uint8_t[description.size() + 1];
        std::memcpy(copy, description.c_str(), description.size() + 1);
        *text = reinterpret_cast<char*>(copy);
        return PN_OK;
    } catch (...) {
        return PN_ERROR_DESCRIBE;
    }
}
