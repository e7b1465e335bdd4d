#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "pendra/pendra.h"
#include "support/temp_path.h"

namespace {

using Common::Error;
using Common::ErrorSite;
using Bytes = std::vector<uint8_t>;

Bytes Serialize(const Error& error) {
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> bytes(Common::HandOffSerializedError(error, size));
    return Bytes(bytes.get(), bytes.get() + size);
}

// PNErrorDescribe over a copy of exactly these bytes, so that reading past
// them is caught; the text is freed with PNErrorFree. `text` keeps
// "untouched" when the call leaves *text alone.
int32_t Describe(const Bytes& bytes, std::string& text) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    char* out = reinterpret_cast<char*>(&text);  // a sentinel no call writes
    const int32_t result = PNErrorDescribe(copy.get(), static_cast<uint32_t>(bytes.size()), &out);
    if (out == reinterpret_cast<char*>(&text)) {
        text = "untouched";
    } else {
        text = out;
        EXPECT_EQ(PNErrorFree(out), PN_OK);
    }
    return result;
}

std::string DescribeOk(const Error& error) {
    std::string text;
    EXPECT_EQ(Describe(Serialize(error), text), PN_OK);
    return text;
}

TEST(PNErrorDescribe, EachRecordIsOneLineWithCodeMessageAndWhatTheSiteHolds) {
    struct Case {
        uint32_t code;
        const char* message;
        ErrorSite site;
        const char* line;
    };
    const Case cases[] = {
        {0x2B90003, "Failed to create queue", {1, "src/a.cpp", "InitQueues", 60},
         "0x02B90003 Failed to create queue (at src/a.cpp:60 in InitQueues)\n"},
        {0xE60003, "m", {1, "src/a.cpp", nullptr, 7}, "0x00E60003 m (at src/a.cpp:7)\n"},
        {0xE60003, "m", {1, "src/a.cpp", "F", 0}, "0x00E60003 m (at src/a.cpp in F)\n"},
        {0xE60003, "m", {1, nullptr, "F", 60}, "0x00E60003 m (at line 60 in F)\n"},
        {0xE60003, "m", {1, nullptr, "F", 0}, "0x00E60003 m (in F)\n"},
        {0xE60003, "m", {1, nullptr, nullptr, 9}, "0x00E60003 m (at line 9)\n"},
        {0xFFFFFFFF, "m", {1, nullptr, nullptr, 0}, "0xFFFFFFFF m\n"},
        {0x1B9000D, nullptr, {1, "src/b.cpp", "G", 47}, "0x01B9000D (at src/b.cpp:47 in G)\n"},
        // A line break or other control character must not start a line of its own.
        {0x10, "two\nlines\r\tand\x7F", {1, "src/\n.cpp", "F", 1}, "0x00000010 two lines  and  (at src/ .cpp:1 in F)\n"},
        // Site texts travel as bytes; the description is UTF-8 all the same.
        {0x11, "m", {1, "src/\xFF.cpp", "F\xC3", 2}, "0x00000011 m (at src/\xEF\xBF\xBD.cpp:2 in F\xEF\xBF\xBD)\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeOk(Error(c.code, c.message, c.site)), c.line) << c.line;
    }
}

// Head first, as a failed construction hands it over: the outermost error,
// its reason, and the reason's reason.
Error Chain() {
    Error head(0x2B90003, "Failed to create queue", ErrorSite{1, "src/a.cpp", "InitQueues", 60});
    Error middle(0x1B90005, u"Gr\u00FC\u00DFe \u20AC", ErrorSite{2, "src/b.cpp", "Compile", 0});
    Error last(0xE60003, static_cast<const char*>(nullptr), ErrorSite{0, nullptr, nullptr, 0});
    Common::SetReason(middle, last);
    Common::SetReason(head, middle);
    return head;
}

TEST(PNErrorDescribe, ChainOutermostFirstAndEmptyErrorAsNoLine) {
    EXPECT_EQ(DescribeOk(Chain()),
              "0x02B90003 Failed to create queue (at src/a.cpp:60 in InitQueues)\n"
              "0x01B90005 Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC (at src/b.cpp in Compile)\n"
              "0x00E60003\n");
    // The empty error is the version byte alone.
    EXPECT_EQ(Serialize(Error()), Bytes{0x01});
    EXPECT_EQ(DescribeOk(Error()), "");
}

TEST(PNErrorDescribe, DamagedBytesGiveBadRecordAndLeaveTextAlone) {
    const Bytes good = Serialize(Chain());
    const size_t secondStart = good.size() - (Serialize(Chain().GetReason()).size() - 1);
    auto changed = [&good](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes stray = good;
    stray.push_back(0);
    Bytes secondCodeZero = good;
    std::memset(secondCodeZero.data() + secondStart, 0, 4);

    std::vector<std::pair<std::string, Bytes>> cases = {
        {"no bytes", {}},
        {"wrong version", changed(0, 0x02)},
        {"first message not UTF-8", changed(13, 0xFF)},
        {"second record with code 0", secondCodeZero},
        {"a stray byte behind the chain", stray},
    };
    // The format counts no records: cut between two records, the bytes are
    // the shorter chain (and the version byte alone the empty error); cut
    // anywhere else, they are damaged.
    const size_t thirdStart = good.size() - (Serialize(Chain().GetReason().GetReason()).size() - 1);
    for (size_t length = 2; length < good.size(); ++length) {
        const Bytes cut(good.begin(), good.begin() + length);
        if (length == secondStart || length == thirdStart) {
            std::string text;
            EXPECT_EQ(Describe(cut, text), PN_OK);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), length == secondStart ? 1 : 2);
        } else {
            cases.emplace_back("cut to " + std::to_string(length), cut);
        }
    }
    for (const auto& [what, bytes] : cases) {
        std::string text;
        EXPECT_EQ(Describe(bytes, text), PN_ERROR_BAD_RECORD) << what;
        EXPECT_EQ(text, "untouched") << what;
    }
    std::string text;
    EXPECT_EQ(Describe(good, text), PN_OK);
}

TEST(PNErrorDescribe, ArgumentsAndFreeingNull) {
    const uint8_t empty = 0x01;
    char* text = nullptr;
    EXPECT_EQ(PNErrorDescribe(nullptr, 1, &text), PN_ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(PNErrorDescribe(&empty, 1, nullptr), PN_ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(PNErrorFree(nullptr), PN_OK);
}

int32_t Accept(void*, const PNHttpRequest*, const char*) { return 200; }

// What a host sees of a real failed construction, freed the way it frees it.
TEST(PNErrorDescribe, FailedAllocReadsAsTheStoreError) {
    const std::string path = TestSupport::TempDirectory() + "/no-such-folder/pn-error.db";
    const PNManagerConfig config{1, 4, 1};
    PNManager* manager = nullptr;
    void* error = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(PNManagerAlloc(&config, path.c_str(), Accept, nullptr, &manager, &error, &size), PN_ERROR_CREATE);
    ASSERT_NE(error, nullptr);
    char* text = nullptr;
    ASSERT_EQ(PNErrorDescribe(error, size, &text), PN_OK);
    const std::string description = text;
    EXPECT_EQ(PNErrorFree(text), PN_OK);
    EXPECT_EQ(PNErrorFree(error), PN_OK);

    EXPECT_EQ(description.rfind("0x01B90002 Failed to open database '" + path + "'.", 0), 0u) << description;
    EXPECT_NE(description.find(" (at src/sqlite/sqlite_connection.cpp:"), std::string::npos) << description;
    EXPECT_NE(description.find("\n0x01B90001 "), std::string::npos) << description;
    EXPECT_EQ(description.back(), '\n');
}

}  // namespace
