/*
 * Checks Common::DateTime, a value made of seconds since 1970, nanoseconds and a Utc or Local
 * kind, against fixed instants, its range ends and plain arithmetic. Most tests drive tables of
 * cases through constructors or Add calls, then compare the stored instant, the calendar reading,
 * or both through ExpectReading. The local reading depends on the zone chosen with UseZone, so a
 * test that expects particular local fields selects its zone before building the values. The Add
 * calls change the object they are called on, which is why tests copy a constant or pass a value
 * by copy before adding.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "common/time/datetime_impl.h"
#include "common/time/zone_fixture.h"

namespace {

using Common::DateTime;
using Kind = Common::DateTime::Kind;

constexpr int64_t kDay = 86400;

struct Reading {
    int32_t year, month, day, hour, minute, second;
};

// The ASSERT stops only this helper, not the calling test, so a caller carries on with its own
// checks after an invalid value. It keeps the six field comparisons from reporting noise about a
// value that has no reading.
void ExpectReading(const DateTime& value, const Reading& expected) {
    ASSERT_TRUE(value.IsValid());
    EXPECT_EQ(value.Year(), expected.year);
    EXPECT_EQ(value.Month(), expected.month);
    EXPECT_EQ(value.Day(), expected.day);
    EXPECT_EQ(value.Hour(), expected.hour);
    EXPECT_EQ(value.Minute(), expected.minute);
    EXPECT_EQ(value.Second(), expected.second);
}

class DateTimeTest : public ZoneTest {};

// Checks the conversion in both directions: fields to seconds, then the same seconds back to
// fields. The table runs from the lowest valid second to the highest, with a leap day and the
// first second past a signed 32-bit count in between.
TEST_F(DateTimeTest, KnownInstantsFromComponentsAndBack) {
    UseZone("UTC0");
    struct Case {
        Reading reading;
        int64_t seconds;
    };
    const Case cases[] = {
        {{1601, 1, 1, 0, 0, 0}, -11644473600},
        {{1700, 1, 1, 0, 0, 0}, -8520336000},
        {{1969, 12, 31, 23, 59, 59}, -1},  // the conversion's failure value, yet valid
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2000, 2, 29, 0, 0, 0}, 951782400},
        {{2038, 1, 19, 3, 14, 8}, 2147483648},
        {{9999, 12, 31, 23, 59, 59}, 253402300799},
        {{29229671, 12, 31, 23, 59, 59}, 922337189107199},
    };
    for (const Case& c : cases) {
        const Reading& r = c.reading;
        // Tags any failure in this round with the year, since the assertions below look the same
        // for every row.
        SCOPED_TRACE(r.year);
        const DateTime fromFields(Kind::Utc, r.year, r.month, r.day, r.hour, r.minute, r.second, 0);
        ASSERT_TRUE(fromFields.IsValid());
        EXPECT_EQ(fromFields.GetSeconds(), c.seconds);
        ExpectReading(DateTime(Kind::Utc, c.seconds, 0), r);
        // In UTC0 the local conversions must agree.
        EXPECT_EQ(DateTime(Kind::Local, r.year, r.month, r.day, r.hour, r.minute, r.second, 0).GetSeconds(), c.seconds);
    }
}

TEST_F(DateTimeTest, RangeBoundaries) {
    // POSIX zone strings count hours west of UTC, so "XXX-1" is one hour ahead of it. The offset
    // lets the local readings below fall outside the years of the range while their instants stay
    // inside.
    UseZone("XXX-1");
    EXPECT_TRUE(DateTime(Kind::Utc, DateTime::kMinimumSeconds, 0).IsValid());
    // One nanosecond before the minimum: a large nanosecond part does not lift a second that lies
    // below the range.
    EXPECT_FALSE(DateTime(Kind::Utc, DateTime::kMinimumSeconds - 1, 999999999).IsValid());
    EXPECT_TRUE(DateTime(Kind::Local, DateTime::kMaximumSeconds, 999999999).IsValid());
    EXPECT_FALSE(DateTime(Kind::Local, DateTime::kMaximumSeconds + 1, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Utc, INT64_MIN, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Utc, INT64_MAX, 999999999).IsValid());

    EXPECT_TRUE(DateTime(Kind::Utc, 1601, 1, 1, 0, 0, 0, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Utc, 1600, 12, 31, 23, 59, 59, 999999999).IsValid());
    EXPECT_EQ(DateTime(Kind::Utc, 29229671, 12, 31, 23, 59, 59, 999999999), DateTime::Maximum);
    // A full 1000000000 nanoseconds carries into the next second, which is one past
    // kMaximumSeconds, so the range has to be judged after the carry.
    EXPECT_FALSE(DateTime(Kind::Utc, 29229671, 12, 31, 23, 59, 59, 1000000000).IsValid());
    // The range bounds the instant, not the local reading.
    EXPECT_EQ(DateTime(Kind::Local, 1601, 1, 1, 1, 0, 0, 0).GetSeconds(), DateTime::kMinimumSeconds);
    // In this zone 00:59:59 local is 23:59:59 UTC on 1600-12-31, one second too early. In the same
    // way 00:59:59 on the first day of 29229672 is still the last valid second in UTC, and
    // 01:00:00 is the first one past it.
    EXPECT_FALSE(DateTime(Kind::Local, 1601, 1, 1, 0, 59, 59, 0).IsValid());
    EXPECT_TRUE(DateTime(Kind::Local, 29229672, 1, 1, 0, 59, 59, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Local, 29229672, 1, 1, 1, 0, 0, 0).IsValid());

    // The shared limits are copied first because AddNanoseconds alters its object; one nanosecond
    // past either end is enough to make the copy invalid.
    DateTime belowMinimum = DateTime::Minimum;
    EXPECT_FALSE(belowMinimum.AddNanoseconds(-1).IsValid());
    DateTime aboveMaximum = DateTime::Maximum;
    EXPECT_FALSE(aboveMaximum.AddNanoseconds(1).IsValid());
    EXPECT_EQ(aboveMaximum.GetKind(), Kind::Utc);  // an invalid value keeps its kind
}

TEST_F(DateTimeTest, Constants) {
    EXPECT_EQ(DateTime::Minimum.GetKind(), Kind::Utc);
    EXPECT_EQ(DateTime::Minimum.GetSeconds(), -11644473600);
    EXPECT_EQ(DateTime::Minimum.GetNanoseconds(), 0);
    ExpectReading(DateTime::Minimum, {1601, 1, 1, 0, 0, 0});
    EXPECT_EQ(DateTime::Maximum.GetKind(), Kind::Utc);
    EXPECT_EQ(DateTime::Maximum.GetNanoseconds(), 999999999);
    ExpectReading(DateTime::Maximum, {29229671, 12, 31, 23, 59, 59});
    EXPECT_EQ(DateTime::Epoch.GetKind(), Kind::Utc);
    ExpectReading(DateTime::Epoch, {1970, 1, 1, 0, 0, 0});
}

// An out-of-range value keeps the requested kind, but its seconds become INT64_MIN and its
// nanoseconds 0. INT64_MIN lies far below kMinimumSeconds, so it can't be confused with a real
// instant, whereas -1 could.
TEST_F(DateTimeTest, InvalidValueHoldsZeroFields) {
    DateTime value(Kind::Utc, 1500, 1, 1, 0, 0, 0, 0);
    EXPECT_FALSE(value.IsValid());
    EXPECT_EQ(value.GetKind(), Kind::Utc);
    EXPECT_EQ(value.GetSeconds(), INT64_MIN);
    EXPECT_EQ(value.GetNanoseconds(), 0);
    // The accessors report and still return the stored fields.
    EXPECT_EQ(value.Year(), 1900);
    // With all stored fields zero, the year counts from 1900 and the month from 0, giving 1900 and
    // 1, while the day has no such shift and stays 0.
    EXPECT_EQ(value.Month(), 1);
    EXPECT_EQ(value.Day(), 0);
    EXPECT_EQ(value.Millisecond(), 0);
    // Adding 200000 days to the year 1500 would reach the middle of the 21st century, well inside
    // the range. The result must still be invalid: arithmetic can't bring an invalid value back.
    EXPECT_FALSE(value.AddDays(200000).IsValid());
    // Under the undefined-behaviour sanitizer this aborts if the marker
    // overflows signed arithmetic.
    (void)value.DifferenceMilliseconds(DateTime::Maximum);
    (void)DateTime::Minimum.DifferenceMilliseconds(value);
    EXPECT_EQ(DateTime().GetKind(), Kind::Local);
    EXPECT_FALSE(DateTime().IsValid());
}

// Each field may lie outside its usual range and carries into the next larger one, rounding down
// for negatives. For month -12 of 2024, the zero-based month is -13, which is -2 years and 11
// months, hence December 2022. Rounding toward zero would leave a negative month instead.
TEST_F(DateTimeTest, ComponentsCarryWithFlooredArithmetic) {
    UseZone("UTC0");
    struct Case {
        int32_t month, day, hour, minute, second;
        int64_t nanoseconds;
        Reading expected;
        int32_t expectedNanoseconds;
    };
    const Case cases[] = {
        {13, 1, 0, 0, 0, 0, {2025, 1, 1, 0, 0, 0}, 0},
        {0, 1, 0, 0, 0, 0, {2023, 12, 1, 0, 0, 0}, 0},
        {-12, 1, 0, 0, 0, 0, {2022, 12, 1, 0, 0, 0}, 0},
        {-13, 1, 0, 0, 0, 0, {2022, 11, 1, 0, 0, 0}, 0},
        {25, 1, 0, 0, 0, 0, {2026, 1, 1, 0, 0, 0}, 0},
        {3, 0, 0, 0, 0, 0, {2024, 2, 29, 0, 0, 0}, 0},
        {1, 1, 10, 75, 0, 0, {2024, 1, 1, 11, 15, 0}, 0},
        {1, 1, -2, 0, 0, 0, {2023, 12, 31, 22, 0, 0}, 0},
        {1, 1, 0, 0, 0, -1, {2023, 12, 31, 23, 59, 59}, 999999999},
        {1, 1, 0, 0, 0, 1500000000, {2024, 1, 1, 0, 0, 1}, 500000000},
        {12, 31, 23, 59, 60, 0, {2025, 1, 1, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.month << "/" << c.day << " " << c.hour << ":" << c.minute << ":"
                                        << c.second << "." << c.nanoseconds);
        // The zone has no offset, so one expected reading serves both kinds and both construction
        // paths get the same carries.
        for (Kind kind : {Kind::Utc, Kind::Local}) {
            const DateTime value(kind, 2024, c.month, c.day, c.hour, c.minute, c.second, c.nanoseconds);
            ExpectReading(value, c.expected);
            EXPECT_EQ(value.GetNanoseconds(), c.expectedNanoseconds);
        }
    }
}

// Fields past what an int holds cannot be handed to the C library at all; the
// results must still match plain arithmetic on the instant.
TEST_F(DateTimeTest, FieldsBeyondTheCLibraryAgreeWithInstantArithmetic) {
    UseZone("XXX+5");
    // INT64_MAX nanoseconds is 9223372036 seconds and 854775807 nanoseconds, so the carry into
    // seconds is itself larger than a 32-bit int can hold. The next line builds the same instant
    // from those two parts.
    const DateTime start1700(Kind::Utc, 1700, 1, 1, 0, 0, 0, INT64_MAX);
    EXPECT_EQ(start1700, DateTime(Kind::Utc, -8520336000 + 9223372036, 854775807));

    // The distance between the first and last valid second. The range ends one second before a
    // midnight, so span is a whole number of days less one second, and span % 60 is 59.
    const int64_t span = DateTime::kMaximumSeconds - DateTime::kMinimumSeconds;
    DateTime toMaximum = DateTime::Minimum;
    EXPECT_EQ(toMaximum.AddSeconds(span).AddNanoseconds(999999999), DateTime::Maximum);
    DateTime backToMinimum = DateTime::Maximum;
    // The steps go down in an order that stays within the range: first the fraction, then whole
    // minutes rounded toward zero, then the 59 seconds left over. Taking the seconds from a minute
    // count rounded the other way would pass below the minimum.
    EXPECT_EQ(backToMinimum.AddNanoseconds(-999999999).AddMinutes(-span / 60).AddSeconds(-(span % 60)),
              DateTime::Minimum);

    // The fixed seed makes a failure repeatable on the same standard library.
    std::mt19937_64 random(20240305);
    // Dividing rounds down, so the largest count still leaves 86399 seconds of room; neither the
    // forward nor the backward walk can leave the range.
    std::uniform_int_distribution<int64_t> days(0, span / kDay);
    for (Kind kind : {Kind::Utc, Kind::Local}) {
        // Local runs start from the same instants with only the kind changed, so the expected
        // seconds below hold for both kinds.
        const DateTime minimum = kind == Kind::Utc ? DateTime::Minimum : DateTime::Minimum.ToLocal();
        const DateTime maximum = kind == Kind::Utc ? DateTime::Maximum : DateTime::Maximum.ToLocal();
        for (int i = 0; i < 200; ++i) {
            const int64_t count = days(random);
            SCOPED_TRACE(count);
            DateTime forward = minimum;
            forward.AddDays(count);
            ASSERT_TRUE(forward.IsValid());
            EXPECT_EQ(forward.GetSeconds(), DateTime::kMinimumSeconds + count * kDay);
            EXPECT_EQ(forward.GetKind(), kind);
            DateTime backward = maximum;
            // Goes back in hours rather than days, so that large counts pass through a second Add
            // method as well. At the far end the hour count exceeds what an int holds.
            backward.AddHours(-count * 24);
            EXPECT_EQ(backward.GetSeconds(), DateTime::kMaximumSeconds - count * kDay);
            // The reading rebuilt through the components gives the same instant.
            const DateTime rebuilt(kind, forward.Year(), forward.Month(), forward.Day(), forward.Hour(),
                                   forward.Minute(), forward.Second(), 0);
            EXPECT_EQ(rebuilt, forward);
        }
    }

    // Years whose offset from 1900 does not fit an int, and additions that
    // overflow the fields, give the invalid value.
    EXPECT_FALSE(DateTime(Kind::Utc, int64_t{INT_MAX} + 1901, 1, 1, 0, 0, 0, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Utc, INT64_MIN, 1, 1, 0, 0, 0, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Local, INT_MAX, 1, 1, 0, 0, 0, 0).IsValid());
    EXPECT_FALSE(DateTime(Kind::Local, 2024, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT64_MAX).IsValid());
    EXPECT_EQ(DateTime(Kind::Utc, 29229672, -11, 1, 0, 0, 0, 0).Month(), 1);
    // Both extremes overflow or leave the range for days, hours and seconds, but not for
    // nanoseconds, where they amount to about 292 years either way. The value is reset to the
    // epoch before each call because the previous one changed it.
    for (int64_t amount : {INT64_MAX, INT64_MIN}) {
        DateTime value = DateTime::Epoch;
        EXPECT_FALSE(value.AddDays(amount).IsValid());
        value = DateTime::Epoch;
        EXPECT_FALSE(value.AddHours(amount).IsValid());
        value = DateTime::Epoch;
        EXPECT_FALSE(value.AddSeconds(amount).IsValid());
        value = DateTime::Epoch;
        // Division rounds toward zero while the stored nanoseconds are never negative, so the
        // negative case needs one second less: INT64_MIN gives -9223372036 by division, and the
        // stored second is -9223372037.
        EXPECT_EQ(value.AddNanoseconds(amount).GetSeconds(), amount / 1000000000 - (amount < 0 ? 1 : 0));
    }
}

TEST_F(DateTimeTest, AddingCarriesIntoLargerUnits) {
    UseZone("UTC0");
    // One nanosecond before a leap day, so the smallest step forward carries through every unit up
    // to the day and lands on 29 February.
    const DateTime lastLeapNano(Kind::Utc, 2024, 2, 28, 23, 59, 59, 999999999);
    struct Case {
        const char* what;
        // Takes its argument by value, so each lambda changes its own copy and the starting value
        // serves every row.
        DateTime (*apply)(DateTime);
        Reading expected;
        int32_t nanoseconds;
    };
    const Case cases[] = {
        {"+1 ns", [](DateTime v) { return v.AddNanoseconds(1); }, {2024, 2, 29, 0, 0, 0}, 0},
        {"-1e9 ns", [](DateTime v) { return v.AddNanoseconds(-1000000000); }, {2024, 2, 28, 23, 59, 58}, 999999999},
        {"+1 s", [](DateTime v) { return v.AddSeconds(1); }, {2024, 2, 29, 0, 0, 0}, 999999999},
        {"-61 s", [](DateTime v) { return v.AddSeconds(-61); }, {2024, 2, 28, 23, 58, 58}, 999999999},
        {"+1441 min", [](DateTime v) { return v.AddMinutes(1441); }, {2024, 3, 1, 0, 0, 59}, 999999999},
        {"-25 h", [](DateTime v) { return v.AddHours(-25); }, {2024, 2, 27, 22, 59, 59}, 999999999},
        {"+366 d", [](DateTime v) { return v.AddDays(366); }, {2025, 2, 28, 23, 59, 59}, 999999999},
        {"-59 d", [](DateTime v) { return v.AddDays(-59); }, {2023, 12, 31, 23, 59, 59}, 999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DateTime result = c.apply(lastLeapNano);
        ExpectReading(result, c.expected);
        EXPECT_EQ(result.GetNanoseconds(), c.nanoseconds);
    }
}

// Hours are added to the instant, not to the clock reading. Two hours after 00:30 the clock shows
// 03:30, because the hour from 02:00 to 03:00 doesn't exist that day.
TEST_F(DateTimeTest, AddingToALocalValueAcrossATransitionAddsElapsedTime) {
    UseZone(kZoneWithTransitions);
    // 00:30 local standard time on the day the zone moves ahead at 01:00 UTC.
    DateTime value(Kind::Local, 1711841400, 0);
    ExpectReading(value, {2024, 3, 31, 0, 30, 0});
    value.AddHours(2);
    EXPECT_EQ(value.GetSeconds(), 1711841400 + 2 * 3600);
    ExpectReading(value, {2024, 3, 31, 3, 30, 0});
    // The offset has to be worked out again after the addition; one kept from the starting value
    // would still be 3600.
    EXPECT_EQ(value.GetBrokenDown().tm_gmtoff, 7200);
}

// One instant, 13:07:09 UTC, is read in zones ahead of and behind it. With "XXX+14" the clock is
// 14 hours behind, which moves the date back to 4 March.
TEST_F(DateTimeTest, LocalReadingFollowsTheZone) {
    struct Case {
        const char* zone;
        Reading expected;
    };
    const Case cases[] = {
        {"UTC0", {2024, 3, 5, 13, 7, 9}},     {"XXX-1", {2024, 3, 5, 14, 7, 9}},  {"XXX+5", {2024, 3, 5, 8, 7, 9}},
        {"XXX+3:30", {2024, 3, 5, 9, 37, 9}}, {"XXX+14", {2024, 3, 4, 23, 7, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        UseZone(c.zone);
        const DateTime local(Kind::Local, 1709644029, 123456789);
        ExpectReading(local, c.expected);
        EXPECT_EQ(local.Millisecond(), 123);
        ExpectReading(local.ToUtc(), {2024, 3, 5, 13, 7, 9});
        // Closes the circle: the local fields, put back through the component constructor in the
        // same zone, must give the original instant with its nanoseconds.
        EXPECT_EQ(DateTime(Kind::Local, c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                           c.expected.minute, c.expected.second, 123456789),
                  local);
    }
}

TEST_F(DateTimeTest, NowIsLocalWithMillisecondPrecision) {
    // The clock is read on both sides of Now, so the test holds even when a second boundary passes
    // between the calls.
    const time_t before = time(nullptr);
    const DateTime now = DateTime::Now();
    const time_t after = time(nullptr);
    ASSERT_TRUE(now.IsValid());
    EXPECT_EQ(now.GetKind(), Kind::Local);
    EXPECT_EQ(now.GetNanoseconds() % 1000000, 0);
    EXPECT_GE(now.GetSeconds(), before);
    EXPECT_LE(now.GetSeconds(), after);
}

// The expected values are the difference in seconds times 1000 plus the difference in nanoseconds
// cut to whole milliseconds. In the first row that is 1000 plus -999999 / 1000000, which is 0, so
// 1000.
TEST_F(DateTimeTest, DifferenceInMillisecondsTruncatesTowardZero) {
    struct Case {
        int64_t seconds1;
        int32_t nanoseconds1;
        int64_t seconds2;
        int32_t nanoseconds2;
        int64_t expected;
    };
    const Case cases[] = {
        {10, 0, 9, 999999, 1000},
        {0, 1500000, 0, 0, 1},
        {0, 0, 0, 1500000, -1},
        {-5, 0, 5, 0, -10000},
        {DateTime::kMaximumSeconds, 999999999, DateTime::kMinimumSeconds, 0,
         (DateTime::kMaximumSeconds - DateTime::kMinimumSeconds) * 1000 + 999},
    };
    for (const Case& c : cases) {
        const DateTime first(Kind::Utc, c.seconds1, c.nanoseconds1);
        // The second operand has the other kind on purpose: the difference is between instants, so
        // kind and zone must not affect it.
        const DateTime second(Kind::Local, c.seconds2, c.nanoseconds2);
        EXPECT_EQ(first.DifferenceMilliseconds(second), c.expected) << c.seconds1 << " " << c.seconds2;
    }
}

// A nanosecond count below 0 or above 999999999 moves into the seconds, so 10 s and -1 ns is
// stored as 9 s and 999999999 ns. The last check shows the range is applied to the carried result,
// since the second passed in is itself valid.
TEST_F(DateTimeTest, NanosecondsOutsideTheSecondCarry) {
    EXPECT_EQ(DateTime(Kind::Utc, 10, -1), DateTime(Kind::Utc, 9, 999999999));
    EXPECT_EQ(DateTime(Kind::Utc, 10, 2000000001), DateTime(Kind::Utc, 12, 1));
    EXPECT_FALSE(DateTime(Kind::Utc, DateTime::kMinimumSeconds, -1).IsValid());
}

}  // namespace
