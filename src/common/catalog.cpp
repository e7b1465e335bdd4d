// Interim built-in catalog: the English texts this library shows, laid out as
// a message catalog at load time. Language files come later.
#include "common/catalog.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace Common {
namespace {

constexpr uint32_t kEntryCount = 185;
constexpr uint32_t kHeaderWords = kEntryCount + 2;

struct Text {
    uint32_t entry;
    const char16_t* text;
};

constexpr Text kEnglish[] = {
    {84, u"Failed to convert string '{0}' to GUID."},
    {85, u"Failed to convert text from UTF-16 to UTF-8."},
    {86, u"Failed to convert text from UTF-8 to UTF-16."},
    {164, u"Failed to convert the value of column '{0}' to a string."},
    {165, u"Failed to deserialize information about the error."},
    {166, u"The SQLite database is not connected."},
    {167, u"Failed to open database '{0}'."},
    {168, u"The default SQLite VFS object is not valid."},
    {169, u"The SQL statement is empty."},
    {170, u"Failed to compile SQL statement '{0}'."},
    {171, u"The field index is out of range."},
    {172, u"The end of the query result has been reached."},
    {173, u"A SQLite library error. Code: '{0}/{1}/{2}'; Message: '{3}'."},
};

std::vector<uint32_t> BuildCatalog() {
    std::u16string texts[kEntryCount];
    for (const Text& t : kEnglish) texts[t.entry] = t.text;
    size_t bytes = 4 * kHeaderWords;
    for (const auto& t : texts) bytes += 2 * (t.size() + 1);
    std::vector<uint32_t> words((bytes + 3) / 4, 0);
    auto* base = reinterpret_cast<uint8_t*>(words.data());
    words[0] = static_cast<uint32_t>(bytes);
    words[1] = kHeaderWords;
    size_t at = 4 * kHeaderWords;
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        words[2 + i] = static_cast<uint32_t>(at - (8 + 4 * i));
        std::memcpy(base + at, texts[i].c_str(), 2 * (texts[i].size() + 1));
        at += 2 * (texts[i].size() + 1);
    }
    return words;
}

const std::vector<uint32_t>& BuiltIn() {
    static const std::vector<uint32_t> catalog = BuildCatalog();
    return catalog;
}

}  // namespace

const char16_t* GetCatalogText(uint32_t entry) {
    const auto* base = reinterpret_cast<const uint8_t*>(BuiltIn().data());
    const uint8_t* slot = base + 8 + 4 * entry;
    uint32_t distance;
    std::memcpy(&distance, slot, 4);
    return reinterpret_cast<const char16_t*>(slot + distance);
}

bool IsInCurrentCatalog(const void* p) noexcept {
    const auto* base = reinterpret_cast<const uint8_t*>(BuiltIn().data());
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= base && q < base + BuiltIn()[0];
}

}  // namespace Common
