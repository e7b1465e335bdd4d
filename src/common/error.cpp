/*
 * Builds, copies, chains and throws errors kept in reference-counted records, with Error as the
 * owning handle. A constructor gets a record at count 0 and adds its own reference; copies add one
 * each, and a handle that goes away calls ReleaseChain, which frees a record at its last reference
 * and moves on to its reason. The operation table in each record decides how it is freed, cloned
 * and read, so handles treat narrow, wide and out-of-memory records alike. When no record can be
 * allocated, a static one takes its place, so building an error does not throw.
 */
#include "common/error.h"

#include <cstring>
#include <new>

#include "common/catalog.h"

#ifndef PENDRA_BUILD_NUMBER
#define PENDRA_BUILD_NUMBER "0"
#endif

namespace Common {

// Joined by literal concatenation, so the build number must be a quoted string; the default gives
// "pendra_linux64_0".
const char* const ModuleId = "pendra_linux64_" PENDRA_BUILD_NUMBER;

namespace {

constexpr char kModuleField[] = "$module";

bool IsModuleField(const char* name) { return name != nullptr && std::strcmp(name, kModuleField) == 0; }

int64_t NoNumber(const ErrorRecord*, const char*) { return 0; }
const char* ModuleText(const ErrorRecord*, const char* name) { return IsModuleField(name) ? ModuleId : nullptr; }
const char16_t* NoWideText(const ErrorRecord*, const char*) { return nullptr; }
const char* ModuleFieldNames(const ErrorRecord*) { return kModuleField; }

// Widens byte by byte without decoding UTF-8: the bytes C3 A9 become the two units U+00C3 U+00A9.
void GetNarrowMessage(const ErrorRecord* record, std::u16string& out) {
    out.clear();
    const auto* text = static_cast<const unsigned char*>(RecordMessage(record));
    if (text == nullptr) return;
    for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
}

void GetWideMessage(const ErrorRecord* record, std::u16string& out) {
    const auto* text = static_cast<const char16_t*>(RecordMessage(record));
    if (text == nullptr) {
        out.clear();
        return;
    }
    out.assign(text);
}

void NoMessage(const ErrorRecord*, std::u16string& out) { out.clear(); }
void NeverFree(ErrorRecord*) {}
// Null makes SetReason leave the static record as it is. Its own reference plus the handle's keep
// the count at 2 or more, so SetReason always asks for a clone here and never writes to the shared
// record.
ErrorRecord* CloneOutOfMemory(const ErrorRecord*) { return nullptr; }

const ErrorOps kOutOfMemoryOps = {NeverFree, CloneOutOfMemory, NoMessage, NoNumber,
                                  ModuleText, NoWideText,      ModuleFieldNames};

// Never freed: its count starts at 1 and no release takes that reference.
ErrorRecord gOutOfMemory = {{1}, 0xFFF2, nullptr, &kOutOfMemoryOps, 0, nullptr, nullptr, 0, 0, 0, 0};

template <typename Char>
size_t TextLength(const Char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

template <typename Char>
ErrorRecord* BuildRecord(uint32_t code, const Char* message, const ErrorSite& site, const ErrorOps* ops) {
    size_t copied = 0;
    // Text in the current catalog outlives the record, so its address is enough. Other text may be
    // gone once the constructor returns and is copied in behind the header, terminator included.
    bool byAddress = message == nullptr || IsInCurrentCatalog(message);
    if (!byAddress) copied = (TextLength(message) + 1) * sizeof(Char);
    // Record sizes are 32-bit; a longer text would be cut by the cast below and overrun the block.
    if (copied > UINT32_MAX - kErrorHeaderSize) return OutOfMemoryRecord();
    ErrorRecord* record = AllocateRecord(static_cast<uint32_t>(kErrorHeaderSize + copied), code, ops, site);
    if (record == nullptr) return OutOfMemoryRecord();
    if (byAddress) {
        record->message = reinterpret_cast<uintptr_t>(message);
    } else {
        std::memcpy(reinterpret_cast<uint8_t*>(record) + kErrorHeaderSize, message, copied);
        record->message = kErrorHeaderSize;
    }
    return record;
}

void AddReference(ErrorRecord* record) {
    if (record != nullptr) record->count.fetch_add(1);
}

}  // namespace

const ErrorOps NarrowMessageOps = {FreeRecordBlock, CloneRecordBlock, GetNarrowMessage, NoNumber,
                                   ModuleText,      NoWideText,       ModuleFieldNames};
const ErrorOps WideMessageOps = {FreeRecordBlock, CloneRecordBlock, GetWideMessage, NoNumber,
                                 ModuleText,      NoWideText,       ModuleFieldNames};

ErrorRecord* OutOfMemoryRecord() { return &gOutOfMemory; }

// Returns a record with count 0, so the caller must add a reference before any release. Bytes
// after the header are zero until the caller fills them.
ErrorRecord* AllocateRecord(uint32_t size, uint32_t code, const ErrorOps* ops, const ErrorSite& site) {
    if (size < kErrorHeaderSize) return nullptr;
    auto* block = new (std::nothrow) uint8_t[size];
    if (block == nullptr) return nullptr;
    std::memset(block, 0, size);
    auto* record = new (block) ErrorRecord{};
    record->count.store(0);
    record->code = code;
    record->reason = nullptr;
    record->ops = ops;
    record->siteId = site.siteId;
    record->file = site.file;
    record->function = site.function;
    record->line = site.line;
    record->size = size;
    record->message = 0;
    return record;
}

// The block was allocated as a byte array, so the destructor is run by hand and the memory goes
// back as bytes.
void FreeRecordBlock(ErrorRecord* record) {
    record->~ErrorRecord();
    delete[] reinterpret_cast<uint8_t*>(record);
}

// A byte copy is enough because a message inside the block is stored as an offset, which holds for
// the new block too. The count becomes 1, for the caller to adopt, and the reason is cleared
// because no reference was taken on it.
ErrorRecord* CloneRecordBlock(const ErrorRecord* record) {
    auto* block = new (std::nothrow) uint8_t[record->size];
    if (block == nullptr) return nullptr;
    std::memcpy(block, record, record->size);
    auto* clone = reinterpret_cast<ErrorRecord*>(block);
    clone->count.store(1);
    clone->reason = nullptr;
    return clone;
}

// Loops rather than recursing, so a long chain uses no extra stack. With A caused by B, releasing
// the last reference to A also gives up A's reference to B; if B is held elsewhere, its count goes
// from 2 to 1 and the walk stops.
void ReleaseChain(ErrorRecord* record) {
    while (record != nullptr) {
        if (record->count.fetch_sub(1) != 1) return;
        // Read before Free, which destroys the record.
        ErrorRecord* reason = record->reason;
        record->ops->Free(record);
        record = reason;
    }
}

const void* RecordMessage(const ErrorRecord* record) {
    if (record->message == 0) return nullptr;
    // A value below the record's size is an offset into its block, anything else an address. A
    // copied "abc" has size header + 4 and message = header, so it resolves inside the block.
    if (record->message < record->size) return reinterpret_cast<const uint8_t*>(record) + record->message;
    return reinterpret_cast<const void*>(record->message);
}

Error::Error(uint32_t code, const char* message, const ErrorSite& site) noexcept {
    // Code 0 means no error: the handle stays empty and the message is ignored.
    if (code == 0) return;
    record = BuildRecord(code, message, site, &NarrowMessageOps);
    AddReference(record);
}

Error::Error(uint32_t code, const char16_t* message, const ErrorSite& site) noexcept {
    if (code == 0) return;
    record = BuildRecord(code, message, site, &WideMessageOps);
    AddReference(record);
}

Error Error::FromRecord(ErrorRecord* r) noexcept {
    AddReference(r);
    return AdoptRecord(r);
}

// Takes over a reference the caller already holds, whereas FromRecord adds a new one.
Error Error::AdoptRecord(ErrorRecord* r) noexcept {
    Error e;
    e.record = r;
    return e;
}

Error::Error(const Error& other) noexcept : record(other.record) { AddReference(record); }

Error::Error(Error&& other) noexcept : record(other.record) { other.record = nullptr; }

Error& Error::operator=(const Error& other) noexcept {
    // Added before the release so that self-assignment cannot free the record: a count of 1 goes
    // to 2 and back to 1.
    AddReference(other.record);
    ReleaseChain(record);
    record = other.record;
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        ReleaseChain(record);
        record = other.record;
        other.record = nullptr;
    }
    return *this;
}

Error::~Error() { ReleaseChain(record); }

uint32_t Error::GetCode() const noexcept { return record ? record->code : 0; }

std::u16string Error::GetMessage() const {
    std::u16string text;
    if (record) record->ops->GetMessage(record, text);
    return text;
}

uint64_t Error::GetSiteId() const noexcept { return record ? record->siteId : 0; }
const char* Error::GetFile() const noexcept { return record ? record->file : nullptr; }
const char* Error::GetFunction() const noexcept { return record ? record->function : nullptr; }
uint32_t Error::GetLine() const noexcept { return record ? record->line : 0; }
Error Error::GetReason() const noexcept { return record ? FromRecord(record->reason) : Error(); }

const char* Error::GetFieldNames() const noexcept { return record ? record->ops->GetFieldNames(record) : ""; }

int64_t Error::GetNumber(const char* name) const noexcept {
    return record ? record->ops->GetNumber(record, name) : 0;
}

const char* Error::GetNarrowText(const char* name) const noexcept {
    return record ? record->ops->GetNarrowText(record, name) : nullptr;
}

const char16_t* Error::GetWideText(const char* name) const noexcept {
    return record ? record->ops->GetWideText(record, name) : nullptr;
}

// The handle's reference passes to the caller, who must give it up through ReleaseChain or
// AdoptRecord.
ErrorRecord* Error::DetachRecord() noexcept {
    ErrorRecord* r = record;
    record = nullptr;
    return r;
}

// Changes the record in place only when this handle is its sole owner; otherwise the handle moves
// to a clone and other holders keep the old reason.
void SetReason(Error& error, const Error& reason) noexcept {
    ErrorRecord* r = const_cast<ErrorRecord*>(error.GetRecord());
    ErrorRecord* q = const_cast<ErrorRecord*>(reason.GetRecord());
    if (r == nullptr) return;
    // Taken before the count is read. If both arguments are the same error, its count of 1 becomes
    // 2, so a clone gets the original as reason instead of the record pointing at itself.
    AddReference(q);
    if (r->count.load() == 1) {
        ReleaseChain(r->reason);
        r->reason = q;
        return;
    }
    ErrorRecord* clone = r->ops->Clone(r);
    if (clone == nullptr) {
        // Without a clone the error keeps its old reason, and the reference taken above is
        // returned.
        ReleaseChain(q);
        return;
    }
    clone->reason = q;
    error = Error::AdoptRecord(clone);
}

const Error& EmptyError() noexcept {
    static const Error empty;
    return empty;
}

// Throws for code 0 as well, in which case the caught Error is empty.
void ThrowError(uint32_t code, const char* message, const ErrorSite& site) { throw Error(code, message, site); }

void ThrowError(uint32_t code, const char16_t* message, const ErrorSite& site) {
    throw Error(code, message, site);
}

}  // namespace Common
