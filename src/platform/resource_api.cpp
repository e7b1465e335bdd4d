/*
 * Loads files from a zip archive embedded in an ELF binary, in the process's language where the
 * package has it, and tells subscribers about language changes. OpenModule copies the archive
 * section into memory and indexes it, so later loads need no file access. LoadFile asks the
 * process-wide source when one is set; otherwise it tries the language folder, then the root, and
 * returns a fresh copy of the bytes. Subscriptions are independent of modules and use two mutexes:
 * the delivery mutex is taken first, the list mutex second.
 */
#include "platform/resource_api.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace ResourceApi {

namespace {

// A file of the package: stored (uncompressed) data inside the archive.
struct Entry {
    // ReadDirectory has checked that offset and size lie inside the archive, so FileBytes builds
    // its view without a further check.
    size_t offset;  // of the data, from the start of the archive
    uint32_t size;
    uint32_t crc;
};

std::atomic<int> gOpenModules{0};

}  // namespace

// The entries hold offsets into `archive`, so its bytes must stay unchanged once the directory has
// been read. Construction and destruction keep the open-module count, which is why copying is
// disabled.
struct ModuleHandle {
    std::string archive;  // the bytes of the ".zip" section
    std::map<std::string, Entry, std::less<>> entries;
    std::vector<std::string> locales;
    ModuleHandle() { ++gOpenModules; }
    ~ModuleHandle() { --gOpenModules; }
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;
};

namespace {

// Turns a zero-terminated UTF-16 path into the bytes given to open(). Units 0xF880 to 0xF8FF stand
// for the raw bytes 0x80 to 0xFF, so 0xF8E9 becomes the single byte 0xE9, and a path that is not
// valid UTF-8 can still be named.
std::string NarrowPath(const char16_t* path) {
    std::string out;
    for (const char16_t* p = path; *p != 0; ++p) {
        uint32_t unit = *p;
        if (unit < 0x80 || (unit >= 0xF880 && unit <= 0xF8FF)) {
            out.push_back(static_cast<char>(unit & 0xFF));
            continue;
        }
        // A character the caller did not widen from a byte: its UTF-8 form.
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Reading
            // p[1] stays in bounds because *p is not the terminator.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        // The branches write the lead byte and any middle bytes; the last six bits are added after
        // them for every length. 0xE9 becomes 0xC3 0xA9.
        if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
        } else if (unit < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (unit >> 18)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
    return out;
}

class File {
public:
    explicit File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st;
        // If the size cannot be had it stays 0, and every read of at least one byte then fails.
        if (fd >= 0 && ::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
    }
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsOpen() const { return fd >= 0; }
    // Reads exactly `length` bytes at `offset`, all inside the file.
    bool Read(uint64_t offset, uint64_t length, void* out) const {
        // Written as a subtraction because offset + length could wrap for values taken from a
        // damaged header; the first test keeps size - offset from wrapping.
        if (offset > size || length > size - offset) return false;
        auto* at = static_cast<char*>(out);
        while (length > 0) {
            // pread may return fewer bytes than asked, hence the loop. A result of 0 means the
            // file has become shorter since its size was taken.
            const ssize_t n = ::pread(fd, at, length, static_cast<off_t>(offset));
            if (n <= 0) return false;
            at += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd;
    uint64_t size = 0;
};

// The contents of the section ".zip" of a 64-bit little-endian ELF file.
std::optional<std::string> ReadZipSection(const File& file) {
    Elf64_Ehdr header;
    if (!file.Read(0, sizeof header, &header)) return std::nullopt;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0) {
        return std::nullopt;
    }
    auto section = [&](uint64_t index, Elf64_Shdr& out) {
        return file.Read(header.e_shoff + index * sizeof(Elf64_Shdr), sizeof out, &out);
    };
    // Counts that do not fit the header live in the first section header.
    Elf64_Shdr first;
    if (!section(0, first)) return std::nullopt;
    const uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    const uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
    Elf64_Shdr names;
    // The name table is limited to 16 MiB before memory is reserved for it, since its size comes
    // straight from the file.
    if (namesIndex >= count || !section(namesIndex, names) || names.sh_size > (1u << 24)) return std::nullopt;
    std::string nameTable(names.sh_size, '\0');
    if (!file.Read(names.sh_offset, names.sh_size, nameTable.data())) return std::nullopt;

    // The terminating zero is part of the comparison, so a section named ".zipped" does not match.
    // The explicit length 5 is needed to keep that zero in the view.
    constexpr std::string_view kWanted(".zip\0", 5);
    // Section 0 is the reserved null entry and is never a candidate.
    for (uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr s;
        if (!section(i, s)) return std::nullopt;
        // The bound on sh_name must be tested before substr, which throws when its start is past
        // the end. A name cut off by the table's end is shorter than five bytes and does not
        // match.
        if (s.sh_type != SHT_PROGBITS || s.sh_name >= nameTable.size() ||
            std::string_view(nameTable).substr(s.sh_name, kWanted.size()) != kWanted) {
            continue;
        }
        if (s.sh_size > (1u << 30)) return std::nullopt;
        std::string bytes(s.sh_size, '\0');
        if (!file.Read(s.sh_offset, s.sh_size, bytes.data())) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

// Little-endian read; the caller makes sure both bytes exist. The casts to uint8_t keep bytes from
// 0x80 up from being sign-extended: 0x50 0x4B gives 0x4B50.
uint32_t Get16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;

// Reads the central directory; keeps the stored, unencrypted files. False
// when the archive is malformed.
bool ReadDirectory(ModuleHandle& module) {
    const std::string& zip = module.archive;
    if (zip.size() < kEndSize) return false;
    // The end record is followed only by a comment of variable length, so it is searched backwards
    // from the last place it fits. In a 100-byte archive the search starts at 78 and may go down
    // to 0.
    size_t end = zip.size() - kEndSize;
    const size_t lowest = end > 0xFFFF ? end - 0xFFFF : 0;  // the comment is at most 64 KiB
    while (Get32(zip, end) != kEndSignature) {
        if (end == lowest) return false;
        --end;
    }
    const uint32_t total = Get16(zip, end + 10);
    const size_t directorySize = Get32(zip, end + 12);
    size_t at = Get32(zip, end + 16);
    // The directory must lie wholly before the end record. Testing `at` first keeps end - at from
    // wrapping.
    if (at > end || directorySize > end - at) return false;
    const size_t directoryEnd = at + directorySize;
    for (uint32_t n = 0; n < total; ++n) {
        // `at` never passes directoryEnd, because the skip test below runs before each advance, so
        // this subtraction cannot wrap.
        if (directoryEnd - at < kCentralSize || Get32(zip, at) != kCentralSignature) return false;
        const uint32_t flags = Get16(zip, at + 8), method = Get16(zip, at + 10);
        const uint32_t crc = Get32(zip, at + 16), packed = Get32(zip, at + 20), size = Get32(zip, at + 24);
        const size_t nameLength = Get16(zip, at + 28);
        const size_t skip = nameLength + Get16(zip, at + 30) + Get16(zip, at + 32);
        const size_t local = Get32(zip, at + 42);
        if (directoryEnd - at - kCentralSize < skip) return false;
        std::string name = zip.substr(at + kCentralSize, nameLength);
        at += kCentralSize + skip;

        // An entry of another kind is left out without failing the archive; a lookup then treats
        // it as absent.
        if (method != 0 || (flags & 1) != 0 || packed != size) continue;
        if (local > zip.size() || zip.size() - local < kLocalSize || Get32(zip, local) != kLocalSignature) return false;
        // The name and extra lengths are taken from the local header, as its extra field may
        // differ from the directory's. With local 0, a 7-byte name and no extra field, the data
        // starts at 37.
        const size_t data = local + kLocalSize + Get16(zip, local + 26) + Get16(zip, local + 28);
        if (data > zip.size() || zip.size() - data < size) return false;
        // emplace keeps the first entry when a name occurs twice.
        module.entries.emplace(std::move(name), Entry{data, size, crc});
    }
    return true;
}

uint32_t Crc32(const char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint8_t>(data[i]);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// The bytes of a package file, checked against its CRC.
std::optional<std::string_view> FileBytes(const ModuleHandle& module, std::string_view name) {
    // A missing file and one with a wrong checksum give the same empty result. The view points
    // into the module's archive and is valid only while the module exists.
    const auto found = module.entries.find(name);
    if (found == module.entries.end()) return std::nullopt;
    const Entry& e = found->second;
    const std::string_view bytes(module.archive.data() + e.offset, e.size);
    if (Crc32(bytes.data(), bytes.size()) != e.crc) return std::nullopt;
    return bytes;
}

// Empty tags are dropped and the rest are kept byte for byte: "de,,fr," gives "de" and "fr".
std::vector<std::string> SplitTags(std::string_view text) {
    std::vector<std::string> tags;
    while (!text.empty()) {
        const size_t comma = std::min(text.find(','), text.size());
        if (comma > 0) tags.emplace_back(text.substr(0, comma));
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return tags;
}

// The package folder of the process's language; empty for the root.
std::string LanguageFolder(const ModuleHandle& module) {
    // The environment is read at every load, so a changed variable takes effect without reopening
    // the module. The first variable that is set and not empty decides.
    const char* value = nullptr;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(variable);
        if (value != nullptr && *value != 0) break;
    }
    if (value == nullptr) return {};
    std::string tag(value, std::strcspn(value, ".@"));
    std::replace(tag.begin(), tag.end(), '-', '_');
    if (tag.empty() || tag == "C" || tag == "POSIX") return {};
    // The full tag is tried before the bare language: "de-AT.UTF-8" becomes "de_AT", then "de". A
    // match on "en" gives the root, where the English files are looked up.
    for (const std::string& candidate : {tag, tag.substr(0, tag.find('_'))}) {
        if (std::find(module.locales.begin(), module.locales.end(), candidate) != module.locales.end())
            return candidate == "en" ? std::string() : candidate;
    }
    return {};
}

using FileSource = std::function<std::optional<std::vector<uint8_t>>(const char*)>;

// Held while the source runs, so SetFileSource returns only after a load using the old source has
// finished with it.
Common::Mutex gSourceMutex;
FileSource gSource GUARDED_BY(gSourceMutex);

// Deliveries hold gDeliveryMutex, so they never overlap and Unsubscribe can
// wait for one in progress; it is recursive so a callback may unsubscribe.
std::recursive_mutex gDeliveryMutex;
Common::Mutex gSubscribersMutex;
std::vector<void (*)()> gSubscribers GUARDED_BY(gSubscribersMutex);

bool IsSubscribed(void (*callback)()) {
    Common::MutexLock lock(&gSubscribersMutex);
    return std::find(gSubscribers.begin(), gSubscribers.end(), callback) != gSubscribers.end();
}

// The caller owns the block, which comes from new[]. Empty data still gives a non-null block, so
// null always means failure, and outSize is written only on success. Callers pass sizes that fit
// 32 bits.
uint8_t* CopyBlock(const void* data, size_t size, uint32_t* outSize) {
    auto* block = new (std::nothrow) uint8_t[size];
    if (block == nullptr) return nullptr;
    if (size > 0) std::memcpy(block, data, size);
    *outSize = static_cast<uint32_t>(size);
    return block;
}

}  // namespace

ModuleHandle* OpenModule(const char16_t* path) {
    if (path == nullptr) return nullptr;
    const File file(NarrowPath(path));
    if (!file.IsOpen()) return nullptr;
    std::optional<std::string> archive = ReadZipSection(file);
    if (!archive) return nullptr;
    auto* module = new (std::nothrow) ModuleHandle;
    if (module == nullptr) return nullptr;
    module->archive = std::move(*archive);
    if (!ReadDirectory(*module)) {
        delete module;
        return nullptr;
    }
    // The list of languages is itself a package file. Without a readable one `locales` stays
    // empty, and every load goes to the root.
    if (const auto locales = FileBytes(*module, "locales")) module->locales = SplitTags(*locales);
    return module;
}

uint8_t* LoadFile(ModuleHandle* module, const char* name, void* reserved, uint32_t* size) {
    if (name == nullptr || reserved != nullptr || size == nullptr) return nullptr;
    {
        Common::MutexLock lock(&gSourceMutex);
        if (gSource) {
            // A source replaces the package entirely: when it has no such file the load fails
            // without a look at the module, which may be null here.
            const std::optional<std::vector<uint8_t>> bytes = gSource(name);
            if (!bytes || bytes->size() > UINT32_MAX) return nullptr;
            return CopyBlock(bytes->data(), bytes->size(), size);
        }
    }
    if (module == nullptr) return nullptr;
    const std::string folder = LanguageFolder(*module);
    std::optional<std::string_view> bytes;
    if (!folder.empty()) bytes = FileBytes(*module, folder + "/" + name);
    // Also reached when the language's copy fails its checksum, so the root file stands in for it.
    if (!bytes) bytes = FileBytes(*module, name);
    if (!bytes) return nullptr;
    return CopyBlock(bytes->data(), bytes->size(), size);
}

void CloseModule(ModuleHandle* module) { delete module; }

void SubscribeLanguageEvents(void (*callback)()) {
    if (callback == nullptr) return;
    // Held across both the registration and the first call, so that call cannot overlap a
    // notification on another thread. A callback already registered is not added twice but is
    // still called.
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    {
        Common::MutexLock lock(&gSubscribersMutex);
        if (std::find(gSubscribers.begin(), gSubscribers.end(), callback) == gSubscribers.end())
            gSubscribers.push_back(callback);
    }
    callback();
}

void UnsubscribeLanguageEvents(void (*callback)()) {
    // Waits for a delivery on another thread, so the callback is not running there on return.
    // Called from inside a callback, it returns while that callback is still in progress.
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    Common::MutexLock lock(&gSubscribersMutex);
    gSubscribers.erase(std::remove(gSubscribers.begin(), gSubscribers.end(), callback), gSubscribers.end());
}

void NotifyLanguageChanged() {
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    std::vector<void (*)()> callbacks;
    {
        Common::MutexLock lock(&gSubscribersMutex);
        // The list is copied so that callbacks can subscribe and unsubscribe while it is walked.
        // One added during the walk is not in the copy, but its own subscription has already
        // called it.
        callbacks = gSubscribers;
    }
    // A callback may have unsubscribed another one meanwhile.
    for (auto* callback : callbacks) {
        if (IsSubscribed(callback)) callback();
    }
}

// An empty function makes LoadFile read from the package again.
void SetFileSource(FileSource source) {
    Common::MutexLock lock(&gSourceMutex);
    gSource = std::move(source);
}

int OpenModuleCount() { return gOpenModules.load(); }

int SubscriberCount() {
    Common::MutexLock lock(&gSubscribersMutex);
    return static_cast<int>(gSubscribers.size());
}

}  // namespace ResourceApi
