// RetryPolicy: when a queue tries its refused head again, and when it gives
// up on it and parks it.
//
//     RetryPolicy policy = RetryPolicy::FromOptions(options);
//     auto delay = policy.Delay(failures, 0);     // after the failures-th refusal in a row
//     if (policy.Parks(failures, ageMs, false)) { /* park */ }
//
// The fixed policy (PNManagerAlloc's) waits the same delay after every
// refusal and never parks; a manager made with retry options doubles its
// delay up to a maximum, optionally with full jitter, and parks after its
// limits. Constant after construction: any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>

#include "pendra/pendra.h"

namespace Pendra {

class RetryPolicy {
public:
    // Retried after `retryDelaySeconds`, without limit, nothing recorded.
    static RetryPolicy Fixed(uint32_t retryDelaySeconds) noexcept;
    // The policy the options describe; Fixed(config.retryDelay) when every
    // policy field is 0 and no sendEx is given.
    static RetryPolicy FromOptions(const PNManagerOptions& options) noexcept;

    // True for a policy made from options with a field set: attempts are
    // recorded in the file and requests may be parked.
    bool Records() const noexcept { return records; }

    // The wait after the `failures`-th refused attempt in a row (1 or more);
    // a receiver's wish (retryAfterMs, 0 for none) lengthens it, capped by
    // the maximum delay when there is one.
    std::chrono::milliseconds Delay(uint32_t failures, uint32_t retryAfterMs) const;
    // True when a request that has now failed `failures` times, `ageMs`
    // after its submission, is parked; `parkNow` when the host said so.
    bool Parks(uint32_t failures, int64_t ageMs, bool parkNow) const noexcept;
    // The wait after a first refusal, before any jitter.
    std::chrono::milliseconds FirstDelay() const noexcept { return first; }

private:
    RetryPolicy() = default;

    bool records = false;
    std::chrono::milliseconds first{0};
    std::chrono::milliseconds most{0};  // 0: no doubling
    bool jitter = false;
    uint32_t maxAttempts = 0;  // 0: no limit
    uint64_t maxAgeMs = 0;     // 0: no limit
};

}  // namespace Pendra
