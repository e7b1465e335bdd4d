/*
 * Gives the virtual destructor its one definition, outside the header.
 */
#include "common/time/time_format.h"

namespace Common {

TimeFormat::~TimeFormat() = default;

}  // namespace Common
