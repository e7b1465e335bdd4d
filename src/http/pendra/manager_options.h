// Reading a caller's PNManagerOptions record, which begins with its size so
// that it can grow: a caller built against an older header gives fewer
// bytes, one built against a newer header may give more.
#pragma once

#include <optional>

#include "pendra/pendra.h"

namespace Pendra {

// The record as this library knows it, the fields the caller's record does
// not reach set to 0; its size is then this library's. Empty when the record
// cannot be taken: a size below the first version's or above
// kMostOptionsBytes, a non-zero byte past the fields this library knows (a
// field it could not honour), or a flag it does not know. Reads exactly the
// caller's size bytes. Never throws.
std::optional<PNManagerOptions> ReadManagerOptions(const PNManagerOptions& record) noexcept;

// The largest record taken: a size beyond it is not a record's.
constexpr uint32_t kMostOptionsBytes = 4096;

}  // namespace Pendra
