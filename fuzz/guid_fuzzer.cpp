// Reads arbitrary text as a GUID, narrow and wide, and checks the answer
// against the documented form; GUIDs written as text read back unchanged.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/guid.h"
#include "fuzz_check.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"

namespace {

// 8-4-4-4-12 hexadecimal digits joined by `separator`.
bool IsGroupedHex(const std::string& text, char separator) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != separator : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = Fuzz::Text(data, size);

    // The syntax test: either separator, braces optional, nothing else.
    const std::string inner = text.size() == 38 && text.front() == '{' && text.back() == '}'
                                  ? text.substr(1, 36) : text;
    bool mixed = false;  // any of "-" and " " at each separator
    if (inner.size() == 36) {
        std::string dashed = inner;
        for (size_t at : {8, 13, 18, 23}) {
            if (dashed[at] == ' ') dashed[at] = '-';
        }
        mixed = IsGroupedHex(dashed, '-');
    }
    Fuzz::Require(Strings::IsGuidText(text) == mixed, "IsGuidText and the grouped form disagree");
    const std::u16string wide = Strings::WidenBytes(text);
    Fuzz::Require(Strings::IsGuidText(std::u16string_view(wide)) == mixed, "narrow and wide syntax tests disagree");

    // Only the dashed form without braces converts, and then it prints back
    // as itself in upper case.
    const bool converts = IsGroupedHex(text, '-');
    try {
        const Common::Guid guid = Strings::ToGuid(text);
        Fuzz::Require(converts, "ToGuid took a text outside the dashed form");
        Fuzz::Require(Common::GuidToString(guid) == Upper(text), "the GUID prints as another text");
        Fuzz::Require(Strings::ToGuid(Strings::ToUtf16(text)) == guid, "the UTF-16 form reads differently");
    } catch (const Common::Error& error) {
        Fuzz::Require(!converts, "ToGuid refused a dashed GUID");
        Fuzz::Require(error.GetCode() == Strings::kGuidConversionError, "ToGuid failed with another code");
    }

    // Any 16 bytes, written and read back.
    if (size >= sizeof(Common::Guid)) {
        Common::Guid guid;
        std::memcpy(&guid, data, sizeof guid);
        const std::string printed = Common::GuidToString(guid);
        Fuzz::Require(IsGroupedHex(printed, '-') && Upper(printed) == printed, "a GUID printed out of form");
        Fuzz::Require(Strings::ToGuid(printed) == guid, "a printed GUID reads back as another");
    }
    return 0;
}
