/*
 * Pins down the serialized form of an error chain in both directions. Serialize turns an Error
 * into bytes, and Parse turns bytes into a new chain whose records hang together through reason,
 * head first. Key inputs are built without the serializer, from fixed bytes or with the Input
 * builder, so a mistake made alike in writing and reading still shows. Round trips then compare
 * code, site, message and fields, and further tests check who owns the texts of a parsed record
 * and what is kept of input that ends early or is invalid.
 */
#include "common/serialized_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer.h"
#include "common/error.h"

namespace {

using Common::DynamicBuffer;
using Common::Error;
using Common::ErrorSite;
using Bytes = std::vector<uint8_t>;

Bytes Serialize(const Error& error) {
    DynamicBuffer buffer;
    EXPECT_TRUE(Common::SerializeError(buffer, error.GetRecord()));
    return Bytes(buffer.Data(), buffer.Data() + buffer.GetSize());
}

Error Parse(const Bytes& bytes) {
    return Common::ParseSerializedError(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

size_t ChainLength(const Error& error) {
    size_t n = 0;
    for (const Common::ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->reason) ++n;
    return n;
}

// Makes a null text comparable: std::string must not be built from null, and a mismatch then
// prints readably.
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Builds serialized input by hand, one piece at a time.
class Input {
public:
    // Layout that the methods follow: a version byte, then for each record a 4-byte code, an
    // 8-byte site id, a message ended by 0, any number of fields, and an empty name that ends the
    // record. A field is a name ended by 0, a tag and a value.
    Input() : bytes{0x01} {}
    Input& Byte(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    Input& Integer(uint64_t v, size_t width) {
        // Lowest byte first, whatever the host's own order: Integer(5, 4) appends 5, 0, 0, 0.
        for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Input& Text(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return Byte(0);
    }
    Input& Record(uint32_t code, std::string_view message = "m") {
        return Integer(code, 4).Integer(0x77, 8).Text(message);
    }
    Input& Narrow(std::string_view name, std::string_view value) { return Text(name).Byte('A').Text(value); }
    // Narrow and Wide differ only in the tag; a wide value also travels as UTF-8 ended by 0 and
    // becomes UTF-16 when parsed.
    Input& Wide(std::string_view name, std::string_view value) { return Text(name).Byte('W').Text(value); }
    Input& Number(std::string_view name, uint64_t value) { return Text(name).Byte('N').Integer(value, 8); }
    // A single 0 reads as an empty name and closes the record, which is why empty names must not
    // be written as fields.
    Input& End() { return Byte(0); }

    Bytes bytes;
};

constexpr ErrorSite kWorkedSite{0x44B213701CB44329ull, nullptr, "InitQueues", 60};

Bytes WorkedExampleBytes() {
    Bytes b = {0x01, 0x03, 0x00, 0xB9, 0x02, 0x29, 0x43, 0xB4, 0x1C, 0x70, 0x13, 0xB2, 0x44,
               0x61, 0x62, 0x63, 0x00, 0x24, 0x6D, 0x6F, 0x64, 0x75, 0x6C, 0x65, 0x00, 0x41};
    b.insert(b.end(), Common::ModuleId, Common::ModuleId + std::strlen(Common::ModuleId));
    const Bytes tail = {0x00, 0x24, 0x66, 0x75, 0x6E, 0x63, 0x00, 0x41, 0x49, 0x6E, 0x69, 0x74,
                        0x51, 0x75, 0x65, 0x75, 0x65, 0x73, 0x00, 0x24, 0x6C, 0x69, 0x6E, 0x65,
                        0x00, 0x4E, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(SerializedError, WorkedExampleByteForByteAndBack) {
    const Error error(0x2B90003, "abc", kWorkedSite);
    const Bytes expected = WorkedExampleBytes();
    // The fixed parts have 26 and 35 bytes; only the module id between them varies in length.
    ASSERT_EQ(expected.size(), 61 + std::strlen(Common::ModuleId));
    EXPECT_EQ(Serialize(error), expected);

    const Error parsed = Parse(expected);
    ASSERT_EQ(ChainLength(parsed), 1u);
    EXPECT_EQ(parsed.GetCode(), 0x2B90003u);
    EXPECT_EQ(parsed.GetSiteId(), 0x44B213701CB44329ull);
    EXPECT_EQ(parsed.GetMessage(), u"abc");
    EXPECT_EQ(parsed.GetFile(), nullptr);
    EXPECT_EQ(Text(parsed.GetFunction()), "InitQueues");
    EXPECT_EQ(parsed.GetLine(), 60u);
    // The module stays an ordinary field, while function and line have moved into the site and are
    // absent from the names.
    EXPECT_EQ(Text(parsed.GetFieldNames()), "$module");
    EXPECT_EQ(Text(parsed.GetNarrowText("$module")), Common::ModuleId);
    EXPECT_EQ(parsed.GetRecord()->ops, &Common::ParsedOps);
    EXPECT_EQ(parsed.GetRecord()->count.load(), 1u);
    // Written again, the parsed record keeps the first writer's module.
    EXPECT_EQ(Serialize(parsed), expected);
}

TEST(SerializedError, StaticBufferKeepsTheStartAndTellsTheFullLength) {
    const Bytes expected = WorkedExampleBytes();
    uint8_t memory[16];
    std::memset(memory, 0xEE, sizeof(memory));
    // The buffer is told of 10 bytes out of 16, so the last six, preset to 0xEE, show any write
    // past the limit. Being cut is not a failure: the call returns true and GetSize gives the
    // length a large enough buffer needs.
    Common::StaticBuffer buffer(memory, 10);
    EXPECT_TRUE(Common::SerializeError(buffer, Error(0x2B90003, "abc", kWorkedSite).GetRecord()));
    EXPECT_EQ(buffer.GetSize(), expected.size());
    EXPECT_EQ(Bytes(memory, memory + 10), Bytes(expected.begin(), expected.begin() + 10));
    EXPECT_EQ(Bytes(memory + 10, memory + 16), Bytes(6, 0xEE));
}

TEST(SerializedError, HandOffGivesTheHostTheBytes) {
    uint32_t size = 0;
    // An empty error still gives one byte, the version, so the host gets a real array to release
    // with delete[].
    std::unique_ptr<uint8_t[]> empty(Common::HandOffSerializedError(Error(), size));
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(empty[0], 0x01);

    std::unique_ptr<uint8_t[]> bytes(Common::HandOffSerializedError(Error(0x2B90003, "abc", kWorkedSite), size));
    EXPECT_EQ(Bytes(bytes.get(), bytes.get() + size), WorkedExampleBytes());
}

TEST(SerializedError, NarrowMessageBytesBecomeUtf8) {
    const Bytes bytes = Serialize(Error(0xE60005, "\xE9", ErrorSite{1, nullptr, nullptr, 0}));
    // version, code, siteId, then the message.
    ASSERT_GE(bytes.size(), 16u);
    // The message starts at 1 + 4 + 8 = 13. The single byte 0xE9 is taken as U+00E9, which takes
    // two bytes in UTF-8, C3 A9.
    EXPECT_EQ(Bytes(bytes.begin() + 13, bytes.begin() + 16), (Bytes{0xC3, 0xA9, 0x00}));
    EXPECT_EQ(Parse(bytes).GetMessage(), u"\u00E9");
}

// Head first: a narrow message with a full site, a wide message with
// characters outside ASCII and a line of 0, a record without message or site.
Error ThreeRecordChain() {
    Error head(0x2B90003, "Failed to create queue",
               ErrorSite{0x1111, "src/http/pendra/delivery_manager.cpp", "InitQueues", 60});
    Error middle(0x1B90005, u"Grüße \u20AC \U0001F600", ErrorSite{0x2222, "src/sqlite/command.cpp", "CompileQuery", 0});
    Error last(0xE60003, static_cast<const char*>(nullptr), ErrorSite{0, nullptr, nullptr, 0});
    // Linked from the tail up. SetReason on a shared record works on a copy, so setting middle's
    // reason after head had taken middle would leave head with the record that has no reason.
    Common::SetReason(middle, last);
    Common::SetReason(head, middle);
    return head;
}

TEST(SerializedError, ThreeRecordChainRoundTrip) {
    const Error chain = ThreeRecordChain();
    const Bytes bytes = Serialize(chain);
    const Error parsed = Parse(bytes);
    ASSERT_EQ(ChainLength(parsed), 3u);
    const Common::ErrorRecord* p = parsed.GetRecord();
    for (const Common::ErrorRecord* r = chain.GetRecord(); r != nullptr; r = r->reason, p = p->reason) {
        SCOPED_TRACE(r->code);
        EXPECT_EQ(p->code, r->code);
        EXPECT_EQ(p->siteId, r->siteId);
        std::u16string want, got;
        r->ops->GetMessage(r, want);
        p->ops->GetMessage(p, got);
        EXPECT_EQ(got, want);
        EXPECT_EQ(Text(p->file), Text(r->file));
        EXPECT_EQ(Text(p->function), Text(r->function));
        EXPECT_EQ(p->line, r->line);
        EXPECT_EQ(p->count.load(), 1u);
        EXPECT_EQ(Text(p->ops->GetNarrowText(p, "$module")), Common::ModuleId);
    }
    EXPECT_EQ(Serialize(parsed), bytes);
}

bool InsideBlock(const Common::ErrorRecord* record, const char* text) {
    const auto at = reinterpret_cast<uintptr_t>(text);
    const auto block = reinterpret_cast<uintptr_t>(record);
    // Addresses are compared as integers because ordering pointers into different blocks is
    // unspecified. The end is exclusive, and a null text counts as outside, so callers allow for
    // null first.
    return at >= block && at < block + record->size;
}

// A parsed record owns its site texts: they outlive the bytes read, they lie
// in its own block (given back with it), and a copy made to change its
// reason has texts of its own that outlive the original record.
TEST(SerializedError, ParsedSiteTextsBelongToTheirRecordAndItsCopies) {
    Error parsed;
    {
        const Bytes bytes = Serialize(ThreeRecordChain());
        // The bytes die at the end of this block, so a text still pointing into them would show up
        // below.
        parsed = Parse(bytes);
    }
    ASSERT_EQ(ChainLength(parsed), 3u);
    for (const Common::ErrorRecord* p = parsed.GetRecord(); p != nullptr; p = p->reason) {
        SCOPED_TRACE(p->code);
        EXPECT_TRUE(p->file == nullptr || InsideBlock(p, p->file));
        EXPECT_TRUE(p->function == nullptr || InsideBlock(p, p->function));
    }

    Error copy = parsed;
    // copy and parsed share one record until here. Changing the reason must give copy a block of
    // its own, or parsed would change too.
    Common::SetReason(copy, Error(0xE60005, "other", ErrorSite{1, nullptr, nullptr, 0}));
    ASSERT_NE(copy.GetRecord(), parsed.GetRecord());
    // Drops the original record, so the texts read next can only be the copy's.
    parsed = Error();
    EXPECT_TRUE(InsideBlock(copy.GetRecord(), copy.GetFile()));
    EXPECT_TRUE(InsideBlock(copy.GetRecord(), copy.GetFunction()));
    EXPECT_EQ(Text(copy.GetFile()), "src/http/pendra/delivery_manager.cpp");
    EXPECT_EQ(Text(copy.GetFunction()), "InitQueues");
    EXPECT_EQ(copy.GetLine(), 60u);
    EXPECT_EQ(copy.GetMessage(), u"Failed to create queue");
}

TEST(SerializedError, TruncationKeepsExactlyTheCompletedRecords) {
    const Error chain = ThreeRecordChain();
    const Bytes bytes = Serialize(chain);
    // A chain's bytes are the version byte plus its records' bytes, so the
    // tails' lengths give where each record ends.
    const size_t secondAndThird = Serialize(chain.GetReason()).size() - 1;
    const size_t third = Serialize(chain.GetReason().GetReason()).size() - 1;
    // Take records of A, B and C bytes: the total is 1 + A + B + C, and taking off B + C leaves 1
    // + A, the end of the first.
    const size_t ends[] = {bytes.size() - secondAndThird, bytes.size() - third, bytes.size()};
    const uint32_t codes[] = {0x2B90003, 0x1B90005, 0xE60003};
    // Every length is tried, from no bytes with a null pointer to the complete input; a record
    // counts only once its last byte is there.
    for (size_t length = 0; length <= bytes.size(); ++length) {
        size_t complete = 0;
        while (complete < 3 && ends[complete] <= length) ++complete;
        // A copy of exactly `length` bytes, so reading further is caught.
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[length + 1]);
        std::memcpy(prefix.get(), bytes.data(), length);
        const Error parsed =
            Common::ParseSerializedError(length == 0 ? nullptr : prefix.get(), static_cast<uint32_t>(length));
        ASSERT_EQ(ChainLength(parsed), complete) << "at length " << length;
        size_t i = 0;
        for (const Common::ErrorRecord* r = parsed.GetRecord(); r != nullptr; r = r->reason)
            EXPECT_EQ(r->code, codes[i++]);
    }
}

TEST(SerializedError, MalformedInputKeepsTheRecordsBefore) {
    const Input good = Input().Record(7).Narrow("k", "v").End();
    auto after = [&good](const Input& tail) {
        Input in = good;
        // The tail's own version byte is left out, as only the first byte of the whole input is
        // one.
        in.bytes.insert(in.bytes.end(), tail.bytes.begin() + 1, tail.bytes.end());
        return in.bytes;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        size_t records;
    };
    Bytes wrongVersion = good.bytes;
    wrongVersion[0] = 0x02;
    // A record is taken whole or not at all, and reading stops at the first bad one. The smallest
    // has 14 bytes after the version: 4 + 8 and two zeros, one for an empty message and one for
    // the end. A comma in a name would be ambiguous in the list that GetFieldNames joins with
    // commas.
    const Case cases[] = {
        {"no bytes", {}, 0},
        {"wrong version", wrongVersion, 0},
        {"twelve bytes", Bytes(good.bytes.begin(), good.bytes.begin() + 12), 0},
        {"smallest record", Input().Record(7, "").End().bytes, 1},
        {"first code 0", Input().Record(0).End().bytes, 0},
        {"later code 0", after(Input().Record(0).End()), 1},
        {"unknown tag", after(Input().Record(8).Text("k").Byte('X').Text("v").End()), 1},
        {"W value not UTF-8", after(Input().Record(8).Wide("w", "\xFF").End()), 1},
        {"W value overlong", after(Input().Record(8).Wide("w", "\xC0\xAF").End()), 1},
        {"message not UTF-8", after(Input().Record(8, "\xE9t\xE9").End()), 1},
        {"message without its 0", after(Input().Integer(8, 4).Integer(1, 8).Byte('m')), 1},
        {"fields without their end", after(Input().Record(8).Narrow("k", "v")), 1},
        {"eleven trailing bytes", after(Input().Integer(8, 4).Integer(1, 7)), 1},
        {"name with a comma", after(Input().Record(8).Narrow("a,b", "v").End()), 1},
        {"twelve trailing bytes", after(Input().Integer(8, 4).Integer(1, 8)), 1},
        {"two good records", after(Input().Record(8).End()), 2},
    };
    for (const Case& c : cases) {
        const Error parsed = Common::ParseSerializedError(c.bytes.empty() ? nullptr : c.bytes.data(),
                                                          static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(ChainLength(parsed), c.records) << c.what;
        if (c.records > 0) {
            EXPECT_EQ(parsed.GetCode(), 7u) << c.what;
        }
    }
}

TEST(SerializedError, FieldsAnswerByNameAndTag) {
    // A site name counts as site data only with the expected tag: A for $file and $func, N for
    // $line. Otherwise it stays a generic field, so $file appears here both ways and the wide
    // $func leaves GetFunction null. A $line of 0x100000007 keeps its low 32 bits, 7.
    const Input in = Input()
                         .Record(9, "msg")
                         .Number("$file", 42)  // not the site: wrong tag
                         .Narrow("$file", "src/a.cpp")
                         .Wide("$func", "Grüße")  // generic too
                         .Number("$line", 0x100000007ull)
                         .Narrow("text", "plain")
                         .Wide("odd", "\xC3\xA9t\xC3\xA9")
                         .Wide("even", "x")
                         .Number("count", static_cast<uint64_t>(-5))
                         .End();
    const Error parsed = Parse(in.bytes);
    ASSERT_EQ(ChainLength(parsed), 1u);
    EXPECT_EQ(Text(parsed.GetFile()), "src/a.cpp");
    EXPECT_EQ(parsed.GetFunction(), nullptr);
    EXPECT_EQ(parsed.GetLine(), 7u);
    EXPECT_EQ(Text(parsed.GetFieldNames()), "$file,$func,text,odd,even,count");
    EXPECT_EQ(parsed.GetNumber("$file"), 42);
    // The narrow $file went to the site and is not found by field name; what is left under that
    // name is a number.
    EXPECT_EQ(parsed.GetNarrowText("$file"), nullptr);
    EXPECT_EQ(Text(parsed.GetNarrowText("text")), "plain");
    EXPECT_EQ(parsed.GetNumber("text"), 0);
    EXPECT_EQ(parsed.GetWideText("text"), nullptr);
    EXPECT_EQ(parsed.GetNumber("count"), -5);
    EXPECT_EQ(parsed.GetNarrowText("nothing"), nullptr);
    EXPECT_EQ(parsed.GetNumber(""), 0);
    for (const char* name : {"$func", "odd", "even"}) {
        const char16_t* wide = parsed.GetWideText(name);
        ASSERT_NE(wide, nullptr) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % alignof(char16_t), 0u) << name;
    }
    EXPECT_EQ(std::u16string(parsed.GetWideText("$func")), u"Grüße");
    EXPECT_EQ(std::u16string(parsed.GetWideText("odd")), u"été");
    EXPECT_EQ(std::u16string(parsed.GetWideText("even")), u"x");
    EXPECT_EQ(parsed.GetMessage(), u"msg");

    // The generic "$file" stays generic when written again.
    const Error again = Parse(Serialize(parsed));
    EXPECT_EQ(again.GetNumber("$file"), 42);
    EXPECT_EQ(Text(again.GetFile()), "src/a.cpp");
    EXPECT_EQ(again.GetLine(), 7u);
    EXPECT_EQ(std::u16string(again.GetWideText("odd")), u"été");
}

TEST(SerializedError, SerializingSkipsEmptyNamesAndWritesNoLineOfZero) {
    // A kind whose names list has empty entries and whose unknown names fall
    // back to numbers.
    static const Common::ErrorOps ops = {
        Common::FreeRecordBlock,
        Common::CloneRecordBlock,
        [](const Common::ErrorRecord*, std::u16string& out) { out.clear(); },
        [](const Common::ErrorRecord*, const char* name) -> int64_t { return std::strcmp(name, "n") == 0 ? 3 : 0; },
        [](const Common::ErrorRecord*, const char*) -> const char* { return nullptr; },
        [](const Common::ErrorRecord*, const char* name) -> const char16_t* {
            return std::strcmp(name, "w") == 0 ? u"\u00E9" : nullptr;
        },
        [](const Common::ErrorRecord*) { return "n,,w,"; },
    };
    Common::ErrorRecord* record = Common::AllocateRecord(80, 5, &ops, ErrorSite{2, nullptr, nullptr, 0});
    ASSERT_NE(record, nullptr);
    const Error error = Error::FromRecord(record);
    // The empty message still costs its 0. Site texts are null and the line is 0, so no field is
    // written for them; n, having no text of either kind, becomes the number 3.
    const Bytes expected =
        Input().Integer(5, 4).Integer(2, 8).Text("").Number("n", 3).Text("w").Byte('W').Text("\xC3\xA9").End().bytes;
    EXPECT_EQ(Serialize(error), expected);
}

}  // namespace
