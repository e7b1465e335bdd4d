/*
 * Turns what was read from the store into the fixed-size C state handed to callers.
 * FillStoredState uses FillHead for the first pending row. The head, held and stopped fields are
 * written only when there is such a row; otherwise they keep what the caller put there, so the
 * state should arrive cleared.
 */
#include "http/pendra/request_info.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace Pendra {

int64_t UnixNowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void FillStoredState(const QueueCounts& counts, const std::optional<UnreadableRow>& unreadable,
                     PNQueueState& state) {
    // Clamped, not just cast: 5000000000 rows show as 4294967295, where a cast would wrap to
    // 705032704.
    state.pending = static_cast<uint32_t>(std::clamp<int64_t>(counts.pending, 0, UINT32_MAX));
    state.parked = static_cast<uint32_t>(std::clamp<int64_t>(counts.parked, 0, UINT32_MAX));
    if (counts.head) FillHead(counts.head->id, counts.head->attempts, state);
    state.nextAttemptMs = -1;  // the file schedules nothing
    if (counts.pending + counts.parked == 0) {
        // -1 marks an empty queue. With rows but a creation time of 0, the age stays as passed in.
        state.oldestAgeMs = -1;
    } else if (counts.oldestCreationTime != 0) {
        // The system clock can go back; a negative age could be mistaken for the -1 above.
        state.oldestAgeMs = std::max<int64_t>(0, UnixNowMilliseconds() - counts.oldestCreationTime);
    }
    state.mode = counts.mode == QueueMode::Skip ? PN_QUEUE_SKIP : PN_QUEUE_HOLD;
    if (counts.held) {
        state.held = 1;
        std::snprintf(state.heldId, sizeof state.heldId, "%s", counts.held->id.c_str());
        state.heldStatus = counts.held->attempts.lastStatus;
        std::snprintf(state.heldDetail, sizeof state.heldDetail, "%s", counts.held->attempts.lastDetail.c_str());
    }
    if (unreadable) {
        state.stopped = 1;
        state.stoppedRowid = unreadable->rowid;
        std::snprintf(state.stoppedReason, sizeof state.stoppedReason, "%s", unreadable->reason.c_str());
    }
}

void FillHead(const std::string& id, const AttemptRecord& attempts, PNQueueState& state) {
    // snprintf cuts a text that is too long for the array and still ends it with a null.
    std::snprintf(state.headId, sizeof state.headId, "%s", id.c_str());
    state.headAttempts = attempts.attempts;
    state.headLastStatus = attempts.lastStatus;
    state.headLastTime = attempts.lastTime;
    std::snprintf(state.headLastDetail, sizeof state.headLastDetail, "%s", attempts.lastDetail.c_str());
}

}  // namespace Pendra
