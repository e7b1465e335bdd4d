// Feeds arbitrary bytes to PNErrorDescribe, as a host would hand it a record
// damaged on its way. Beyond the sanitizers' checks: the call answers 0 or
// 12 (13 only when memory runs out) and leaves *text alone when it fails; a
// text it gives is UTF-8 with one line per record the reader takes, each
// starting with the code, and no other control character than the line ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/serialized_error.h"
#include "pendra/pendra.h"
#include "strings/utf8.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "PNErrorDescribe broken: %s\n", what);
    std::abort();
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX || data == nullptr) return 0;
    char unwritten = 0;
    char* text = &unwritten;
    const int32_t result = PNErrorDescribe(data, static_cast<uint32_t>(size), &text);
    if (result != PN_OK) {
        Require(result == PN_ERROR_BAD_RECORD || result == PN_ERROR_DESCRIBE, "result code");
        Require(text == &unwritten, "text written on failure");
        return 0;
    }
    Require(text != &unwritten && text != nullptr, "no text on success");
    const std::string description = text;
    Require(PNErrorFree(text) == PN_OK, "PNErrorFree");

    std::u16string wide;
    Require(Strings::Utf8ToUtf16(wide, description.data(), description.size()), "text is not UTF-8");
    size_t lines = 0;
    for (size_t at = 0; at < description.size(); ++lines) {
        const size_t end = description.find('\n', at);
        Require(end != std::string::npos, "last line without its end");
        const std::string line = description.substr(at, end - at);
        Require(line.size() >= 10 && line.compare(0, 2, "0x") == 0, "line without its code");
        for (size_t i = 2; i < 10; ++i) Require(IsHexDigit(line[i]), "code not in hex");
        for (const char c : line) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character");
        at = end + 1;
    }

    uint32_t used = 0;
    const Common::Error chain = Common::ParseSerializedError(data, static_cast<uint32_t>(size), used);
    size_t records = 0;
    for (const Common::ErrorRecord* r = chain.GetRecord(); r != nullptr; r = r->reason) ++records;
    Require(used == size || (size == 1 && data[0] == Common::kSerializedErrorVersion), "described a damaged record");
    Require(lines == records, "one line per record");
    return 0;
}
