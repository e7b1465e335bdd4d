/*
 * Computes the wait after a refused delivery and decides when to give up. The factories fix the
 * settings; Delay and Parks then work from the failure count the caller passes in, as the policy
 * itself remembers no attempts.
 */
#include "http/pendra/retry_policy.h"

#include <algorithm>
#include <random>

#include "common/random.h"

namespace Pendra {
namespace {

// Each thread draws from its own generator, seeded from the system's random
// device once: no lock is shared by the workers.
uint64_t UniformBetween(uint64_t low, uint64_t high) {
    thread_local std::mt19937_64 generator = [] {
        uint64_t seed = 0;
        Common::GetRandomBytes(&seed, sizeof seed);
        return std::mt19937_64(seed);
    }();
    return std::uniform_int_distribution<uint64_t>(low, high)(generator);
}

}  // namespace

RetryPolicy RetryPolicy::Fixed(uint32_t retryDelaySeconds) noexcept {
    RetryPolicy policy;
    policy.first = std::chrono::seconds(retryDelaySeconds);
    return policy;
}

RetryPolicy RetryPolicy::FromOptions(const PNManagerOptions& options) noexcept {
    RetryPolicy policy = Fixed(options.config.retryDelay);
    policy.records = options.sendEx != nullptr || options.firstDelayMs != 0 || options.maxDelayMs != 0 ||
                     options.maxAttempts != 0 || options.maxAgeMs != 0 ||
                     (options.flags & PN_MANAGER_RETRY_JITTER) != 0;
    if (options.firstDelayMs != 0) policy.first = std::chrono::milliseconds(options.firstDelayMs);
    policy.most = std::chrono::milliseconds(options.maxDelayMs);
    policy.jitter = (options.flags & PN_MANAGER_RETRY_JITTER) != 0;
    policy.maxAttempts = options.maxAttempts;
    policy.maxAgeMs = options.maxAgeMs;
    return policy;
}

std::chrono::milliseconds RetryPolicy::Delay(uint32_t failures, uint32_t retryAfterMs) const {
    using std::chrono::milliseconds;
    milliseconds delay = first;
    if (most > first) {
        // Doubled failures - 1 times, stopping at the maximum (no overflow).
        for (uint32_t i = 1; i < failures && delay < most; ++i) delay *= 2;
        // The last doubling may overshoot: with first 1000 and most 5000, the fourth failure
        // reaches 8000 and is cut to 5000.
        delay = std::min(delay, most);
    }
    // The draw starts at 1 ms, so jitter cannot remove the wait; a delay of 0 would make the range
    // invalid.
    if (jitter && delay > milliseconds(1)) {
        delay = milliseconds(static_cast<int64_t>(UniformBetween(1, static_cast<uint64_t>(delay.count()))));
    }
    milliseconds wish(retryAfterMs);
    // A first delay above the maximum raises the cap: with first 10 s and most 5 s, a wish of 60 s
    // becomes 10 s.
    if (most.count() != 0) wish = std::min(wish, std::max(most, first));
    return std::max(delay, wish);
}

bool RetryPolicy::Parks(uint32_t failures, int64_t ageMs, bool parkNow) const noexcept {
    if (!records) return false;
    if (parkNow) return true;
    if (maxAttempts != 0 && failures >= maxAttempts) return true;
    // A negative age, as after a clock set back, is ruled out before the cast would make it huge.
    return maxAgeMs != 0 && ageMs >= 0 && static_cast<uint64_t>(ageMs) >= maxAgeMs;
}

}  // namespace Pendra
