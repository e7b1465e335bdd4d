#include "common/serialized_error.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "strings/utf8.h"

namespace Common {

namespace {

constexpr uint8_t kTagNarrow = 'A';
constexpr uint8_t kTagWide = 'W';
constexpr uint8_t kTagNumber = 'N';
constexpr std::string_view kFileField = "$file";
constexpr std::string_view kFunctionField = "$func";
constexpr std::string_view kLineField = "$line";
// Code and siteId: the part of a record that is always there.
constexpr size_t kRecordPrefix = 12;

// ---- Writer --------------------------------------------------------------

bool WriteInteger(Buffer& buffer, uint64_t value, size_t width) {
    uint8_t bytes[8];
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return buffer.Write(bytes, width);
}

// The text's bytes and a terminating 0.
bool WriteText(Buffer& buffer, std::string_view text) {
    return buffer.Write(text.data(), text.size()) && buffer.Write(nullptr, 1);
}

bool WriteFieldHead(Buffer& buffer, std::string_view name, uint8_t tag) {
    return WriteText(buffer, name) && buffer.Write(&tag, 1);
}

bool WriteNamedField(Buffer& buffer, const ErrorRecord* record, const std::string& name) {
    if (const char* narrow = record->ops->GetNarrowText(record, name.c_str())) {
        return WriteFieldHead(buffer, name, kTagNarrow) && WriteText(buffer, narrow);
    }
    if (const char16_t* wide = record->ops->GetWideText(record, name.c_str())) {
        std::string utf8;
        Strings::Utf16ToUtf8(utf8, wide);
        return WriteFieldHead(buffer, name, kTagWide) && WriteText(buffer, utf8);
    }
    const auto number = static_cast<uint64_t>(record->ops->GetNumber(record, name.c_str()));
    return WriteFieldHead(buffer, name, kTagNumber) && WriteInteger(buffer, number, 8);
}

bool WriteRecord(Buffer& buffer, const ErrorRecord* record) {
    if (!WriteInteger(buffer, record->code, 4) || !WriteInteger(buffer, record->siteId, 8)) return false;
    std::u16string message;
    record->ops->GetMessage(record, message);
    if (!WriteText(buffer, Strings::ToUtf8(message))) return false;

    const char* names = record->ops->GetFieldNames(record);
    for (std::string_view rest = names != nullptr ? names : ""; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!name.empty() && !WriteNamedField(buffer, record, name)) return false;
    }
    if (record->file != nullptr) {
        if (!WriteFieldHead(buffer, kFileField, kTagNarrow) || !WriteText(buffer, record->file)) return false;
    }
    if (record->function != nullptr) {
        if (!WriteFieldHead(buffer, kFunctionField, kTagNarrow) || !WriteText(buffer, record->function)) {
            return false;
        }
    }
    if (record->line != 0) {
        if (!WriteFieldHead(buffer, kLineField, kTagNumber) || !WriteInteger(buffer, record->line, 8)) return false;
    }
    return buffer.Write(nullptr, 1);
}

// ---- Parsed records ------------------------------------------------------
//
// Block: header | u32 offset of the name list | u32 offset of each generic
// field's value | UTF-16 message, 0 unit | names joined by ",", 0 byte |
// values (tag, then text and 0, UTF-16 and 0 unit, or 8 bytes) | the site's
// file and function texts, each with its 0.
// A "W" value may be preceded by one unused byte so that its UTF-16 text
// starts at an even offset and can be read in place.
//
// The site texts live in the block, so that a record owns everything it
// points at: memory read from outside is given back with the record.

const uint8_t* BlockOf(const ErrorRecord* record) { return reinterpret_cast<const uint8_t*>(record); }

uint64_t ReadInteger(const uint8_t* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

uint32_t TableEntry(const ErrorRecord* record, size_t index) {
    return static_cast<uint32_t>(ReadInteger(BlockOf(record) + kErrorHeaderSize + 4 * index, 4));
}

const char* ParsedFieldNames(const ErrorRecord* record) {
    return reinterpret_cast<const char*>(BlockOf(record) + TableEntry(record, 0));
}

// The tag byte of the value of `name`, or null. The walk never goes past
// the offset table, whatever the list holds.
const uint8_t* FindValue(const ErrorRecord* record, const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    const size_t fieldCount = (record->message - kErrorHeaderSize) / 4 - 1;
    const std::string_view wanted(name);
    std::string_view rest(ParsedFieldNames(record));
    for (size_t index = 0; index < fieldCount; ++index) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == wanted) return BlockOf(record) + TableEntry(record, index + 1);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return nullptr;
}

void ParsedMessage(const ErrorRecord* record, std::u16string& out) {
    out.assign(reinterpret_cast<const char16_t*>(BlockOf(record) + record->message));
}

int64_t ParsedNumber(const ErrorRecord* record, const char* name) {
    const uint8_t* value = FindValue(record, name);
    return value != nullptr && *value == kTagNumber ? static_cast<int64_t>(ReadInteger(value + 1, 8)) : 0;
}

const char* ParsedNarrowText(const ErrorRecord* record, const char* name) {
    const uint8_t* value = FindValue(record, name);
    return value != nullptr && *value == kTagNarrow ? reinterpret_cast<const char*>(value + 1) : nullptr;
}

const char16_t* ParsedWideText(const ErrorRecord* record, const char* name) {
    const uint8_t* value = FindValue(record, name);
    return value != nullptr && *value == kTagWide ? reinterpret_cast<const char16_t*>(value + 1) : nullptr;
}

// The copy's site texts are its own: the same offsets in the new block.
const char* InClone(const ErrorRecord* record, const ErrorRecord* clone, const char* text) {
    if (text == nullptr) return nullptr;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(record);
    return reinterpret_cast<const char*>(clone) + offset;
}

ErrorRecord* CloneParsedRecord(const ErrorRecord* record) {
    ErrorRecord* clone = CloneRecordBlock(record);
    if (clone == nullptr) return nullptr;
    clone->file = InClone(record, clone, record->file);
    clone->function = InClone(record, clone, record->function);
    return clone;
}

// ---- Reader --------------------------------------------------------------

enum class FieldKind { Generic, File, Function, Line };

struct Field {
    FieldKind kind;
    uint8_t tag;
    size_t value;   // first byte behind the tag
    size_t length;  // of the text without its 0, or 8
};

FieldKind KindOf(std::string_view name, uint8_t tag) {
    if (name == kFileField && tag == kTagNarrow) return FieldKind::File;
    if (name == kFunctionField && tag == kTagNarrow) return FieldKind::Function;
    if (name == kLineField && tag == kTagNumber) return FieldKind::Line;
    return FieldKind::Generic;
}

// The input the reader walks. Every read is checked against `end`.
struct Input {
    const uint8_t* bytes;
    size_t end;

    // Index of the first 0 byte at or behind `from`, or `end`.
    size_t FindZero(size_t from) const {
        const void* zero = std::memchr(bytes + from, 0, end - from);
        return zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : end;
    }
    const char* Text(size_t at) const { return reinterpret_cast<const char*>(bytes + at); }
};

// First pass: checks the fields from `at` up to the empty name and collects
// the generic names. False when they run past the end or a tag is unknown.
bool ScanFields(const Input& in, size_t at, std::vector<Field>& fields, std::string& names, size_t& fieldsEnd) {
    for (;;) {
        const size_t nameEnd = in.FindZero(at);
        if (nameEnd == in.end) return false;
        if (nameEnd == at) {
            fieldsEnd = at;
            return true;
        }
        const size_t tagAt = nameEnd + 1;
        if (tagAt >= in.end) return false;
        const uint8_t tag = in.bytes[tagAt];
        const size_t value = tagAt + 1;
        size_t length = 0;
        if (tag == kTagNumber) {
            if (in.end - value < 8) return false;
            length = 8;
        } else if (tag == kTagNarrow || tag == kTagWide) {
            const size_t zero = in.FindZero(value);
            if (zero == in.end) return false;
            length = zero - value;
        } else {
            return false;
        }
        const size_t next = value + length + (tag == kTagNumber ? 0 : 1);
        if (next >= in.end) return false;

        const std::string_view name(in.Text(at), nameEnd - at);
        // The name list is joined with commas, so a name holding one would
        // hand its neighbours' values to the wrong names.
        if (name.find(',') != std::string_view::npos) return false;
        const FieldKind kind = KindOf(name, tag);
        if (kind == FieldKind::Generic) {
            if (!names.empty()) names.push_back(',');
            names.append(name);
        }
        fields.push_back(Field{kind, tag, value, length});
        at = next;
    }
}

void WriteU32At(DynamicBuffer& block, size_t offset, size_t value) {
    uint8_t bytes[4];
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    block.WriteAt(offset, bytes, 4);
}

// Second pass: builds the record's block. Null when a "W" text is not
// strict UTF-8 or the block would not fit its 32-bit size.
ErrorRecord* BuildParsedRecord(const Input& in, uint32_t code, uint64_t siteId, const std::u16string& message,
                               const std::vector<Field>& fields, const std::string& names, bool isHead) {
    size_t genericCount = 0;
    for (const Field& f : fields) genericCount += f.kind == FieldKind::Generic ? 1 : 0;
    const size_t messageOffset = kErrorHeaderSize + 4 * (genericCount + 1);

    DynamicBuffer block;
    block.Write(nullptr, messageOffset);
    block.Write(message.data(), 2 * message.size());
    block.Write(nullptr, 2);
    WriteU32At(block, kErrorHeaderSize, block.GetSize());
    WriteText(block, names);

    const Field* file = nullptr;
    const Field* function = nullptr;
    uint32_t line = 0;
    size_t tableSlot = kErrorHeaderSize + 4;
    std::u16string wide;
    for (const Field& f : fields) {
        switch (f.kind) {
            case FieldKind::File:
                file = &f;
                continue;
            case FieldKind::Function:
                function = &f;
                continue;
            case FieldKind::Line:
                line = static_cast<uint32_t>(ReadInteger(in.bytes + f.value, 8));
                continue;
            case FieldKind::Generic:
                break;
        }
        if (f.tag == kTagWide) {
            if (!Strings::Utf8ToUtf16(wide, in.Text(f.value), f.length)) return nullptr;
            if (block.GetSize() % 2 == 0) block.Write(nullptr, 1);
        }
        WriteU32At(block, tableSlot, block.GetSize());
        tableSlot += 4;
        block.Write(&f.tag, 1);
        if (f.tag == kTagWide) {
            block.Write(wide.data(), 2 * wide.size());
            block.Write(nullptr, 2);
        } else {
            block.Write(in.bytes + f.value, f.length);
            if (f.tag == kTagNarrow) block.Write(nullptr, 1);
        }
    }
    const auto appendSiteText = [&](const Field* f) -> size_t {
        if (f == nullptr) return 0;
        const size_t offset = block.GetSize();
        block.Write(in.bytes + f->value, f->length);
        block.Write(nullptr, 1);
        return offset;
    };
    const size_t fileOffset = appendSiteText(file);
    const size_t functionOffset = appendSiteText(function);
    if (block.GetSize() > UINT32_MAX) return nullptr;

    const auto size = static_cast<uint32_t>(block.GetSize());
    uint8_t* bytes = block.Release();
    auto* record = new (bytes) ErrorRecord{};
    record->count.store(isHead ? 0 : 1);
    record->code = code;
    record->reason = nullptr;
    record->ops = &ParsedOps;
    record->siteId = siteId;
    record->file = fileOffset != 0 ? reinterpret_cast<const char*>(bytes + fileOffset) : nullptr;
    record->function = functionOffset != 0 ? reinterpret_cast<const char*>(bytes + functionOffset) : nullptr;
    record->line = line;
    record->size = size;
    record->message = messageOffset;
    return record;
}

// Reads the record at `at`; on success `next` is the byte behind it.
ErrorRecord* ParseRecord(const Input& in, size_t at, bool isHead, size_t& next) {
    if (in.end - at < kRecordPrefix) return nullptr;
    const auto code = static_cast<uint32_t>(ReadInteger(in.bytes + at, 4));
    if (code == 0) return nullptr;
    const uint64_t siteId = ReadInteger(in.bytes + at + 4, 8);

    const size_t messageAt = at + kRecordPrefix;
    const size_t messageEnd = in.FindZero(messageAt);
    if (messageEnd == in.end) return nullptr;
    std::u16string message;
    if (!Strings::Utf8ToUtf16(message, in.Text(messageAt), messageEnd - messageAt)) return nullptr;
    if (messageEnd + 1 >= in.end) return nullptr;

    std::vector<Field> fields;
    std::string names;
    size_t fieldsEnd = 0;
    if (!ScanFields(in, messageEnd + 1, fields, names, fieldsEnd)) return nullptr;
    ErrorRecord* record = BuildParsedRecord(in, code, siteId, message, fields, names, isHead);
    next = fieldsEnd + 1;
    return record;
}

}  // namespace

const ErrorOps ParsedOps = {FreeRecordBlock,  CloneParsedRecord, ParsedMessage,   ParsedNumber,
                            ParsedNarrowText, ParsedWideText,   ParsedFieldNames};

bool SerializeError(Buffer& buffer, const ErrorRecord* first) {
    if (!buffer.Write(&kSerializedErrorVersion, 1)) return false;
    for (const ErrorRecord* record = first; record != nullptr; record = record->reason) {
        if (!WriteRecord(buffer, record)) return false;
    }
    return true;
}

Error ParseSerializedError(const uint8_t* bytes, uint32_t size) {
    uint32_t used = 0;
    return ParseSerializedError(bytes, size, used);
}

Error ParseSerializedError(const uint8_t* bytes, uint32_t size, uint32_t& used) {
    used = 0;
    if (bytes == nullptr || size < 1 + kRecordPrefix || bytes[0] != kSerializedErrorVersion) return Error();
    const Input in{bytes, size};
    ErrorRecord* head = nullptr;
    ErrorRecord* tail = nullptr;
    try {
        size_t at = 1;
        for (;;) {
            size_t next = 0;
            ErrorRecord* record = ParseRecord(in, at, head == nullptr, next);
            if (record == nullptr) break;
            (head == nullptr ? head : tail->reason) = record;
            tail = record;
            used = static_cast<uint32_t>(next);
            if (in.end - next < kRecordPrefix) break;
            at = next;
        }
    } catch (...) {
        // Out of memory: keep what was complete.
    }
    return Error::FromRecord(head);
}

uint8_t* HandOffSerializedError(const Error& error, uint32_t& size) {
    DynamicBuffer buffer;
    SerializeError(buffer, error.GetRecord());
    if (buffer.GetSize() > UINT32_MAX) throw std::bad_alloc();
    size = static_cast<uint32_t>(buffer.GetSize());
    return buffer.Release();
}

}  // namespace Common
