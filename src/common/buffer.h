// Byte sinks for the serialized error format.
//
//   Common::DynamicBuffer buffer;
//   Common::SerializeError(buffer, error.GetRecord());
//   uint8_t* bytes = buffer.Release();  // delete[] when done
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/non_copyable.h"

namespace Common {

class Buffer {
public:
    // Appends `length` bytes, or `length` zero bytes when `bytes` is null.
    // False stops the writer; the buffers below never return it.
    virtual bool Write(const void* bytes, size_t length) = 0;
    // Overwrites at `offset`, with zeros when `bytes` is null.
    virtual void WriteAt(size_t offset, const void* bytes, size_t length) = 0;
    virtual size_t GetSize() const = 0;
    virtual ~Buffer() = default;
};

// Owns a heap array (array new) that grows by half its capacity, at least to
// what a write needs. Growth failure throws std::bad_alloc.
class DynamicBuffer : public Buffer, NonCopyable {
public:
    DynamicBuffer() = default;
    ~DynamicBuffer() override;

    bool Write(const void* bytes, size_t length) override;
    // REQUIRES: offset + length <= GetSize(); not checked.
    void WriteAt(size_t offset, const void* bytes, size_t length) override;
    size_t GetSize() const override { return length; }

    size_t GetCapacity() const { return capacity; }
    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    // Hands the array to the caller, who frees it with delete[]; the buffer
    // is empty afterwards. Null when nothing was ever written.
    uint8_t* Release();

private:
    uint8_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

// Writes into caller memory and never past `capacity`. The position always
// advances by the full length, so GetSize tells how many bytes the whole
// output needs even when only its start fitted.
class StaticBuffer : public Buffer, NonCopyable {
public:
    StaticBuffer(void* memory, size_t capacity) : memory(static_cast<uint8_t*>(memory)), capacity(capacity) {}

    bool Write(const void* bytes, size_t length) override;
    // Only the part before the capacity is written.
    void WriteAt(size_t offset, const void* bytes, size_t length) override;
    size_t GetSize() const override { return position; }

private:
    uint8_t* memory;
    size_t position = 0;
    size_t capacity;
};

}  // namespace Common
