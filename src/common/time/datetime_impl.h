// Common::DateTime: an instant with nanoseconds, and its calendar reading in
// local time or in UTC.
//
//   Common::DateTime now = Common::DateTime::Now();           // Local, ms precision
//   Common::DateTime utc(Common::DateTime::Kind::Utc, 2024, 3, 5, 13, 7, 9, 0);
//   int64_t elapsed = now.DifferenceMilliseconds(utc);
//
// Valid values lie from 1601-01-01T00:00:00Z to 29229671-12-31T23:59:59.999999999Z;
// every construction or addition that lands outside gives the invalid value,
// which keeps its kind. Local readings follow the zone the process has
// configured at the time of the conversion. Plain data: one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>

namespace Common {

class DateTime {
public:
    enum class Kind : int32_t {
        Local = 1,  // the broken-down time is local time
        Utc = 2,    // it is UTC
    };

    static constexpr int64_t kInvalidSeconds = INT64_MIN;
    static constexpr int64_t kMinimumSeconds = -11644473600;     // 1601-01-01T00:00:00Z
    static constexpr int64_t kMaximumSeconds = 922337189107199;  // 29229671-12-31T23:59:59Z

    static const DateTime Minimum;  // kMinimumSeconds, 0 ns, Utc
    static const DateTime Maximum;  // kMaximumSeconds, 999999999 ns, Utc
    static const DateTime Epoch;    // 1970-01-01T00:00:00Z, Utc

    // The invalid value of kind Local.
    DateTime() noexcept;

    // The instant `seconds` after the epoch plus `nanoseconds`; nanoseconds
    // outside 0..999999999 carry into the seconds.
    DateTime(Kind kind, int64_t seconds, int32_t nanoseconds) noexcept;

    // The instant whose reading in `kind` is the given calendar fields.
    // Fields out of their usual range carry into the larger units (month 13
    // is January of the next year, minute 75 the next hour). isDst -1 lets
    // the local-time conversion decide; it plays no part for Utc.
    DateTime(Kind kind, int64_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
             int64_t nanoseconds, int32_t isDst = -1) noexcept;

    // The current time as a Local value, sub-millisecond digits dropped.
    static DateTime Now() noexcept;

    static DateTime Invalid(Kind kind) noexcept;

    bool IsValid() const noexcept { return seconds != kInvalidSeconds; }
    Kind GetKind() const noexcept { return kind; }
    int64_t GetSeconds() const noexcept { return seconds; }
    int32_t GetNanoseconds() const noexcept { return nanoseconds; }
    const struct tm& GetBrokenDown() const noexcept { return brokenDown; }

    // The calendar reading in the value's kind. On an invalid value each
    // reports the failed check and returns the stored (zero) field anyway.
    int32_t Year() const noexcept;   // e.g. 2024
    int32_t Month() const noexcept;  // 1 to 12
    int32_t Day() const noexcept;    // 1 to 31
    int32_t Hour() const noexcept;
    int32_t Minute() const noexcept;
    int32_t Second() const noexcept;
    int32_t Millisecond() const noexcept;

    // The same instant read in the other kind.
    DateTime ToLocal() const noexcept;
    DateTime ToUtc() const noexcept;

    // (this - rhs) in milliseconds, the sub-millisecond part truncated toward
    // zero. Either value invalid is reported and gives a meaningless number.
    int64_t DifferenceMilliseconds(const DateTime& rhs) const noexcept;

    // Each adds to its own field and carries floored quotients upward, then
    // renormalises through the value's kind; a local value keeps its
    // daylight-saving flag, so the result is exactly that much time later.
    // An invalid value stays invalid.
    DateTime& AddNanoseconds(int64_t amount) noexcept;
    DateTime& AddSeconds(int64_t amount) noexcept;
    DateTime& AddMinutes(int64_t amount) noexcept;
    DateTime& AddHours(int64_t amount) noexcept;
    DateTime& AddDays(int64_t amount) noexcept;

    // Same kind and same instant.
    friend bool operator==(const DateTime& lhs, const DateTime& rhs) noexcept {
        return lhs.kind == rhs.kind && lhs.seconds == rhs.seconds && lhs.nanoseconds == rhs.nanoseconds;
    }

private:
    struct Fields;

    void SetInvalid() noexcept;
    void Normalise(Fields fields, int32_t isDst) noexcept;
    enum class Unit { Nanosecond, Second, Minute, Hour, Day };
    void Add(Unit unit, int64_t amount) noexcept;

    struct tm brokenDown;
    int64_t seconds;
    int32_t nanoseconds;
    Kind kind;
};

}  // namespace Common
