/*
 * Checks the conversion of GUIDs to text and back, the generation of random ones, and the reaction
 * to misuse. Inputs that must be refused are tried on a GUID with a known fill, so a partly
 * written result is noticed as well.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include "support/counting_guid.h"

#include <cstring>
#include <set>
#include <string>

namespace {

using Common::Guid;

Guid CountingBytes() { return TestSupport::CountingBytesGuid(); }

Guid Filled(uint8_t value) {
    Guid guid;
    std::memset(&guid, value, sizeof(guid));
    return guid;
}

TEST(Guid, TextPrintsIntegerGroupsAsNumbers) {
    // The first three groups are little-endian numbers, so the bytes 00 01 02 03 print as
    // 03020100. The last eight bytes print in memory order.
    EXPECT_EQ(Common::GuidToString(CountingBytes()), "03020100-0504-0706-0809-0A0B0C0D0E0F");
    EXPECT_EQ(Common::GuidToString(Filled(0xAB)), "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB");
}

TEST(Guid, ParseReadsEitherCaseAndLeavesTheGuidOnFailure) {
    Guid guid = Filled(0);
    ASSERT_TRUE(Common::ParseGuid(guid, "03020100-0504-0706-0809-0a0b0c0d0e0f"));
    EXPECT_EQ(guid, CountingBytes());
    // The second text begins with valid groups and breaks off in the last one, so it would catch a
    // parser that stores groups before the whole text has been accepted.
    for (const char* bad : {"", "03020100-0504-0706-0809-0A0B0C0D0E", "03020100 0504 0706 0809 0A0B0C0D0E0F",
                            "{03020100-0504-0706-0809-0A0B0C0D0E0F}", "zz020100-0504-0706-0809-0A0B0C0D0E0F"}) {
        Guid untouched = Filled(0x5A);
        EXPECT_FALSE(Common::ParseGuid(untouched, bad)) << bad;
        EXPECT_EQ(untouched, Filled(0x5A)) << bad;
    }
}

TEST(Guid, NewGuidsAreVersionFourWithTheStandardVariant) {
    std::set<std::string> texts;
    for (int i = 0; i < 2000; ++i) {
        Guid guid{};
        ASSERT_TRUE(Common::NewGuid(guid, 0));
        const std::string text = Common::GuidToString(guid);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group, the version. Index 19 opens the fourth
        // group, where the variant bits 10 allow only 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        texts.insert(text);
    }
    // The set drops duplicates, so a full count means that no GUID came up twice.
    EXPECT_EQ(texts.size(), 2000u);
}

TEST(Guid, MisuseIsReportedFromItsFixedLines) {
    testing::internal::CaptureStderr();
    Guid guid = Filled(0x5A);
    EXPECT_FALSE(Common::NewGuid(guid, 1));
    EXPECT_EQ(guid, Filled(0x5A));
    EXPECT_FALSE(Common::ParseGuid(guid, nullptr));
    EXPECT_EQ(guid, Filled(0x5A));
    const std::string reports = testing::internal::GetCapturedStderr();
    // The expected reports contain literal line numbers, so they must be kept in step with what
    // guid.cpp reports.
    EXPECT_NE(reports.find("Assertion failed: false, file src/common/guid.cpp, line 56"), std::string::npos) << reports;
    EXPECT_NE(reports.find("Assertion failed: t, file src/common/guid.cpp, line 88"), std::string::npos) << reports;
}

}  // namespace
