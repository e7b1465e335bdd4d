#include "common/time/time_format_iso.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "strings/utf8.h"

namespace Common {

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

// Filled by ParseDateFields only after its checks, so ParseTimeOn can rely on a real calendar day
// here.
struct CalendarDate {
    int64_t year;
    int32_t month;
    int32_t day;
};

// ASCII digits alone pass, so subtracting u'0' from an accepted unit yields 0 to 9.
bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// Two decimal digits at `position`; false when the text is too short or they
// are not digits.
bool ReadTwoDigits(std::u16string_view text, size_t position, int32_t& value) {
    // The length test must come first: it keeps both index reads inside the text. On failure
    // `value` is left unwritten.
    if (position + 2 > text.size() || !IsDigit(text[position]) || !IsDigit(text[position + 1])) return false;
    value = (text[position] - u'0') * 10 + (text[position + 1] - u'0');
    return true;
}

// Century years need divisibility by 400: 2000 is a leap year, 1900 is not.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Requires month 1 to 12, since it indexes the table unchecked.
int32_t DaysInMonth(int64_t year, int32_t month) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The calendar fields of a date text, checked against the calendar but not
// yet against the range of DateTime.
bool ParseDateFields(std::u16string_view text, CalendarDate& date) {
    if (text.size() != 6 && text.size() != 8 && text.size() != 10) return false;
    if (text.size() == 10 && (text[4] != u'-' || text[7] != u'-')) return false;
    std::u16string digits;
    for (char16_t unit : text) {
        if (unit == u'-') continue;
        if (!IsDigit(unit)) return false;
        digits.push_back(unit);
    }
    // Dashes were skipped, so the length test above does not settle the digit count: "2024-305"
    // has eight characters but seven digits and fails here.
    if (digits.size() != 6 && digits.size() != 8) return false;
    const auto number = [&digits](size_t first, size_t count) {
        int32_t value = 0;
        for (size_t i = first; i < first + count; ++i) value = value * 10 + (digits[i] - u'0');
        return value;
    };
    // Month and day take the last four digits, which leaves the year two of six or four of eight.
    const size_t yearDigits = digits.size() - 4;
    int32_t year = number(0, yearDigits);
    if (yearDigits == 2) year += year <= 68 ? 2000 : 1900;
    const int32_t month = number(yearDigits, 2);
    const int32_t day = number(yearDigits + 2, 2);
    // The month is tested before DaysInMonth uses it as an index. Without the day test DateTime
    // would carry 2023-02-29 into 1 March instead of refusing it.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = CalendarDate{year, month, day};
    return true;
}

// A time text on the given date; the result is a Local value.
bool ParseTimeOn(std::u16string_view text, const CalendarDate& date, DateTime& value) {
    const size_t length = text.size();
    int32_t hour;
    // A lone hour is refused here, which also guarantees that the unit at index 2 exists for the
    // next test.
    if (!ReadTwoDigits(text, 0, hour) || hour > 23 || length == 2) return false;
    size_t position = 2;
    // The unit after the hour fixes the form for the rest: with a colon here, one is also required
    // before the seconds and inside a numeric offset.
    const bool extended = text[position] == u':';
    if (extended) ++position;

    int32_t minute;
    if (!ReadTwoDigits(text, position, minute) || minute > 59) return false;
    position += 2;
    if (extended) {
        if (position >= length || text[position] != u':') return false;
        ++position;
    }
    int32_t second;
    if (!ReadTwoDigits(text, position, second) || second > 59) return false;
    position += 2;

    int32_t millisecond = 0;
    // Captures by reference, so it uses the milliseconds as they stand when called, after any
    // fraction has been read.
    const auto buildLocal = [&] {
        value = DateTime(DateTime::Kind::Local, date.year, date.month, date.day, hour, minute, second,
                         millisecond * kNanosecondsPerMillisecond, -1);
        return value.IsValid();
    };
    if (position == length) return buildLocal();

    if (text[position] == u'.') {
        const size_t first = ++position;
        for (; position < length && IsDigit(text[position]); ++position) {
            // Digits past the third are consumed but dropped, not rounded: ".1239" gives 123.
            // Shorter fractions are scaled below, so ".5" becomes 500.
            if (position - first < 3) millisecond = millisecond * 10 + (text[position] - u'0');
        }
        const size_t count = position - first;
        if (count == 0) return false;
        if (count == 1) millisecond *= 100;
        if (count == 2) millisecond *= 10;
        if (position == length) return buildLocal();
    }

    const char16_t designator = text[position];
    DateTime utc;
    if (designator == u'Z' && position + 1 == length) {
        utc = DateTime(DateTime::Kind::Utc, date.year, date.month, date.day, hour, minute, second,
                       millisecond * kNanosecondsPerMillisecond);
    } else if ((designator == u'+' || designator == u'-') && length - position > 2) {
        ++position;
        int32_t offsetHours;
        if (!ReadTwoDigits(text, position, offsetHours) || offsetHours > 14) return false;
        position += 2;
        if (extended) {
            if (position >= length || text[position] != u':') return false;
            ++position;
        }
        int32_t offsetMinutes;
        if (!ReadTwoDigits(text, position, offsetMinutes) || offsetMinutes > 59) return false;
        // An offset is local time minus UTC, so it is subtracted. 00:30+01:00 on 2024-03-05 gives
        // hour -1, minute 30, which is 23:30 UTC on 2024-03-04.
        const int32_t sign = designator == u'+' ? 1 : -1;
        // Out-of-range fields are carried into the neighbouring day by the
        // normalisation.
        utc = DateTime(DateTime::Kind::Utc, date.year, date.month, date.day, hour - sign * offsetHours,
                       minute - sign * offsetMinutes, second, millisecond * kNanosecondsPerMillisecond);
    } else {
        return false;
    }
    value = utc.ToLocal();
    return value.IsValid();
}

bool ParseDate(std::u16string_view text, DateTime& value) {
    CalendarDate date;
    if (!ParseDateFields(text, date)) return false;
    value = DateTime(DateTime::Kind::Local, date.year, date.month, date.day, 0, 0, 0, 0, -1);
    // A date can pass the calendar check and still be out of range: 1600-02-29 exists but lies
    // before 1601.
    return value.IsValid();
}

bool ParseDateAndTime(std::u16string_view text, DateTime& value) {
    if (text.empty()) return false;
    const size_t letter = text.find(u'T');
    const size_t space = text.find(u' ');
    // Equal results mean that both separators occur or neither does; exactly one kind is accepted.
    if ((letter == std::u16string_view::npos) == (space == std::u16string_view::npos)) return false;
    const size_t separator = letter != std::u16string_view::npos ? letter : space;
    // This excludes the six-digit date, which is accepted only when it stands alone.
    if (separator != 8 && separator != 10) return false;
    const bool hasColon = text.find(u':') != std::u16string_view::npos;
    const bool hasDash = text.find(u'-') != std::u16string_view::npos;
    // Extended text has both marks and basic text may have neither, so "2024-03-05T140709" is
    // refused for having dashes without a colon.
    if (hasColon != hasDash) return false;

    // Only the calendar fields are taken from the date: its local midnight may
    // lie outside the range while the instant of the whole text does not
    // (1601-01-01T00:30:00Z read in a zone ahead of UTC).
    CalendarDate date;
    if (!ParseDateFields(text.substr(0, separator), date)) return false;
    // Nothing after the separator gives an empty time text, which the first two-digit read
    // refuses.
    return ParseTimeOn(text.substr(separator + 1), date, value);
}

// Each part is printed into a buffer of this size, so it holds at most 63
// characters.
constexpr size_t kPartBufferSize = 64;

std::string Printed(const char* buffer, int written) {
    // snprintf returns the length the full text would need, which may exceed the buffer, so the
    // copy is capped at what was written. A negative result, its error signal, becomes an empty
    // string.
    return written > 0 ? std::string(buffer, std::min(static_cast<size_t>(written), kPartBufferSize - 1))
                       : std::string();
}

std::string DatePart(const DateTime& value) {
    char buffer[kPartBufferSize];
    return Printed(buffer,
                   std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d", value.Year(), value.Month(), value.Day()));
}

// Whole minutes between the value and the instant whose reading in the
// value's kind equals the value's UTC reading.
int64_t ComputeZoneOffsetMinutes(const DateTime& value) {
    const DateTime utc = value.GetKind() == DateTime::Kind::Utc ? value : value.ToUtc();
    const DateTime utcReading(value.GetKind(), utc.Year(), utc.Month(), utc.Day(), utc.Hour(), utc.Minute(),
                              utc.Second(), utc.Millisecond() * kNanosecondsPerMillisecond, -1);
    // Next to the ends of the range that reading, taken as local time, can
    // fall outside it; the zone's own offset at the instant then stands in.
    if (!utcReading.IsValid()) return value.GetBrokenDown().tm_gmtoff / 60;
    return value.DifferenceMilliseconds(utcReading) / 60000;
}

// ComputeZoneOffsetMinutes, kept for the last second this thread read: the
// local-time conversion rereads the zone at every call (a stat of the zone
// file when TZ is unset), and the values of one second mostly come in runs.
// The offset depends only on the second (sub-second digits cancel out) and
// the zone; a change of zone that changes the second's local reading is seen
// in the reading kept with it.
int64_t ZoneOffsetMinutes(const DateTime& value) {
    struct Last {
        bool set = false;
        DateTime::Kind kind;
        int64_t seconds;
        struct tm reading;
        int64_t minutes;
    };
    thread_local Last last;
    const struct tm& reading = value.GetBrokenDown();
    const auto same = [&](const struct tm& kept) {
        return kept.tm_sec == reading.tm_sec && kept.tm_min == reading.tm_min && kept.tm_hour == reading.tm_hour &&
               kept.tm_mday == reading.tm_mday && kept.tm_mon == reading.tm_mon && kept.tm_year == reading.tm_year &&
               kept.tm_isdst == reading.tm_isdst && kept.tm_gmtoff == reading.tm_gmtoff;
    };
    if (last.set && last.kind == value.GetKind() && last.seconds == value.GetSeconds() && same(last.reading)) {
        return last.minutes;
    }
    const int64_t minutes = ComputeZoneOffsetMinutes(value);
    last = Last{true, value.GetKind(), value.GetSeconds(), reading, minutes};
    return minutes;
}

std::string TimePart(const DateTime& value, bool withZone, bool withMilliseconds) {
    char buffer[kPartBufferSize];
    const int hour = value.Hour();
    const int minute = value.Minute();
    const int second = value.Second();
    const int millisecond = value.Millisecond();
    if (!withZone) {
        return Printed(
            buffer, withMilliseconds
                        ? std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", hour, minute, second, millisecond)
                        : std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hour, minute, second));
    }
    const int64_t offset = ZoneOffsetMinutes(value);
    // The test is on the offset, not the kind, so a local value at zero offset also ends in "Z".
    if (offset == 0) {
        return Printed(buffer, withMilliseconds
                                   ? std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03dZ", hour, minute, second,
                                                   millisecond)
                                   : std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02dZ", hour, minute, second));
    }
    const char sign = offset > 0 ? '+' : '-';
    // The sign is printed separately, so the division works on the magnitude: -330 gives 5 and 30,
    // printed "-05:30". Dividing the signed number would put a minus into both fields.
    const int64_t magnitude = offset > 0 ? offset : -offset;
    const int offsetHours = static_cast<int>(magnitude / 60);
    const int offsetMinutes = static_cast<int>(magnitude % 60);
    return Printed(buffer, withMilliseconds
                               ? std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d%c%02d:%02d", hour, minute,
                                               second, millisecond, sign, offsetHours, offsetMinutes)
                               : std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d%c%02d:%02d", hour, minute, second,
                                               sign, offsetHours, offsetMinutes));
}

}  // namespace

size_t TimeFormatISO::Format(const DateTime& value, std::u16string& text) const {
    text.clear();
    // Must precede the part printers: the calendar accessors report a failed check on an invalid
    // value.
    if (!value.IsValid()) return 0;
    std::string out;
    if (part == kDateOnly) {
        out = DatePart(value);
    } else if (part == kTimeOnly) {
        out = TimePart(value, zoneStyle != kWithoutZone, withMilliseconds);
    } else {
        out = DatePart(value) + "T" + TimePart(value, zoneStyle != kWithoutZone, withMilliseconds);
    }
    // The printed text is plain ASCII, so each character becomes one UTF-16 unit and the size is
    // the character count.
    text = Strings::ToUtf16(out);
    return text.size();
}

int TimeFormatISO::Parse(const std::u16string& text, DateTime& value) const {
    // Set before parsing, so every failure leaves an invalid Local value, never the caller's old
    // one. The helpers work on `result`, which is copied out only on success.
    value = DateTime::Invalid(DateTime::Kind::Local);
    DateTime result;
    bool parsed;
    if (part == kDateOnly) {
        parsed = ParseDate(text, result);
    } else if (part == kTimeOnly) {
        // Epoch is a Utc value, so these fields are 1970-01-01 in every zone. A designator can
        // still move the local reading: 02:00:00Z read five hours behind UTC is 21:00 on
        // 1969-12-31.
        const CalendarDate epochDate{DateTime::Epoch.Year(), DateTime::Epoch.Month(), DateTime::Epoch.Day()};
        parsed = ParseTimeOn(text, epochDate, result);
    } else {
        parsed = ParseDateAndTime(text, result);
    }
    if (!parsed) return -1;
    value = result;
    return 0;
}

}  // namespace Common
