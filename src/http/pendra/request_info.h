// What the store and the engine tell about stored requests beyond the
// requests themselves: attempts, listings and counts. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pendra/pendra.h"

namespace Pendra {

// The failed attempts of one request and the last of them, as the side table
// "request_attempts" keeps them (one row per request that failed under a
// retry policy, deleted with its request).
struct AttemptRecord {
    uint32_t attempts = 0;
    int32_t lastStatus = 0;   // the send's status, negative for a transport failure
    std::string lastDetail;   // UTF-8
    int64_t lastTime = 0;     // Unix milliseconds; 0: no attempt
};

// What a queue does with a parked request: Hold keeps it in its place, and
// nothing behind it is sent until it is requeued or removed; Skip passes over
// it, for queues whose requests do not depend on each other. Stored per
// queue when the queue's first row is stored.
enum class QueueMode : int32_t { Hold = 0, Skip = 1 };

// The parked row that holds a queue in Hold mode: its id as stored, its
// rowid, and its attempts (empty when the file keeps none).
struct HeldHead {
    std::string id;
    int64_t rowid = 0;
    AttemptRecord attempts;
};

// One stored request as a listing shows it.
struct StoredRequestInfo {
    int64_t rowid = 0;
    std::string id;  // as stored
    int32_t type = 0;
    std::string url;
    int64_t creationTime = 0;  // Unix milliseconds; 0 when the stored text cannot be read
    uint64_t bodySize = 0;
    bool parked = false;
    AttemptRecord attempts;
    std::string headers;  // the stored JSON text, as it is; empty when NULL
};

// The rows of one queue, counted.
struct QueueCounts {
    int64_t pending = 0;
    int64_t parked = 0;
    int64_t oldestCreationTime = 0;  // Unix milliseconds of the queue's first row; 0: none, or unreadable
    std::optional<StoredRequestInfo> head;  // its first pending row
    QueueMode mode = QueueMode::Hold;
    std::optional<HeldHead> held;  // in Hold mode, the queue's earliest parked row
};

// The row that stopped a queue's last read, and why.
struct UnreadableRow {
    int64_t rowid = 0;
    std::string reason;
};

// The current time, Unix milliseconds, on the system clock.
int64_t UnixNowMilliseconds();

// Fills `state` from what the file tells: the counts, the head as stored,
// the age of the oldest row, the queue's mode and parked row holding it, and
// the row that stops the queue;
// nextAttemptMs is -1: no attempt is scheduled by the file alone.
void FillStoredState(const QueueCounts& counts, const std::optional<UnreadableRow>& unreadable,
                     PNQueueState& state);
// Sets the head's fields of `state`.
void FillHead(const std::string& id, const AttemptRecord& attempts, PNQueueState& state);

}  // namespace Pendra
