// Reads arbitrary text with TimeFormatISO in each of its parts, and checks
// that what it reads, and any instant of four-digit years, survives being
// written and read again. The first byte picks the options and the zone.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/time/time_format_iso.h"
#include "fuzz_check.h"
#include "strings/utf8.h"

namespace {

using Common::DateTime;
using Common::TimeFormatISO;

// Two zones of fixed offset, in which every text written reads back, and one
// with yearly changes, in which the hour after a change is written with the
// old offset.
constexpr const char* kZones[] = {"UTC0", "XXX+3:30", "AAA-1BBB-2,M3.5.0/1,M10.5.0/1"};
constexpr size_t kChangingZone = 2;

void SetZone(size_t index) {
    static size_t current = SIZE_MAX;
    if (index == current) return;
    setenv("TZ", kZones[index], 1);
    tzset();
    current = index;
}

bool SameReading(const DateTime& a, const DateTime& b, bool withDate) {
    const bool time = a.Hour() == b.Hour() && a.Minute() == b.Minute() && a.Second() == b.Second() &&
                      a.Millisecond() == b.Millisecond();
    return time && (!withDate || (a.Year() == b.Year() && a.Month() == b.Month() && a.Day() == b.Day()));
}

// Writes `value` with the given options and reads the text back with the
// same part; checks what must come back.
void CheckRoundTrip(const DateTime& value, int32_t part, int32_t zoneStyle, bool fixedZone) {
    const TimeFormatISO writer(part, zoneStyle, true);
    std::u16string text;
    Fuzz::Require(writer.Format(value, text) == text.size(), "Format returned another length");
    Fuzz::Require(!text.empty(), "a valid value written as the empty text");
    DateTime back;
    const int parsed = writer.Parse(text, back);
    if (!fixedZone) return;  // the text may carry the offset of an hour before
    Fuzz::Require(parsed == 0, "a written text does not read back");
    Fuzz::Require(back.GetKind() == DateTime::Kind::Local, "a read value that is not Local");
    if (part == TimeFormatISO::kDateOnly) {
        // The date of the value's own reading, at local midnight.
        Fuzz::Require(back.Year() == value.Year() && back.Month() == value.Month() && back.Day() == value.Day() &&
                          back.Hour() == 0 && back.Minute() == 0 && back.Second() == 0 && back.Millisecond() == 0,
                      "the date changed");
    } else if (zoneStyle == TimeFormatISO::kWithoutZone) {
        // The value's own reading, taken as local; a time alone lies on 1970-01-01.
        Fuzz::Require(SameReading(value, back, part != TimeFormatISO::kTimeOnly), "the reading changed");
    } else if (part == TimeFormatISO::kTimeOnly) {
        Fuzz::Require(SameReading(value.ToLocal(), back, false), "the local time of day changed");
    } else {
        Fuzz::Require(back.GetSeconds() == value.GetSeconds() &&
                          back.Millisecond() == value.GetNanoseconds() / 1000000,
                      "the instant changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int32_t part = input.ConsumeIntegralInRange<int32_t>(0, 3);  // 3: another value, date and time
    const int32_t zoneStyle = input.ConsumeBool() ? TimeFormatISO::kWithoutZone : 0;
    const size_t zone = input.ConsumeIntegralInRange<size_t>(0, 2);
    const bool fixedZone = zone != kChangingZone;
    SetZone(zone);
    const int64_t seconds = input.ConsumeIntegral<int64_t>();
    const int32_t nanoseconds = input.ConsumeIntegralInRange<int32_t>(0, 999999999);
    const bool withMilliseconds = input.ConsumeBool();  // plays no part in reading
    const std::u16string text = Strings::ToUtf16(input.ConsumeRemainingBytesAsString());

    const TimeFormatISO reader(part, zoneStyle, withMilliseconds);
    DateTime value(DateTime::Kind::Utc, 0, 0);
    if (reader.Parse(text, value) != 0) {
        Fuzz::Require(!value.IsValid() && value.GetKind() == DateTime::Kind::Local, "a failed read left a value");
    } else {
        Fuzz::Require(value.IsValid() && value.GetKind() == DateTime::Kind::Local, "a read gave no Local value");
        CheckRoundTrip(value, part, 0, fixedZone);
        CheckRoundTrip(value, part, TimeFormatISO::kWithoutZone, fixedZone);
    }

    // Any instant with a four-digit year, Utc and Local: the reader takes no
    // longer years (the separator must stand at index 8 or 10).
    const int64_t lowest = DateTime::kMinimumSeconds + 86400;  // a zone ahead of UTC stays in range
    const int64_t highest = 253402214400 - 86400;              // 9999-12-31T00:00:00Z
    const int64_t instant = lowest + static_cast<int64_t>(static_cast<uint64_t>(seconds) %
                                                          static_cast<uint64_t>(highest - lowest));
    for (const DateTime::Kind kind : {DateTime::Kind::Utc, DateTime::Kind::Local}) {
        const DateTime written(kind, instant, nanoseconds);
        Fuzz::Require(written.IsValid(), "an instant in range is invalid");
        CheckRoundTrip(written, part, zoneStyle, fixedZone);
    }
    return 0;
}
