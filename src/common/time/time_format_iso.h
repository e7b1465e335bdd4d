// Common::TimeFormatISO: ISO-8601 text of date-time values.
//
//   Common::TimeFormatISO iso(Common::TimeFormatISO::kDateAndTime, 0, true);
//   std::u16string text;
//   iso.Format(Common::DateTime::Now(), text);  // u"2024-03-05T14:07:09.123+01:00"
//   Common::DateTime back;
//   if (iso.Parse(text, back) != 0) { /* back is invalid */ }
#pragma once

#include <cstdint>

#include "common/time/time_format.h"

namespace Common {

// Writing: the calendar reading in the value's own kind, then, unless
// zoneStyle is kWithoutZone, "Z" for an offset of zero minutes or "+hh:mm" /
// "-hh:mm". The offset is found by reading the value's UTC fields back in its
// own kind, so for a local value it is the offset that held that long before
// the instant: in the hour after a change of the local offset the text still
// carries the old one. A Utc value always ends in "Z". The year takes at
// least four characters, padded with spaces. An invalid value gives "".
//
// Reading, whatever the options but `part`: dates "yyyy-mm-dd", "yyyymmdd"
// and "yymmdd" (00 to 68 are 2000 to 2068, 69 to 99 are 1969 to 1999); times
// "hh:mm:ss" or "hhmmss", optionally ".f..." (digits after the third ignored),
// optionally "Z" ending the text or "+hh:mm" / "-hh:mm" (basic form "+hhmm",
// at most 14 hours; anything after it ignored). Date and time are joined by
// "T" or a space at index 8 or 10, and must not mix the basic and extended
// forms. A time without zone is local. The result is always a Local value; a
// time alone lies on 1970-01-01.
class TimeFormatISO final : public TimeFormat {
public:
    // Values of `part`; any other value is kDateAndTime.
    static constexpr int32_t kDateOnly = 0;
    static constexpr int32_t kTimeOnly = 1;
    static constexpr int32_t kDateAndTime = 2;
    // The one value of `zoneStyle` that writes no zone designator.
    static constexpr int32_t kWithoutZone = 1;

    TimeFormatISO(int32_t part, int32_t zoneStyle, bool withMilliseconds) noexcept
        : part(part), zoneStyle(zoneStyle), withMilliseconds(withMilliseconds) {}

    size_t Format(const DateTime& value, std::u16string& text) const override;
    int Parse(const std::u16string& text, DateTime& value) const override;

private:
    int32_t part;
    int32_t zoneStyle;
    bool withMilliseconds;
};

}  // namespace Common
