// Offers arbitrary bytes as the current language's catalog file and makes
// the library load it, then looks up every entry. A block is taken exactly
// when a reference check of the layout accepts it; each text of a taken
// block ends inside it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/catalog.h"
#include "fuzz_check.h"
#include "platform/resource_api.h"

namespace {

std::vector<uint8_t> gServed;

uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

uint32_t Word(const std::vector<uint8_t>& block, size_t at) { return Word(block.data() + at); }

// The layout: total size, the number of header words, one distance per
// entry from its own slot to an even position past the header where a
// zero-ended UTF-16 text lies wholly inside the block.
bool ReferenceValid(const std::vector<uint8_t>& block) {
    const size_t header = 4 * (Common::kCatalogEntryCount + 2);
    if (block.size() < header || Word(block, 0) != block.size() || Word(block, 4) != Common::kCatalogEntryCount + 2) {
        return false;
    }
    for (size_t entry = 0; entry < Common::kCatalogEntryCount; ++entry) {
        const size_t slot = 8 + 4 * entry;
        const uint64_t start = slot + uint64_t{Word(block, slot)};
        if (start < header || start % 2 != 0) return false;
        uint64_t at = start;
        while (at + 1 < block.size() && (block[at] != 0 || block[at + 1] != 0)) at += 2;
        if (at + 1 >= block.size()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ResourceApi::SetFileSource([](const char*) { return std::optional<std::vector<uint8_t>>(gServed); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gServed.assign(data, data + size);
    Common::ReloadCatalog();
    const uint8_t* current = Common::GetCurrentCatalog();
    const bool taken = current != Common::GetBuiltInCatalog();
    Fuzz::Require(taken == ReferenceValid(gServed), "the catalog check and the reference disagree");
    if (taken) Fuzz::Require(std::memcmp(current, data, size) == 0, "the current catalog is not the file");
    const uint8_t* end = current + Word(current);
    for (uint32_t entry = 0; entry < Common::kCatalogEntryCount; ++entry) {
        const char16_t* text = Common::GetCatalogText(entry);
        Fuzz::Require(Common::IsInCurrentCatalog(text), "a text outside the catalog");
        const auto* at = reinterpret_cast<const uint8_t*>(text);
        while (at + 2 <= end && (at[0] | at[1]) != 0) at += 2;
        Fuzz::Require(at + 2 <= end, "a text runs past the end of the catalog");
    }
    Fuzz::Require(*Common::GetCatalogText(Common::kCatalogEntryCount) == u'\0', "an entry past the table");
    return 0;
}
