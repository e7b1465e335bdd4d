/*
 * Checks how an error that a VFS reports as Base64 text becomes the reason of the library's own
 * error. The strict decoder is tested alone first, then the parser on a raw buffer, then the whole
 * way: ReportingVfsTest makes a copy of the default VFS the new default, the copy hands out
 * gReport, and a failing compile or open picks that up. The reports are built by SerializedChain
 * and EncodeBase64 here, not by the library, so that the format is checked against a second
 * writing of it. gReport is shared by the fixture, its callback and the tests, and has to be set
 * before the call that fails.
 */
#include "sqlite/error_transfer.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sqlite/sqlite_test_util.h"

namespace {

using SqliteTest::CatchError;
using SqliteTest::ExpectSite;
using SqliteTest::Message;

constexpr char kTransferUnit[] = "src/sqlite/error_transfer.cpp";

// A literal ends at its first zero here, so expected bytes that hold a 0 are written as lists
// instead.
std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The decoder has no other sign of failure than an empty result, so `bytes` is empty wherever
// `decodes` is false, and empty text counts as not decodable.
struct DecodeCase {
    std::string text;
    bool decodes;
    std::vector<uint8_t> bytes;
};

TEST(DecodeBase64Test, DecodesStrictPaddingAndSkipsBlanks) {
    const std::vector<DecodeCase> cases = {
        // RFC 4648, section 10.
        {"Zg==", true, Bytes("f")},
        {"Zm8=", true, Bytes("fo")},
        {"Zm9v", true, Bytes("foo")},
        {"Zm9vYg==", true, Bytes("foob")},
        {"Zm9vYmE=", true, Bytes("fooba")},
        {"Zm9vYmFy", true, Bytes("foobar")},
        // Every bit pattern of the alphabet, bytes of 128 and above.
        {"+/+/", true, {0xFB, 0xFF, 0xBF}},
        {"/w==", true, {0xFF}},
        {"gIA=", true, {0x80, 0x80}},
        {"AAAA", true, {0, 0, 0}},
        {"AQ==", true, {1}},
        // Blanks are skipped wherever they stand.
        {" Zm\r\n9v\tYmFy\n", true, Bytes("foobar")},
        {"Zg= =", true, Bytes("f")},
        {"Zg==\r\n \t", true, Bytes("f")},
        {"Zm8=  \n", true, Bytes("fo")},
        // No bytes: empty, blank, or not decodable.
        {"", false, {}},
        {" \t\r\n", false, {}},
        {"Z", false, {}},
        {"Zg", false, {}},
        {"Zm8", false, {}},
        {"abc", false, {}},
        {"Zg=", false, {}},
        {"Zg= ", false, {}},
        {"Zg=x", false, {}},
        {"=", false, {}},
        {"====", false, {}},
        {"Z===", false, {}},
        {"Zm9v=", false, {}},
        {"Zm8==", false, {}},
        {"Zg==Zg==", false, {}},
        {"Zg== x", false, {}},
        {"Zm9v!", false, {}},
        {"Zm-_", false, {}},
        {"Zm9v\v", false, {}},
        {std::string("Zm\0v", 4), false, {}},
        {"Zm9v\x80", false, {}},
        {"Zm9v\xC3\xA9", false, {}},
        {"\xFFZm9v", false, {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        const std::vector<uint8_t> bytes = Sqlite::DecodeBase64(c.text);
        EXPECT_EQ(!bytes.empty(), c.decodes);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// The serialized error format, written out byte by byte: version 01, then
// per record its code, site id, message, "$func" and "$line", and the 0 that
// ends its fields.
class SerializedChain {
public:
    SerializedChain() { bytes.push_back(0x01); }
    // Records are written outermost first: each further one is the reason of the one before it.
    // Nothing marks the last record, so the chain ends with the bytes, or with zeros after them.
    SerializedChain& Record(uint32_t code, const std::string& message, const std::string& function, uint32_t line) {
        Put(code, 4);
        Put(0x44B213701CB44300ull + line, 8);
        Text(message);
        Text("$func");
        // The letter after a field's name tells how its value is stored: A comes before text ended
        // by a zero, N before a number of 8 bytes.
        bytes.push_back('A');
        Text(function);
        Text("$line");
        bytes.push_back('N');
        Put(line, 8);
        bytes.push_back(0);
        return *this;
    }
    const std::string& Get() const { return bytes; }

private:
    // Lowest byte first, whatever the byte order of the machine: 0x2B90005 in 4 bytes is 05 00 B9
    // 02.
    void Put(uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    }
    void Text(const std::string& text) {
        bytes += text;
        bytes.push_back(0);
    }
    std::string bytes;
};

// Three bytes become four characters, and a short last group is padded. The single byte "f" (0x66)
// makes the group 0x660000, whose upper two sixes of bits are 25 and 32, so the text is "Zg==".
std::string EncodeBase64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast comes first because char may be signed: a byte such as 0xFF would otherwise
        // widen to a negative number and set bits outside its place in the group.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        text.push_back(kAlphabet[(group >> 18) & 63]);
        text.push_back(kAlphabet[(group >> 12) & 63]);
        text.push_back(i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        text.push_back(i + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return text;
}

std::string ReportChain() {
    return SerializedChain()
        .Record(0x2B90005, "Invalid report interface provided", "InitQueues", 61)
        .Record(0x2B90003, "Failed to create queue", "CreateQueue", 7)
        .Get();
}

// Holds the same values as ReportChain, so the two change together. The last check shows that the
// chain ends after its second record.
void ExpectReportChain(const Common::Error& reason) {
    EXPECT_EQ(reason.GetCode(), 0x2B90005u);
    EXPECT_EQ(Message(reason), "Invalid report interface provided");
    EXPECT_EQ(SqliteTest::Text(reason.GetFunction()), "InitQueues");
    EXPECT_EQ(reason.GetLine(), 61u);
    EXPECT_EQ(reason.GetSiteId(), 0x44B213701CB44300ull + 61);
    EXPECT_EQ(reason.GetReason().GetCode(), 0x2B90003u);
    EXPECT_EQ(Message(reason.GetReason()), "Failed to create queue");
    EXPECT_TRUE(reason.GetReason().GetReason().IsEmpty());
}

// What the reporting VFS writes into the buffer of its last-error entry.
std::string gReport;

int ReportLastError(sqlite3_vfs*, int size, char* buffer) {
    // SQLite itself asks for the errno with no buffer at all.
    if (buffer != nullptr && size > 0) {
        // No closing zero is written. A shorter report ends where the caller's buffer already
        // holds a zero, and one as long as the buffer has no end but the size.
        std::memcpy(buffer, gReport.data(), std::min(gReport.size(), static_cast<size_t>(size)));
    }
    return 0;
}

// A copy of SQLite's default VFS that reports gReport, registered as the
// default so that OpenConnection opens on it.
class ReportingVfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The original has to be looked up before the copy is registered, because from then on the
        // default is the copy.
        original = sqlite3_vfs_find(nullptr);
        ASSERT_NE(original, nullptr);
        reporting = *original;
        reporting.zName = "pendra-reporting";
        reporting.xGetLastError = ReportLastError;
        ASSERT_EQ(sqlite3_vfs_register(&reporting, 1), SQLITE_OK);
    }
    // Registering the original again makes it the default once more. The copy is a member of the
    // fixture, so it must leave SQLite's list before the fixture is destroyed, or the list would
    // point to freed memory. The tests' connections are locals and are closed by then.
    void TearDown() override {
        sqlite3_vfs_register(original, 1);
        sqlite3_vfs_unregister(&reporting);
        gReport.clear();
    }

    sqlite3_vfs* original = nullptr;
    sqlite3_vfs reporting{};
    TestSupport::TempPath path{"reporting"};
};

struct ReportCase {
    const char* name;
    std::string report;
    uint32_t code;  // of the reason; 0: no reason
    std::string message;
    const char* site;  // of a 0x1B9000D reason
};

TEST_F(ReportingVfsTest, LibraryErrorTakesWhatTheVfsReportsAsReason) {
    const std::string chain = EncodeBase64(ReportChain());
    std::string broken = chain;
    // Works from the end to the front, so that an insertion does not shift the places still to
    // come. Steps of 7 fall inside groups of four as well as between them, and alternate between
    // odd and even, so both kinds of blanks are used.
    for (size_t at = broken.size() - 3; at >= 7; at -= 7) broken.insert(at, at % 2 ? "\r\n" : " \t");
    broken += " \n";
    // 1536 bytes give 2048 characters of Base64 with no padding: the chain,
    // then zeros, which end it.
    std::string filled = ReportChain();
    filled.resize(1536, '\0');
    const std::string full = EncodeBase64(filled);
    // The full report has to fill the buffer exactly; if the size of the buffer changes, this
    // stops the test before the case loses its point.
    ASSERT_EQ(full.size(), Sqlite::kVfsErrorBufferSize);

    // The site tells which stage gave up: ParseErrorFromRawBuffer when the text is not Base64,
    // DeserializeError when it decodes but holds no valid record. Either way the text that was at
    // hand becomes the message, up to its first zero. The lone byte 1 is a version with no
    // records, which means no error.
    const std::vector<ReportCase> cases = {
        {"nothing written", "", 0x1B9000D, "", "ParseErrorFromRawBuffer"},
        {"the byte 1", "AQ==", 0, "", nullptr},
        {"a serialized chain", chain, 0x2B90005, "", nullptr},
        {"with blanks and line breaks", broken, 0x2B90005, "", nullptr},
        {"all 2048 bytes without a zero", full, 0x2B90005, "", nullptr},
        {"plain text", "abc", 0x1B9000D, "abc", "ParseErrorFromRawBuffer"},
        {"text cut at its zero", std::string("disk \xE9\0AQ==", 10), 0x1B9000D, "disk \xC3\xA9",
         "ParseErrorFromRawBuffer"},
        {"bytes that are no record", EncodeBase64("not an error"), 0x1B9000D, "not an error", "DeserializeError"},
        {"a record of code 0", EncodeBase64(std::string("\x01\0\0\0\0\0\0\0\0\0\0\0\0x\0\0", 16)), 0x1B9000D, "\x01",
         "DeserializeError"},
    };
    auto connection = Sqlite::OpenConnection(Strings::ToUtf16(path.str()));
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        gReport = c.report;
        // The misspelled statement fails to compile, which makes the library ask the VFS for its
        // report.
        const Common::Error error = CatchError([&] { connection->CreateCommand(u"SELEC 1"); });
        ASSERT_EQ(error.GetCode(), 0x1B90001u);
        const Common::Error reason = error.GetReason();
        EXPECT_EQ(reason.GetCode(), c.code);
        if (c.code == 0x2B90005) ExpectReportChain(reason);
        if (c.code == 0x1B9000D) {
            EXPECT_EQ(Message(reason), c.message);
            ExpectSite(reason, c.site, kTransferUnit);
            EXPECT_TRUE(reason.GetReason().IsEmpty());
        }
    }
}

TEST_F(ReportingVfsTest, FailedOpenTakesTheReportOfTheVfsItWasOpenedWith) {
    gReport = EncodeBase64(ReportChain());
    const std::string missing = TestSupport::TempDirectory() + "/missing-" + std::to_string(getpid()) + "/x.db";
    const Common::Error error = CatchError([&] { Sqlite::OpenConnection(Strings::ToUtf16(missing)); });
    EXPECT_EQ(error.GetCode(), 0x1B90002u);
    EXPECT_EQ(error.GetReason().GetCode(), 0x1B90001u);
    // The report is third in the chain: the outer error names the path, its reason is the library
    // error, and the reason of that is what the VFS wrote.
    ExpectReportChain(error.GetReason().GetReason());
}

TEST(ParseErrorFromRawBufferTest, ReadsNoFurtherThanTheGivenSize) {
    const char buffer[] = "AQ==Zg==";
    // Four characters are the byte 1 alone, an empty chain. Six are "AQ==Zg", where text after the
    // padding makes the whole undecodable.
    EXPECT_TRUE(Sqlite::ParseErrorFromRawBuffer(buffer, 4).IsEmpty());
    const Common::Error error = Sqlite::ParseErrorFromRawBuffer(buffer, 6);
    EXPECT_EQ(error.GetCode(), 0x1B9000Du);
    EXPECT_EQ(Message(error), "AQ==Zg");
}

TEST(GetVfsLastErrorTest, NullHandleReportsNothing) { EXPECT_TRUE(Sqlite::GetVfsLastError(nullptr).IsEmpty()); }

}  // namespace
