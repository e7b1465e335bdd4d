// Common::TimeFormat: converts date-time values to and from one text form.
#pragma once

#include <cstddef>
#include <string>

#include "common/time/datetime_impl.h"

namespace Common {

class TimeFormat {
public:
    // Replaces `text` with the text of `value` and returns its length in
    // UTF-16 units.
    virtual size_t Format(const DateTime& value, std::u16string& text) const = 0;
    // Reads `text` into `value`: 0 on success, -1 on failure.
    virtual int Parse(const std::u16string& text, DateTime& value) const = 0;
    virtual ~TimeFormat();
};

}  // namespace Common
