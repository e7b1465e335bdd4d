// Common::Error: the error value thrown by every internal operation.
//
// A value is one pointer to a shared, reference-counted ErrorRecord (null is
// the empty error, "no error"). Copying adds one reference with an atomic add;
// a record may hold the error that caused it as its `reason`, so one value
// carries a whole chain.
//
//   throw Common::Error(0x2B90003, "Failed to create queue", PN_SITE);
//   ...
//   catch (const Common::Error& e) { return e.GetCode(); }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error_site.h"

namespace Common {

struct ErrorOps;

// One heap block: this 80-byte header, then whatever the record's kind keeps
// behind it (a copied message, field values).
struct ErrorRecord {
    std::atomic<uint64_t> count;
    uint32_t code;
    ErrorRecord* reason;  // owned reference to the cause, or null
    const ErrorOps* ops;
    uint64_t siteId;
    const char* file;      // outlives the record (a literal), or lies inside its block
    const char* function;  // same
    uint32_t line;
    uint32_t size;         // of the whole block, header included
    // Null: no message. Below `size`: offset into the block. Otherwise: the
    // address of text outside the block (a catalog text).
    uintptr_t message;
    uint64_t reserved;
};
static_assert(sizeof(ErrorRecord) == 80, "the record header is 80 bytes");
constexpr uint32_t kErrorHeaderSize = sizeof(ErrorRecord);

// The kind of a record: seven operations, each taking the record first.
struct ErrorOps {
    void (*Free)(ErrorRecord* record);
    ErrorRecord* (*Clone)(const ErrorRecord* record);  // null when out of memory
    void (*GetMessage)(const ErrorRecord* record, std::u16string& out);
    int64_t (*GetNumber)(const ErrorRecord* record, const char* name);
    const char* (*GetNarrowText)(const ErrorRecord* record, const char* name);
    const char16_t* (*GetWideText)(const ErrorRecord* record, const char* name);
    const char* (*GetFieldNames)(const ErrorRecord* record);
};

// Names this build of the library; every record built here answers it for
// the field "$module".
extern const char* const ModuleId;

// Record kinds built by this unit, and the building blocks other kinds use.
extern const ErrorOps NarrowMessageOps;
extern const ErrorOps WideMessageOps;
ErrorRecord* OutOfMemoryRecord();

// Allocates a zeroed block of `size` bytes (array new, no throw) with the
// header filled in: count 0, no reason, no message. Null when out of memory.
ErrorRecord* AllocateRecord(uint32_t size, uint32_t code, const ErrorOps* ops, const ErrorSite& site);
void FreeRecordBlock(ErrorRecord* record);          // the Free of every heap kind
ErrorRecord* CloneRecordBlock(const ErrorRecord* record);  // the Clone of every heap kind
void ReleaseChain(ErrorRecord* record);             // drops one reference, frees what reaches zero
// The message pointer of a record: a position inside the block or an address.
const void* RecordMessage(const ErrorRecord* record);

class Error {
public:
    Error() noexcept = default;
    Error(uint32_t code, const char* message, const ErrorSite& site) noexcept;
    Error(uint32_t code, const char16_t* message, const ErrorSite& site) noexcept;
    // Takes one new reference to `record` (may be null).
    static Error FromRecord(ErrorRecord* record) noexcept;
    // Adopts a reference the caller already holds.
    static Error AdoptRecord(ErrorRecord* record) noexcept;

    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept;
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    virtual ~Error();

    bool IsEmpty() const noexcept { return record == nullptr; }
    explicit operator bool() const noexcept { return record != nullptr; }

    uint32_t GetCode() const noexcept;
    std::u16string GetMessage() const;
    uint64_t GetSiteId() const noexcept;
    const char* GetFile() const noexcept;
    const char* GetFunction() const noexcept;
    uint32_t GetLine() const noexcept;
    Error GetReason() const noexcept;

    const char* GetFieldNames() const noexcept;
    int64_t GetNumber(const char* name) const noexcept;
    const char* GetNarrowText(const char* name) const noexcept;
    const char16_t* GetWideText(const char* name) const noexcept;

    const ErrorRecord* GetRecord() const noexcept { return record; }
    // Hands the reference over to the caller; the value becomes empty.
    ErrorRecord* DetachRecord() noexcept;

private:
    ErrorRecord* record = nullptr;
};

// Makes `reason` the cause of `error`: in place when `error` is the record's
// only owner, on a copy otherwise. When the copy cannot be made the reason is
// dropped and `error` is left as it was.
void SetReason(Error& error, const Error& reason) noexcept;

// The process-wide empty error value.
const Error& EmptyError() noexcept;

[[noreturn]] void ThrowError(uint32_t code, const char* message, const ErrorSite& site);
[[noreturn]] void ThrowError(uint32_t code, const char16_t* message, const ErrorSite& site);

}  // namespace Common
