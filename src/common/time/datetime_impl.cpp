/*
 * Keeps a point in time in two forms at once, as seconds since 1970 plus nanoseconds and as
 * calendar fields in a struct tm, and keeps the two in step. Building from an instant goes through
 * localtime_r or gmtime_r; building from calendar fields and the Add methods go through Normalise,
 * which uses mktime or timegm. Kind selects the local or the UTC function of each pair. Overflow,
 * a failed conversion or an instant out of range ends in SetInvalid, and later additions leave
 * such a value as it is.
 */
#include "common/time/datetime_impl.h"

#include <sys/time.h>

#include <climits>

#include "common/safe_assert.h"

static_assert(sizeof(time_t) == 8, "instants beyond 2038 need a 64-bit time_t");

namespace Common {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// Beyond these the own arithmetic could overflow; every in-range value is far
// inside them (about 3.4e11 days, 3e7 years).
constexpr int64_t kYearLimit = int64_t{1} << 40;
// A year at the limit of 2^40 is about 4e14 days, and 2^50 more days still leave the sums in the
// two calendar functions far below the 64-bit maximum.
constexpr int64_t kDayLimit = int64_t{1} << 50;

// Accepts -11644473600 to 922337189107199 inclusive: the addition moves the lower end to 0 and the
// upper end to 922348833580799.
bool InRange(int64_t seconds) {
    // One unsigned comparison covers both ends: values below the minimum wrap
    // around to huge numbers.
    return static_cast<uint64_t>(seconds) + 11644473600u <= 922348833580799u;
}

// Rounds towards minus infinity where plain division rounds towards zero, so that negative amounts
// borrow from the next larger unit: -1 by 60 gives -1, and FloorMod gives 59. The divisor must be
// positive, because only a negative remainder triggers the correction.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

int64_t FloorMod(int64_t value, int64_t divisor) {
    int64_t remainder = value % divisor;
    return remainder < 0 ? remainder + divisor : remainder;
}

bool FitsInt(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

// Days from 1970-01-01 to the given proleptic Gregorian date, counted in
// 400-year cycles of 146097 days. Month 1 to 12, day 1 to 31.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // The term with 153 gives the days before a month counted from March, as five months from
    // March span 153 days. For 1970-01-01 the year is 1969, era 4, yearOfEra 369, dayOfYear 306
    // and dayOfEra 135080; 4 * 146097 + 135080 - 719468 is 0.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil, with the same shift and the same March-based year. Day 0 gives era
// 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and shiftedMonth 10, hence 1970-01-01.
void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 is 145999, which gives year 399, while 146000 would give 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// The broken-down fields widened to 64 bits, so that additions can run past
// what an int holds before they are normalised.
struct DateTime::Fields {
    // Year and month use the bases of struct tm: years since 1900 and months from 0.
    int64_t year1900;
    int64_t month0;
    int64_t day;
    int64_t hour;
    int64_t minute;
    int64_t second;

    // Must hold before the fields are narrowed to the int members of struct tm, where a larger
    // value would be changed silently.
    bool FitBrokenDown() const {
        return FitsInt(year1900) && FitsInt(month0) && FitsInt(day) && FitsInt(hour) && FitsInt(minute) &&
               FitsInt(second);
    }

    // Carries every field into range with Gregorian day arithmetic, so that
    // the platform conversion sees a plain calendar date. Fields whose carry
    // overflows, or which land far outside any valid value, give false.
    bool NormaliseGregorian() {
        // Carries run from the smallest unit upwards, since each one can push the next field out
        // of range. On a false return the fields may be partly carried and must be discarded.
        int64_t carry = FloorDiv(second, 60);
        second = FloorMod(second, 60);
        if (__builtin_add_overflow(minute, carry, &minute)) return false;
        carry = FloorDiv(minute, 60);
        minute = FloorMod(minute, 60);
        if (__builtin_add_overflow(hour, carry, &hour)) return false;
        const int64_t dayCarry = FloorDiv(hour, 24);
        hour = FloorMod(hour, 24);

        int64_t year;
        // Months are settled before days, because a month's length depends on its year. A month0
        // of -1 takes one year off and becomes month 12.
        if (__builtin_add_overflow(year1900, FloorDiv(month0, 12), &year) ||
            __builtin_add_overflow(year, 1900, &year) || year > kYearLimit || year < -kYearLimit) {
            return false;
        }
        const int64_t month = FloorMod(month0, 12) + 1;

        // Days are counted from the first of the month, so any day number works: day 0 is offset
        // -1, the last day of the previous month.
        int64_t dayOffset;
        if (__builtin_sub_overflow(day, 1, &dayOffset) || __builtin_add_overflow(dayOffset, dayCarry, &dayOffset) ||
            dayOffset > kDayLimit || dayOffset < -kDayLimit) {
            return false;
        }
        int64_t civilDay;
        // The inner call has taken year by value before the outer one overwrites it. month0
        // briefly holds a month from 1 to 12, which is why 1 is subtracted below.
        CivilFromDays(DaysFromCivil(year, month, 1) + dayOffset, year, month0, civilDay);
        year1900 = year - 1900;
        month0 -= 1;
        day = civilDay;
        return true;
    }
};

// These are UTC values, so their fields don't depend on the time zone. Their constructor calls
// gmtime_r, so they are set up at run time, and static initialisers in other source files can't
// rely on them being ready.
const DateTime DateTime::Minimum(Kind::Utc, kMinimumSeconds, 0);
const DateTime DateTime::Maximum(Kind::Utc, kMaximumSeconds, 999999999);
const DateTime DateTime::Epoch(Kind::Utc, 0, 0);

DateTime::DateTime() noexcept : brokenDown{}, seconds(kInvalidSeconds), nanoseconds(0), kind(Kind::Local) {}

DateTime::DateTime(Kind kind, int64_t seconds, int32_t nanoseconds) noexcept
    : brokenDown{}, seconds(seconds), nanoseconds(0), kind(kind) {
    // Negative nanoseconds borrow a second: 0 seconds and -1 nanoseconds become -1 seconds and
    // 999999999. The range is checked after this carry, as the carry can cross a limit.
    this->nanoseconds = static_cast<int32_t>(FloorMod(nanoseconds, kNanosecondsPerSecond));
    if (__builtin_add_overflow(seconds, FloorDiv(nanoseconds, kNanosecondsPerSecond), &this->seconds) ||
        !InRange(this->seconds)) {
        SetInvalid();
        return;
    }
    const time_t instant = this->seconds;
    const struct tm* converted =
        kind == Kind::Local ? localtime_r(&instant, &brokenDown) : gmtime_r(&instant, &brokenDown);
    if (converted == nullptr) SetInvalid();
}

DateTime::DateTime(Kind kind, int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                   int64_t nanoseconds, int32_t isDst) noexcept
    : brokenDown{}, seconds(kInvalidSeconds), nanoseconds(0), kind(kind) {
    // A month outside 1 to 12 moves the year: month 14 of 2023 has month0 13, which becomes 1 with
    // a carry of 1, February 2024. Days and times out of range are left to Normalise.
    const int64_t month0 = int64_t{month} - 1;
    Fields fields{0, FloorMod(month0, 12), day, hour, minute, second};
    if (__builtin_sub_overflow(year, 1900, &fields.year1900) ||
        __builtin_add_overflow(fields.year1900, FloorDiv(month0, 12), &fields.year1900) || !FitsInt(fields.year1900)) {
        SetInvalid();
        return;
    }
    this->nanoseconds = static_cast<int32_t>(FloorMod(nanoseconds, kNanosecondsPerSecond));
    // The carry can reach about 9.2e9 seconds, more than an int holds; the 64-bit field takes it
    // and Normalise then falls back on NormaliseGregorian.
    fields.second += FloorDiv(nanoseconds, kNanosecondsPerSecond);
    Normalise(fields, isDst);
}

DateTime DateTime::Now() noexcept {
    struct timeval now;
    if (gettimeofday(&now, nullptr) == 0) {
        // Cut down to whole milliseconds: 123456 microseconds become 123000000 nanoseconds.
        return DateTime(Kind::Local, now.tv_sec, static_cast<int32_t>(now.tv_usec / 1000 * kNanosecondsPerMillisecond));
    }
    const time_t plain = time(nullptr);
    if (plain == static_cast<time_t>(-1)) return Invalid(Kind::Local);
    return DateTime(Kind::Local, plain, 0);
}

DateTime DateTime::Invalid(Kind kind) noexcept {
    DateTime value;
    value.kind = kind;
    return value;
}

int32_t DateTime::Year() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_year + 1900;
}

int32_t DateTime::Month() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_mon + 1;
}

int32_t DateTime::Day() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_mday;
}

int32_t DateTime::Hour() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_hour;
}

int32_t DateTime::Minute() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_min;
}

int32_t DateTime::Second() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return brokenDown.tm_sec;
}

int32_t DateTime::Millisecond() const noexcept {
    PN_SAFE_ASSERT(IsValid());
    return static_cast<int32_t>(nanoseconds / kNanosecondsPerMillisecond);
}

// Rebuilds the calendar fields from the same instant, so only the representation changes. An
// invalid value stays invalid but takes the new kind.
DateTime DateTime::ToLocal() const noexcept {
    return IsValid() ? DateTime(Kind::Local, seconds, nanoseconds) : Invalid(Kind::Local);
}

DateTime DateTime::ToUtc() const noexcept {
    return IsValid() ? DateTime(Kind::Utc, seconds, nanoseconds) : Invalid(Kind::Utc);
}

// Compares instants, so the two sides may differ in kind.
int64_t DateTime::DifferenceMilliseconds(const DateTime& rhs) const noexcept {
    PN_SAFE_ASSERT(IsValid() && rhs.IsValid());
    // Unsigned, so that the invalid marker on either side wraps instead of
    // overflowing; for valid values the result is exact.
    const uint64_t secondsApart = static_cast<uint64_t>(seconds) - static_cast<uint64_t>(rhs.seconds);
    // Negative when the right side has the larger fraction: 2.1 s minus 1.9 s is 1000 - 800, or
    // 200.
    const int64_t millisecondsApart = (int64_t{nanoseconds} - rhs.nanoseconds) / kNanosecondsPerMillisecond;
    return static_cast<int64_t>(secondsApart * 1000u + static_cast<uint64_t>(millisecondsApart));
}

DateTime& DateTime::AddNanoseconds(int64_t amount) noexcept {
    Add(Unit::Nanosecond, amount);
    return *this;
}

DateTime& DateTime::AddSeconds(int64_t amount) noexcept {
    Add(Unit::Second, amount);
    return *this;
}

DateTime& DateTime::AddMinutes(int64_t amount) noexcept {
    Add(Unit::Minute, amount);
    return *this;
}

DateTime& DateTime::AddHours(int64_t amount) noexcept {
    Add(Unit::Hour, amount);
    return *this;
}

DateTime& DateTime::AddDays(int64_t amount) noexcept {
    Add(Unit::Day, amount);
    return *this;
}

// Enters at the given unit and falls through to days; each step adds a remainder and hands the
// quotient on. 90061 seconds add 1 second, 1 minute, 1 hour and 1 day; -1 second adds 59 seconds,
// 59 minutes and 23 hours and takes off one day. The smaller fields thus grow by less than one
// full carry, and only the day can overflow.
void DateTime::Add(Unit unit, int64_t amount) noexcept {
    if (!IsValid()) return;
    Fields fields{brokenDown.tm_year, brokenDown.tm_mon, brokenDown.tm_mday,
                  brokenDown.tm_hour, brokenDown.tm_min, brokenDown.tm_sec};
    int64_t carry = amount;
    switch (unit) {
        case Unit::Nanosecond: {
            int64_t sum = nanoseconds + FloorMod(carry, kNanosecondsPerSecond);
            carry = FloorDiv(carry, kNanosecondsPerSecond);
            // Both parts are below one second, so a single subtraction is enough.
            if (sum >= kNanosecondsPerSecond) {
                sum -= kNanosecondsPerSecond;
                carry += 1;
            }
            nanoseconds = static_cast<int32_t>(sum);
        }
            [[fallthrough]];
        case Unit::Second:
            fields.second += FloorMod(carry, 60);
            carry = FloorDiv(carry, 60);
            [[fallthrough]];
        case Unit::Minute:
            fields.minute += FloorMod(carry, 60);
            carry = FloorDiv(carry, 60);
            [[fallthrough]];
        case Unit::Hour:
            fields.hour += FloorMod(carry, 24);
            carry = FloorDiv(carry, 24);
            [[fallthrough]];
        case Unit::Day:
            if (__builtin_add_overflow(fields.day, carry, &fields.day)) {
                SetInvalid();
                return;
            }
    }
    // The starting value's daylight-saving flag tells mktime which one is meant when a local time
    // occurs twice as clocks go back.
    Normalise(fields, brokenDown.tm_isdst);
}

// Leaves kind alone, so an invalid value still knows whether it is local or UTC.
void DateTime::SetInvalid() noexcept {
    brokenDown = {};
    seconds = kInvalidSeconds;
    nanoseconds = 0;
}

// The platform conversion first; when it cannot take the fields (they exceed
// an int) or reports failure, the fields are brought into range by our own
// calendar arithmetic and the conversion is tried once more.
void DateTime::Normalise(Fields fields, int32_t isDst) noexcept {
    struct tm converted;
    time_t instant = -1;
    const auto convert = [&](const Fields& from) {
        if (!from.FitBrokenDown()) return false;
        converted = {};
        converted.tm_year = static_cast<int>(from.year1900);
        converted.tm_mon = static_cast<int>(from.month0);
        converted.tm_mday = static_cast<int>(from.day);
        converted.tm_hour = static_cast<int>(from.hour);
        converted.tm_min = static_cast<int>(from.minute);
        converted.tm_sec = static_cast<int>(from.second);
        converted.tm_isdst = isDst;
        // -1 is also a valid instant (1969-12-31T23:59:59Z); only a day of
        // week left untouched tells a failure.
        converted.tm_wday = -1;
        converted.tm_yday = -1;
        // Both functions also write the carried fields, the weekday and the day of the year back
        // into converted, which is why it can become brokenDown below.
        instant = kind == Kind::Local ? mktime(&converted) : timegm(&converted);
        return !(instant == -1 && converted.tm_wday == -1);
    };
    // The order matters: NormaliseGregorian changes fields in place, and the second convert reads
    // the result.
    if (!convert(fields) && !(fields.NormaliseGregorian() && convert(fields))) {
        SetInvalid();
        return;
    }
    if (!InRange(instant)) {
        SetInvalid();
        return;
    }
    // Members are replaced only after every check has passed. The nanoseconds aren't touched here;
    // callers set them beforehand.
    brokenDown = converted;
    seconds = instant;
}

}  // namespace Common
