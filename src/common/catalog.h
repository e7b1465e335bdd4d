// Message catalogs: error texts by entry number, in the current language.
//
// A catalog is one block: u32 total size, u32 header words (187), one u32 per
// entry (185) giving the distance from the entry to its text, then the UTF-16
// texts, each ended by a 0 unit. The English catalog is built in; the
// message-catalog service (platform/resource_api.h) supplies the current
// language's "pendra.msg" from the catalog package in this library's file.
//
//   Common::ThrowError(0x1B90002, Common::GetCatalogText(Common::kMsgNotConnected), PN_SITE);
//
// Loaded catalogs stay in memory until the library is unloaded, so a text
// address taken from any of them stays valid while error records hold it.
// Lookups take no lock and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ResourceApi {
struct ModuleHandle;
}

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

constexpr uint32_t kCatalogEntryCount = 185;
constexpr uint32_t kCatalogHeaderWords = kCatalogEntryCount + 2;

// Address of the entry's UTF-16 text in the current catalog. Until the
// service has delivered its first language event, each call subscribes to
// the events again. Leaves errno as it was.
const char16_t* GetCatalogText(uint32_t entry);

// True when `p` points inside the current catalog (its first byte up to, not
// including, first byte plus total size).
bool IsInCurrentCatalog(const void* p) noexcept;

// The language-event callback handed to the service.
void OnLanguageChanged() noexcept;

// Makes the current language's catalog file current when the service gives
// a valid one, the built-in catalog otherwise.
void ReloadCatalog() noexcept;

// This library's module of the service, opened on first use; null when the
// service has none.
ResourceApi::ModuleHandle* GetResourceModule();

// Absolute path of this library's file; empty when it cannot be told.
std::string GetModulePath();

// `base` with the components of `path` applied: a leading "/" restarts from
// the root, "" and "." are skipped, ".." drops the last component.
std::string AppendPathComponents(std::string base, std::string_view path);

// A narrow path as the service takes it: bytes below 0x80 as themselves, the
// others as 0xF800 | byte (U+F880 to U+F8FF).
std::u16string WidenModulePath(std::string_view path);

const uint8_t* GetBuiltInCatalog() noexcept;
const uint8_t* GetCurrentCatalog() noexcept;

}  // namespace Common
