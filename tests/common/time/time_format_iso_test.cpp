#include "common/time/time_format_iso.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "common/time/zone_fixture.h"
#include "strings/utf8.h"

namespace {

using Common::DateTime;
using Common::TimeFormatISO;
using Kind = Common::DateTime::Kind;

// 2024-03-05T13:07:09.123456Z
constexpr int64_t kInstant = 1709644029;
constexpr int32_t kInstantNanoseconds = 123456000;

// The full form that most tests use: date and time, a zone designator, and milliseconds.
const TimeFormatISO kStoreFormat(TimeFormatISO::kDateAndTime, 0, true);

std::string FormatText(const TimeFormatISO& format, const DateTime& value) {
    // Starts with old content so that a Format which appends, or which leaves the text alone for
    // an invalid value, is caught here.
    std::u16string text = u"left over";
    const size_t length = format.Format(value, text);
    // The count returned is in UTF-16 units, the same as the string's size, so an invalid value
    // must also return 0.
    EXPECT_EQ(length, text.size());
    return Strings::ToUtf8(text);
}

class TimeFormatISOTest : public ZoneTest {};

// The clock reading and the designator must move together: 13:07 UTC in "XXX-5:45" becomes 18:52
// with +05:45, the sign being the reverse of the one in the zone string. Milliseconds are cut, not
// rounded: 999999999 nanoseconds gives .999, where rounding would carry into a new year.
TEST_F(TimeFormatISOTest, WritesTheLocalReadingWithTheZoneOffset) {
    struct Case {
        const char* zone;
        Kind kind;
        int64_t seconds;
        int32_t nanoseconds;
        const char* expected;
    };
    const Case cases[] = {
        {"XXX-1", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-05T14:07:09.123+01:00"},
        {"XXX+5", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-05T08:07:09.123-05:00"},
        {"UTC0", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-05T13:07:09.123Z"},
        {"XXX+3:30", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-05T09:37:09.123-03:30"},
        {"XXX-5:45", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-05T18:52:09.123+05:45"},
        {"XXX+14", Kind::Local, kInstant, kInstantNanoseconds, "2024-03-04T23:07:09.123-14:00"},
        // A zone offset with seconds is cut to whole minutes.
        {"XXX-1:00:30", Kind::Local, kInstant, 0, "2024-03-05T14:07:39.000+01:00"},
        // A Utc value is its own UTC reading: always "Z".
        {"XXX-1", Kind::Utc, kInstant, kInstantNanoseconds, "2024-03-05T13:07:09.123Z"},
        // The ends of the range; the year widens beyond four digits.
        {"UTC0", Kind::Utc, DateTime::kMinimumSeconds, 0, "1601-01-01T00:00:00.000Z"},
        {"UTC0", Kind::Utc, DateTime::kMaximumSeconds, 999999999, "29229671-12-31T23:59:59.999Z"},
        {"XXX-1", Kind::Local, DateTime::kMinimumSeconds, 0, "1601-01-01T01:00:00.000+01:00"},
        {"XXX+5", Kind::Local, DateTime::kMaximumSeconds, 999999999, "29229671-12-31T18:59:59.999-05:00"},
        {"XXX-1", Kind::Local, DateTime::kMaximumSeconds, 0, "29229672-01-01T00:59:59.000+01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        UseZone(c.zone);
        EXPECT_EQ(FormatText(kStoreFormat, DateTime(c.kind, c.seconds, c.nanoseconds)), c.expected);
    }
}

// A part or zone style outside the known values is not an error: parts 7 and -1 both write date
// and time, and zone style 5 writes the offset as style 0 does. A date alone has neither
// milliseconds nor a designator, even when milliseconds are asked for.
TEST_F(TimeFormatISOTest, OptionsChooseThePartsWritten) {
    UseZone("XXX-1");
    const DateTime value(Kind::Local, kInstant, kInstantNanoseconds);
    struct Case {
        int32_t part;
        int32_t zoneStyle;
        bool withMilliseconds;
        const char* expected;
    };
    const Case cases[] = {
        {TimeFormatISO::kDateOnly, 0, true, "2024-03-05"},
        {TimeFormatISO::kTimeOnly, 0, true, "14:07:09.123+01:00"},
        {TimeFormatISO::kTimeOnly, TimeFormatISO::kWithoutZone, false, "14:07:09"},
        {7, 0, true, "2024-03-05T14:07:09.123+01:00"},
        {-1, 0, false, "2024-03-05T14:07:09+01:00"},
        {2, TimeFormatISO::kWithoutZone, true, "2024-03-05T14:07:09.123"},
        {2, TimeFormatISO::kWithoutZone, false, "2024-03-05T14:07:09"},
        {2, 5, true, "2024-03-05T14:07:09.123+01:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatText(TimeFormatISO(c.part, c.zoneStyle, c.withMilliseconds), value), c.expected);
    }
    UseZone("UTC0");
    // Built after the zone changes so that its local reading belongs to UTC0. A Local value at
    // offset zero is written with "Z", not "+00:00".
    const DateTime inUtcZone(Kind::Local, kInstant, kInstantNanoseconds);
    EXPECT_EQ(FormatText(TimeFormatISO(2, 0, false), inUtcZone), "2024-03-05T13:07:09Z");
    EXPECT_EQ(FormatText(TimeFormatISO(1, 0, true), inUtcZone), "13:07:09.123Z");
}

TEST_F(TimeFormatISOTest, InvalidValueWritesNothing) {
    for (int32_t part : {0, 1, 2}) {
        EXPECT_EQ(FormatText(TimeFormatISO(part, 0, true), DateTime::Invalid(Kind::Utc)), "");
    }
}

// The offset is the value minus the instant whose local reading equals the
// value's UTC reading; just after the zone's offset changes, that instant
// still lies before the change.
TEST_F(TimeFormatISOTest, OffsetJustAfterATransitionIsTheEarlierOne) {
    UseZone(kZoneWithTransitions);
    struct Case {
        int64_t seconds;
        const char* expected;
    };
    const Case cases[] = {
        {1711848600, "2024-03-31T03:30:00.000+01:00"},  // 01:30 UTC, half an hour after the change
        {1711848600 + 2 * 3600, "2024-03-31T05:30:00.000+02:00"},
        {1711848600 - 3600, "2024-03-31T01:30:00.000+01:00"},
        {1717243200, "2024-06-01T14:00:00.000+02:00"},
        {1729992600, "2024-10-27T02:30:00.000+02:00"},  // 01:30 UTC, half an hour after moving back
        {1729992600 + 3 * 3600, "2024-10-27T05:30:00.000+01:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatText(kStoreFormat, DateTime(Kind::Local, c.seconds, 0)), c.expected);
    }
}

// The values of one second share one reading of the zone; the same second
// read in another zone, in turns, is written in that zone each time, also
// where the two readings differ only in the daylight-saving flag.
TEST_F(TimeFormatISOTest, OneSecondReadInTurnsOfZonesIsWrittenInEach) {
    constexpr int64_t kAfterChange = 1711848600;  // half an hour after the zone's spring change
    struct Case {
        const char* zone;
        int64_t seconds;
        int32_t milliseconds;
        const char* expected;
    };
    const Case cases[] = {
        {"XXX-1", kInstant, 123, "2024-03-05T14:07:09.123+01:00"},
        {"XXX-1", kInstant, 999, "2024-03-05T14:07:09.999+01:00"},
        {"XXX+5", kInstant, 5, "2024-03-05T08:07:09.005-05:00"},
        {"UTC0", kInstant, 0, "2024-03-05T13:07:09.000Z"},
        {"XXX-1", kInstant, 1, "2024-03-05T14:07:09.001+01:00"},
        {kZoneWithTransitions, kAfterChange, 0, "2024-03-31T03:30:00.000+01:00"},
        {"XXX-2", kAfterChange, 0, "2024-03-31T03:30:00.000+02:00"},
        {kZoneWithTransitions, kAfterChange, 10, "2024-03-31T03:30:00.010+01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        UseZone(c.zone);
        EXPECT_EQ(FormatText(kStoreFormat, DateTime(Kind::Local, c.seconds, c.milliseconds * 1000000)), c.expected);
    }
}

// One text and what reading it must give. The instant is optional because no number of seconds can
// stand for failure here: -1 is a correct result for the last second of 1969.
struct ParseCase {
    const char16_t* text;
    // The UTC instant read, or nothing for a failure.
    std::optional<int64_t> seconds;
    int32_t milliseconds = 0;
};

void ExpectParses(const TimeFormatISO& format, const ParseCase& c) {
    SCOPED_TRACE(Strings::ToUtf8(c.text));
    // A valid Utc value, so that both its kind and its instant have to change. A parser that
    // returned early without touching the output would leave it valid and fail the checks below.
    DateTime value(Kind::Utc, 12345, 6789);  // must be replaced either way
    const int result = format.Parse(c.text, value);
    // Checked before the outcome is known, because the result is Local after a failure as well as
    // after a success, even for text ending in "Z".
    EXPECT_EQ(value.GetKind(), Kind::Local);
    if (!c.seconds) {
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(value.IsValid());
        // Leaves before the optional is read, since it is empty for a failing text.
        return;
    }
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(value.IsValid());
    EXPECT_EQ(value.GetSeconds(), *c.seconds);
    EXPECT_EQ(value.GetNanoseconds(), c.milliseconds * 1000000);
}

// Turns a UTC reading into seconds for the expected values, whatever zone is in use. It uses
// EXPECT rather than ASSERT because a fatal assertion can't be used in a function that returns a
// value.
int64_t Utc(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    const DateTime value(Kind::Utc, year, month, day, hour, minute, second, 0);
    EXPECT_TRUE(value.IsValid());
    return value.GetSeconds();
}

TEST_F(TimeFormatISOTest, ParsesDateAndTimeTexts) {
    // One hour ahead, so that local and UTC readings differ.
    UseZone("XXX-1");
    const int64_t at140709 = Utc(2024, 3, 5, 14, 7, 9);
    // The instant at which clocks one hour ahead of UTC show 14:07:09. It is expected both for
    // texts with +01:00 and for texts without a designator, which are read in the current zone.
    const int64_t at130709 = at140709 - 3600;
    const std::optional<int64_t> fails;
    // Separators are all or nothing: dashes in the date require colons in the time, and a compact
    // date requires a compact time. A fraction needs at least one digit and is cut after three, so
    // .123999 gives 123. Two-digit years turn at 69, which means 1969, while 68 means 2068. The
    // range is applied after the offset: 01:00 at +01:00 on the first day of 1601 is exactly the
    // minimum, and a millisecond earlier fails.
    const ParseCase cases[] = {
        {u"2024-02-29T10:00:00Z", Utc(2024, 2, 29, 10, 0, 0)},
        {u"2023-02-29T10:00:00Z", fails},
        {u"2024-13-01T00:00:00Z", fails},
        {u"2024-00-01T00:00:00Z", fails},
        {u"2024-04-31T00:00:00Z", fails},
        {u"2000-02-29T00:00:00Z", Utc(2000, 2, 29, 0, 0, 0)},
        {u"1900-02-29T00:00:00Z", fails},
        {u"20240305T140709Z", at140709},
        {u"2024-03-05T140709Z", fails},
        {u"20240305T14:07:09Z", fails},
        {u"2024-03-05 14:07:09+01:00", at130709},
        {u"2024-03-05T14:07", fails},
        {u"2024-03-05T1407", fails},
        {u"2024-03-05T24:00:00Z", fails},
        {u"2024-03-05T14:60:00Z", fails},
        {u"2024-03-05T14:07:60Z", fails},
        {u"2024-03-05T14:07:09.5Z", at140709, 500},
        {u"2024-03-05T14:07:09.12Z", at140709, 120},
        {u"2024-03-05T14:07:09.123999Z", at140709, 123},
        {u"2024-03-05T14:07:09.Z", fails},
        {u"2024-03-05T14:07:09.", fails},
        {u"2024-03-05T14:07:09+01:00xyz", at130709},
        {u"20240305T140709+0100", at130709},
        {u"20240305T140709.250+0100", at130709, 250},
        {u"20240305T140709-0500", fails},
        {u"2024-03-05T14:07:09-05:00", at140709 + 5 * 3600},
        {u"2024-03-05T14:07:09+14:00", at140709 - 14 * 3600},
        {u"2024-03-05T14:07:09+15:00", fails},
        {u"2024-03-05T14:07:09+01:60", fails},
        {u"2024-03-05T14:07:09+0100", fails},
        {u"2024-03-05T14:07:09+01", fails},
        {u"2024-03-05T14:07:09+", fails},
        {u"2024-03-05T23:30:00-01:00", Utc(2024, 3, 6, 0, 30, 0)},
        {u"2024-03-05T00:30:00+01:00", Utc(2024, 3, 4, 23, 30, 0)},
        {u"2024-03-05T14:07:09Zx", fails},
        {u"2024-03-05T14:07:09x", fails},
        {u"2024-03-05T14:07:09", at130709},  // no designator: local
        {u"2024-03-05T14:07:09.7", at130709, 700},
        {u"2024-03-05T14:07:09 Z", fails},  // both a "T" and a space
        {u"2024-03-05X14:07:09Z", fails},
        {u"2024-03-5T14:07:09Z", fails},
        {u"2024/03/05T14:07:09Z", fails},
        {u"\uFF12024-03-05T14:07:09Z", fails},
        {u"", fails},
        {u"1600-12-31T23:59:59Z", fails},
        {u"1601-01-01T00:00:00Z", DateTime::kMinimumSeconds},
        {u"1601-01-01T01:00:00.000+01:00", DateTime::kMinimumSeconds},
        {u"1601-01-01T00:59:59.999+01:00", fails},
        {u"9999-12-31T23:59:59.999Z", Utc(9999, 12, 31, 23, 59, 59), 999},
        {u"1969-12-31T23:59:59Z", -1},
        {u"240305T140709Z", fails},
        {u"24-03-05T14:07:09Z", at140709},
        {u"69-12-31T23:59:59Z", -1},
        {u"68-01-01T00:00:00Z", Utc(2068, 1, 1, 0, 0, 0)},
    };
    for (const ParseCase& c : cases) ExpectParses(kStoreFormat, c);
}

TEST_F(TimeFormatISOTest, ParsesDatesAndTimesAlone) {
    UseZone("XXX+5");
    // Midnight in a zone five hours behind UTC is 05:00 UTC. A date alone has no designator, so it
    // means the start of that day in the current zone.
    const int64_t localMidnight = Utc(2024, 3, 5, 5, 0, 0);
    const std::optional<int64_t> fails;
    const TimeFormatISO dateOnly(TimeFormatISO::kDateOnly, 1, false);
    // Here a compact date may have a two-digit year, "240305", which the date-and-time form
    // refuses. Text after the date is an error, so a full date and time does not pass as a date.
    const ParseCase dates[] = {
        {u"240305", localMidnight},
        {u"20240305", localMidnight},
        {u"2024-03-05", localMidnight},
        {u"24-03-05", localMidnight},
        {u"2024-0305", fails},
        {u"2024-03-5", fails},
        {u"2024-03-05T00:00", fails},
        {u"2024:03:05", fails},
        {u"1601-01-01", Utc(1601, 1, 1, 5, 0, 0)},
        {u"1600-12-31", fails},
        {u"2024-02-30", fails},
        {u"2024-035", fails},
        {u"", fails},
    };
    for (const ParseCase& c : dates) ExpectParses(dateOnly, c);

    // A time alone lies on 1970-01-01.
    const TimeFormatISO timeOnly(TimeFormatISO::kTimeOnly, 0, true);
    // Without a designator the time is local, so 14:07:09 five hours behind UTC is 19:07:09 UTC.
    // An offset can move the instant off the base day: 00:00:00 at +01:00 is 23:00 on the last day
    // of 1969. Seconds are required, and a leading "T" is refused.
    const ParseCase times[] = {
        {u"14:07:09Z", Utc(1970, 1, 1, 14, 7, 9)},
        {u"140709.5", Utc(1970, 1, 1, 19, 7, 9), 500},
        {u"14:07:09+01:00", Utc(1970, 1, 1, 13, 7, 9)},
        {u"00:00:00+01:00", Utc(1969, 12, 31, 23, 0, 0)},
        {u"14:07", fails},
        {u"14", fails},
        {u"T14:07:09Z", fails},
    };
    for (const ParseCase& c : times) ExpectParses(timeOnly, c);
}

// Reads every text back to the instant it was written for, at millisecond
// precision, from Local and Utc values alike.
void ExpectRoundTrips(const char* zone, bool skipNearTransitions) {
    SCOPED_TRACE(zone);
    // Four-digit years only: the reader takes no wider year.
    const int64_t last = Utc(9998, 12, 31, 0, 0, 0);
    // Seeded afresh on each call, so every zone is tested with the same instants and a failure can
    // be repeated.
    std::mt19937_64 random(0x5EED);
    std::uniform_int_distribution<int64_t> seconds(DateTime::kMinimumSeconds, last);
    std::uniform_int_distribution<int32_t> milliseconds(0, 999);
    int checked = 0;
    for (int i = 0; i < 400; ++i) {
        // Whole milliseconds only: the text holds no finer digits, so anything smaller would be
        // lost and the exact comparison of nanoseconds below would fail.
        const DateTime instant(Kind::Local, seconds(random), milliseconds(random) * 1000000);
        if (skipNearTransitions) {
            // Within two hours after a change of offset the text carries the
            // earlier offset; see OffsetJustAfterATransitionIsTheEarlierOne.
            const DateTime before(Kind::Local, instant.GetSeconds() - 3 * 3600, 0);
            // A different offset three hours earlier means a change lies in between. Such a text
            // can name another instant: 03:30 with +01:00 reads back as 02:30 UTC, though it was
            // written for 01:30. Three hours covers the two-hour stretch with some margin.
            if (before.GetBrokenDown().tm_gmtoff != instant.GetBrokenDown().tm_gmtoff) continue;
        }
        // The same instant is written once with the local designator and once with "Z". Both texts
        // must lead back to the same seconds, and the result is Local in either case.
        for (const DateTime& value : {instant, instant.ToUtc()}) {
            std::u16string text;
            kStoreFormat.Format(value, text);
            DateTime back;
            ASSERT_EQ(kStoreFormat.Parse(text, back), 0) << Strings::ToUtf8(text);
            EXPECT_EQ(back.GetKind(), Kind::Local);
            EXPECT_EQ(back.GetSeconds(), value.GetSeconds()) << Strings::ToUtf8(text);
            EXPECT_EQ(back.GetNanoseconds(), value.GetNanoseconds()) << Strings::ToUtf8(text);
        }
        ++checked;
    }
    // Guards the test against passing by skipping: of 400 draws, more than 350 must really have
    // been compared. Where nothing is skipped the count is 400.
    EXPECT_GT(checked, 350);
}

TEST_F(TimeFormatISOTest, RoundTripsOverRandomInstants) {
    // These zones have a fixed offset, so no instant needs skipping. They cover offsets on both
    // sides of UTC, including part hours and the 14-hour limit that the parser accepts.
    for (const char* zone : {"UTC0", "XXX-1", "XXX+5", "XXX+3:30", "XXX-5:45", "XXX-14", "XXX+12"}) {
        UseZone(zone);
        ExpectRoundTrips(zone, false);
    }
    UseZone(kZoneWithTransitions);
    ExpectRoundTrips(kZoneWithTransitions, true);
}

// Shows what is lost by storing a finer time as text: the last 456789 nanoseconds are dropped, so
// the value read back is slightly earlier. That is less than a millisecond, so the difference
// still comes out as 0.
TEST_F(TimeFormatISOTest, CreationTimeIsWrittenAtMillisecondPrecision) {
    UseZone("XXX-1");
    const DateTime creation(Kind::Local, kInstant, 123456789);
    std::u16string text;
    kStoreFormat.Format(creation, text);
    EXPECT_EQ(text, u"2024-03-05T14:07:09.123+01:00");
    DateTime back;
    ASSERT_EQ(kStoreFormat.Parse(text, back), 0);
    EXPECT_EQ(back.DifferenceMilliseconds(creation), 0);
    // The zero difference above would also hold for a value a little off, so this pins the exact
    // result, with the dropped digits read as zeros.
    EXPECT_EQ(back, DateTime(Kind::Local, kInstant, 123000000));
}

}  // namespace
