// Message catalogs: error texts by entry number, in the current language.
#pragma once

#include <cstdint>

namespace Common {

// Entries of the catalog that this library shows.
enum CatalogEntry : uint32_t {
    kMsgGuidConversion = 84,
    kMsgUtf16ToUtf8 = 85,
    kMsgColumnNotString = 164,
    kMsgNotConnected = 166,
    kMsgOpenDatabase = 167,
    kMsgEmptyStatement = 169,
    kMsgCompileStatement = 170,
    kMsgFieldIndex = 171,
    kMsgEndOfResult = 172,
    kMsgSqliteError = 173,
};

// Address of the entry's UTF-16 text in the current catalog.
const char16_t* GetCatalogText(uint32_t entry);

// True when `p` points inside the current catalog (its first byte up to, not
// including, first byte plus total size).
bool IsInCurrentCatalog(const void* p) noexcept;

}  // namespace Common
