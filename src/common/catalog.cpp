#include "common/catalog.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/resource_api.h"

namespace Common {

// Generated at build time from catalog/en.txt (tools/msgcat.cpp).
extern const uint8_t kBuiltInCatalog[];

namespace {

constexpr char kCatalogFile[] = "pendra.msg";
constexpr uint32_t kTextsStart = 4 * kCatalogHeaderWords;

uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Every catalog ever made current, so that text addresses held by error
// records stay valid until unload. Pushed without a lock: events may be
// delivered on several threads at once.
struct LoadedCatalog {
    std::unique_ptr<uint8_t[]> block;
    LoadedCatalog* next;
};

std::atomic<const uint8_t*> gCurrent{kBuiltInCatalog};
std::atomic<LoadedCatalog*> gLoaded{nullptr};
std::atomic<bool> gLanguageKnown{false};
std::atomic<ResourceApi::ModuleHandle*> gModule{nullptr};
std::atomic<bool> gSubscriptionRegistered{false};
std::atomic<bool> gCatalogsRegistered{false};

// The loader's name for this library's file, taken while it is being loaded.
std::string LoaderFileName() {
    Dl_info info;
    if (dladdr(&gCurrent, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}
const std::string gLoaderFileName = LoaderFileName();

// Unload steps, registered when their resource is first set up; the C
// library runs them in reverse order of registration when this library is
// unloaded or the process exits.
void WithdrawSubscription() { ResourceApi::UnsubscribeLanguageEvents(OnLanguageChanged); }

void ReleaseCatalogs() {
    gCurrent.store(kBuiltInCatalog);
    for (LoadedCatalog* node = gLoaded.exchange(nullptr); node != nullptr;) {
        std::unique_ptr<LoadedCatalog> owned(node);
        node = node->next;
    }
}

void CloseResourceModule() { ResourceApi::CloseModule(gModule.exchange(nullptr)); }

bool HasValidTexts(const uint8_t* block, uint32_t size) {
    if (size < kTextsStart) return false;
    for (uint32_t i = 0; i < kCatalogEntryCount; ++i) {
        const uint32_t slot = 8 + 4 * i;
        const uint64_t start = uint64_t{slot} + Word(block + slot);
        if (start < kTextsStart || start % 2 != 0 || start > size - 2) return false;
        uint64_t at = start;
        while (at + 2 <= size && (block[at] | block[at + 1]) != 0) at += 2;
        if (at + 2 > size) return false;
    }
    return true;
}

bool IsValidCatalog(const uint8_t* block, uint32_t size) {
    if (block == nullptr || size < 8 || Word(block) != size || Word(block + 4) != kCatalogHeaderWords) return false;
    // Beyond the header: a file whose entries point outside it would make
    // lookups read past the block.
    return HasValidTexts(block, size);
}

void KeepLoaded(std::unique_ptr<uint8_t[]> block) {
    auto* node = new LoadedCatalog{std::move(block), gLoaded.load()};
    while (!gLoaded.compare_exchange_weak(node->next, node)) {
    }
    if (!gCatalogsRegistered.exchange(true)) std::atexit(ReleaseCatalogs);
    gCurrent.store(node->block.get());
}

}  // namespace

const char16_t* GetCatalogText(uint32_t entry) {
    if (!gLanguageKnown.load()) {
        // Callers build an error from the text, often right after a failed
        // call whose errno they still report.
        const int saved = errno;
        try {
            ResourceApi::SubscribeLanguageEvents(OnLanguageChanged);
            if (!gSubscriptionRegistered.exchange(true)) std::atexit(WithdrawSubscription);
        } catch (...) {
        }
        errno = saved;
    }
    if (entry >= kCatalogEntryCount) return u"";
    const uint8_t* slot = gCurrent.load() + 8 + 4 * entry;
    return reinterpret_cast<const char16_t*>(slot + Word(slot));
}

bool IsInCurrentCatalog(const void* p) noexcept {
    const uint8_t* catalog = gCurrent.load();
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(catalog);
    return at >= start && at - start < Word(catalog);
}

void OnLanguageChanged() noexcept {
    ReloadCatalog();
    gLanguageKnown.store(true);
}

void ReloadCatalog() noexcept {
    try {
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> block(ResourceApi::LoadFile(GetResourceModule(), kCatalogFile, nullptr, &size));
        if (IsValidCatalog(block.get(), size)) {
            KeepLoaded(std::move(block));
            return;
        }
    } catch (...) {
    }
    gCurrent.store(kBuiltInCatalog);
}

ResourceApi::ModuleHandle* GetResourceModule() {
    if (ResourceApi::ModuleHandle* module = gModule.load()) return module;
    ResourceApi::OpenModule(nullptr);
    if (ResourceApi::ModuleHandle* module = gModule.load()) return module;
    ResourceApi::ModuleHandle* opened = ResourceApi::OpenModule(WidenModulePath(GetModulePath()).c_str());
    if (opened == nullptr) return nullptr;
    ResourceApi::ModuleHandle* stored = nullptr;
    if (!gModule.compare_exchange_strong(stored, opened)) {
        ResourceApi::CloseModule(opened);
        return stored;
    }
    std::atexit(CloseResourceModule);
    return opened;
}

std::string GetModulePath() {
    const std::string& name = gLoaderFileName;
    char buffer[4096];
    if (name.find('/') != std::string::npos) {
        std::string base;
        if (name[0] != '/') {
            if (getcwd(buffer, sizeof buffer) == nullptr) return {};
            base = buffer;
        }
        return AppendPathComponents(std::move(base), name);
    }
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A target filling the whole buffer may have been cut.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(length));
}

std::string AppendPathComponents(std::string base, std::string_view path) {
    // assign(1, ...) rather than = "/": g++ 12 at -O3 reports a false overlap
    // for the literal assignment.
    if (!path.empty() && path[0] == '/') base.assign(1, '/');
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const size_t last = base.rfind('/');
            if (last == std::string::npos || last == 0) {
                base.assign(1, '/');
            } else {
                base.resize(last);
            }
            continue;
        }
        if (base.size() > 1) base += '/';
        base += part;
    }
    return base;
}

std::u16string WidenModulePath(std::string_view path) {
    std::u16string wide;
    wide.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<uint8_t>(c);
        wide.push_back(static_cast<char16_t>(byte < 0x80 ? byte : 0xF800 | byte));
    }
    return wide;
}

const uint8_t* GetBuiltInCatalog() noexcept { return kBuiltInCatalog; }

const uint8_t* GetCurrentCatalog() noexcept { return gCurrent.load(); }

}  // namespace Common
