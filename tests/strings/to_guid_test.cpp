/*
 * Checks the conversion of text to a GUID and the looser test of whether text has the form of one.
 * IsGuidText also accepts braces and blanks, while ToGuid takes just the bare dashed form and
 * throws for the rest. The tests compare the source line stored in the error, so moving a throw
 * within src/strings/to_guid.cpp means updating the numbers here.
 */
#include "strings/to_guid.h"

#include <gtest/gtest.h>

#include "support/counting_guid.h"

#include <cstring>
#include <string>

#include "common/error.h"
#include "strings/utf8.h"

namespace {

using Common::Guid;

constexpr const char* kText = TestSupport::kCountingGuidText;

Guid CountingBytes() { return TestSupport::CountingBytesGuid(); }

TEST(ToGuid, ReadsTheDashedFormInEitherCase) {
    EXPECT_EQ(Strings::ToGuid(std::string(kText)), CountingBytes());
    // The first three groups are numbers, stored low byte first on a little-endian machine:
    // 03020100-0504-0706 lies in memory as 00 to 07, and the remaining bytes follow as written.
    const Guid lower = Strings::ToGuid(std::string("03020100-0504-0706-0809-0a0b0c0d0e0f"));
    EXPECT_EQ(lower, CountingBytes());
    EXPECT_EQ(Common::GuidToString(lower), kText);
    EXPECT_EQ(Strings::ToGuid(std::u16string(u"03020100-0504-0706-0809-0a0b0c0D0E0F")), CountingBytes());
}

TEST(ToGuid, IsGuidTextAcceptsBracesAndBlanks) {
    struct Case {
        std::string text;
        bool guid;
    };
    const std::string t = kText;
    // Dashes and blanks may be mixed, but each separator has its fixed place: "0302010-00504"
    // keeps the full length of 36 and still fails, as its first dash comes one digit early. A
    // brace needs its partner, so "{" with a final "0" fails although its length of 38 fits.
    const Case cases[] = {
        {t, true},
        {"03020100 0504 0706-0809 0a0b0c0d0e0f", true},
        {"{" + t + "}", true},
        {"{03020100 0504 0706 0809 0A0B0C0D0E0F}", true},
        {t.substr(1), false},
        {t + "0", false},
        {"{" + t, false},
        {"{" + t + "0", false},
        {"(" + t + ")", false},
        {"0302010-00504-0706-0809-0A0B0C0D0E0F", false},
        {"03020100_0504-0706-0809-0A0B0C0D0E0F", false},
        {"g3020100-0504-0706-0809-0A0B0C0D0E0F", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Strings::IsGuidText(c.text), c.guid) << c.text;
        EXPECT_EQ(Strings::IsGuidText(Strings::WidenBytes(c.text)), c.guid) << c.text;
    }
    // The low byte of U+0130 is 0x30, the digit 0, so a check that cut units down to bytes would
    // accept this text.
    EXPECT_FALSE(Strings::IsGuidText(u"03020100-0504-0706-0809-0A0B0C0D0E0\u0130"));
}

TEST(ToGuid, BadTextThrowsFromTheLineOfTheFailedStep) {
    struct Case {
        std::string text;
        uint32_t line;
    };
    const std::string t = kText;
    const Case cases[] = {
        {"{" + t + "}", 43},
        {"03020100 0504 0706 0809 0A0B0C0D0E0F", 43},
        {t.substr(0, 35), 37},
        {t + "0", 37},
        {"03020100-0504-0706-0809-0A0B0C0D0E0g", 37},
        {"\xE9"
         "3020100-0504-0706-0809-0A0B0C0D0E0F",
         37},
    };
    for (const Case& c : cases) {
        try {
            Strings::ToGuid(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), 0xE60005u) << c.text;
            EXPECT_EQ(e.GetLine(), c.line) << c.text;
            EXPECT_STREQ(e.GetFunction(), "ToGuid");
            EXPECT_STREQ(e.GetFile(), "src/strings/to_guid.cpp");
            EXPECT_EQ(e.GetSiteId(), Common::FileConstant("src/strings/to_guid.cpp") + c.line);
            // Each input byte appears as one unit, so the lone byte E9 shows as U+00E9 although it
            // is not valid UTF-8.
            EXPECT_EQ(e.GetMessage(), u"Failed to convert string '" + Strings::WidenBytes(c.text) + u"' to GUID.");
            // Built at the throw, so copied behind the header.
            EXPECT_EQ(e.GetRecord()->message, Common::kErrorHeaderSize);
        }
    }
}

TEST(ToGuid, WideTextGoesThroughUtf8) {
    try {
        // The + 1 skips the literal's first digit and the accented letter takes its place, so the
        // wide text still has 36 units.
        Strings::ToGuid(std::u16string(u"\u00E9") + (u"03020100-0504-0706-0809-0A0B0C0D0E0F" + 1));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
        // Two UTF-8 bytes make the text one character too long.
        EXPECT_EQ(e.GetLine(), 37u);
        EXPECT_EQ(e.GetMessage(),
                  u"Failed to convert string '\u00C3\u00A9"
                  u"3020100-0504-0706-0809-0A0B0C0D0E0F' to GUID.");
    }
}

}  // namespace
