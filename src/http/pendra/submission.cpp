#include "http/pendra/submission.h"

namespace Pendra {

int32_t SubmitRequest(PNManager&, const char*, int32_t, const char*, const PNHeaderList*, const PNBody*,
                      const PNStatusList*) noexcept {
    // Building and storing requests joins with the request store.
    return PN_ERROR_QUEUE_REQUEST;
}

}  // namespace Pendra
