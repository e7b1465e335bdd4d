// Feeds arbitrary bytes to ParseSerializedError. Beyond the sanitizers'
// checks it asks every parsed record for all it holds, and checks that what
// was parsed survives writing and reading again: the second writing must give
// the bytes of the first.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/error.h"
#include "common/serialized_error.h"
#include "fuzz_check.h"

namespace {

using Fuzz::Require;

bool SameText(const char* a, const char* b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Reads every field the record names, the way a host or a log would.
size_t Exercise(const Common::ErrorRecord* record) {
    size_t touched = 0;
    std::u16string message;
    record->ops->GetMessage(record, message);
    touched += message.size();
    const std::string names = record->ops->GetFieldNames(record);
    for (size_t at = 0; at <= names.size();) {
        size_t comma = names.find(',', at);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(at, comma - at);
        touched += static_cast<size_t>(record->ops->GetNumber(record, name.c_str()) & 1);
        if (const char* narrow = record->ops->GetNarrowText(record, name.c_str())) touched += std::strlen(narrow);
        if (const char16_t* wide = record->ops->GetWideText(record, name.c_str())) {
            touched += std::u16string(wide).size();
        }
        at = comma + 1;
    }
    return touched;
}

std::vector<uint8_t> Serialize(const Common::Error& error) {
    Common::DynamicBuffer buffer;
    Require(Common::SerializeError(buffer, error.GetRecord()), "a dynamic buffer refused a write");
    return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    const Common::Error parsed = Common::ParseSerializedError(data, static_cast<uint32_t>(size));
    volatile size_t sink = 0;
    for (const Common::ErrorRecord* r = parsed.GetRecord(); r != nullptr; r = r->reason) sink = sink + Exercise(r);

    // A record shared by two values is copied when one of them changes.
    Common::Error copy = parsed;
    Common::SetReason(copy, Common::Error());
    if (!copy.IsEmpty()) sink = sink + Exercise(copy.GetRecord());

    const std::vector<uint8_t> once = Serialize(parsed);
    const Common::Error again = Common::ParseSerializedError(once.data(), static_cast<uint32_t>(once.size()));
    const Common::ErrorRecord* a = parsed.GetRecord();
    const Common::ErrorRecord* b = again.GetRecord();
    for (; a != nullptr && b != nullptr; a = a->reason, b = b->reason) {
        Require(a->code == b->code && a->siteId == b->siteId && a->line == b->line, "code, siteId or line");
        Require(SameText(a->file, b->file) && SameText(a->function, b->function), "file or function");
        std::u16string ma, mb;
        a->ops->GetMessage(a, ma);
        b->ops->GetMessage(b, mb);
        Require(ma == mb, "message");
    }
    Require(a == nullptr && b == nullptr, "number of records");
    Require(Serialize(again) == once, "bytes written again");

    // A static buffer holds the start and still counts the whole length.
    std::vector<uint8_t> half(once.size() / 2);
    Common::StaticBuffer buffer(half.data(), half.size());
    Common::SerializeError(buffer, parsed.GetRecord());
    Require(buffer.GetSize() == once.size(), "static buffer size");
    Require(half.empty() || std::memcmp(half.data(), once.data(), half.size()) == 0, "static buffer bytes");
    return 0;
}
