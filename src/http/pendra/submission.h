// Turns the C arguments of PNQueueRequest into a Request and submits it.
#pragma once

#include <cstdint>

#include "http/pendra/pn_manager.h"

namespace Pendra {

// The result code of PNQueueRequest once the manager, queue and url were
// checked. Never throws.
int32_t SubmitRequest(PNManager& manager, const char* queue, int32_t type, const char* url,
                      const PNHeaderList* headers, const PNBody* body, const PNStatusList* allowedStatus) noexcept;

}  // namespace Pendra
