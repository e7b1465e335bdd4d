#include "strings/to_guid.h"

#include "common/catalog.h"
#include "common/error.h"
#include "strings/utf8.h"

namespace Strings {

namespace {

constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};
constexpr size_t kDashedLength = 36;

template <typename Char>
bool IsHexDigit(Char c) {
    return (c >= Char('0') && c <= Char('9')) || (c >= Char('A') && c <= Char('F')) ||
           (c >= Char('a') && c <= Char('f'));
}

template <typename Char>
bool IsGuidTextOf(std::basic_string_view<Char> text) {
    if (text.size() == kDashedLength + 2) {
        if (text.front() != Char('{') || text.back() != Char('}')) return false;
        text = text.substr(1, kDashedLength);
    }
    if (text.size() != kDashedLength) return false;
    size_t at = 0;
    for (size_t group = 0; group < std::size(kGroupLengths); ++group) {
        if (group != 0) {
            if (text[at] != Char('-') && text[at] != Char(' ')) return false;
            ++at;
        }
        for (size_t i = 0; i < kGroupLengths[group]; ++i, ++at) {
            if (!IsHexDigit(text[at])) return false;
        }
    }
    return true;
}

[[noreturn]] void ThrowConversionError(const std::string& text, const Common::ErrorSite& site) {
    const char16_t* pattern = Common::GetCatalogText(Common::kMsgGuidConversion);
    const std::u16string message =
        FormatPositional(std::u16string_view(pattern != nullptr ? pattern : u""), {WidenBytes(text)});
    // The message is built here, so the record keeps a copy of it.
    Common::ThrowError(kGuidConversionError, message.c_str(), site);
}

}  // namespace

bool IsGuidText(std::string_view text) noexcept { return IsGuidTextOf(text); }
bool IsGuidText(std::u16string_view text) noexcept { return IsGuidTextOf(text); }

Common::Guid ToGuid(const std::string& text) {
    // The lines are fixed: callers and stored reports tell the two failures apart by them.
    if (!IsGuidText(text)) ThrowConversionError(text, PN_SITE_AT(37));
    Common::Guid guid{};
    if (!Common::ParseGuid(guid, text.c_str())) ThrowConversionError(text, PN_SITE_AT(43));
    return guid;
}

Common::Guid ToGuid(const std::u16string& text) {
    // GUID text is ASCII, narrowed here without an allocation; anything
    // else takes the conversion, and fails there with its own message.
    if (text.size() == kDashedLength) {
        char narrow[kDashedLength + 1];
        bool ascii = true;
        for (size_t i = 0; i < kDashedLength; ++i) {
            ascii = ascii && text[i] < 0x80;
            narrow[i] = static_cast<char>(text[i]);
        }
        narrow[kDashedLength] = '\0';
        Common::Guid guid{};
        if (ascii && IsGuidText(std::string_view(narrow, kDashedLength)) && Common::ParseGuid(guid, narrow)) {
            return guid;
        }
    }
    return ToGuid(ConvertToUtf8(text));
}

}  // namespace Strings
