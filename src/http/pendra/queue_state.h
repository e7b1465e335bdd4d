// The states of a delivery queue and the waits it takes, shared by the
// queue (which moves between them: see queue.h for the legal moves) and the
// manager (which acts on the state a move enters).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace Pendra {

enum class QueueState : uint8_t {
    kIdle,        // nothing being sent or awaited: the front (if any) starts once the queue may send
    kReady,       // the send of the front is due on the queue's work queue
    kSending,     // the send callback runs for the front
    kAbandoned,   // the front was removed during its send: the send's outcome is dropped
    kDeleting,    // the front was accepted; its row's delete is queued or committing
    kDeleteWait,  // the store refused that delete: it is made again after a pause
    kRetryWait,   // the front's attempt failed or was declined: it is tried again after a delay
    kReadWait,    // a read of the file failed (an unreadable row, a failed refill): read again after a pause
    kHeld,        // a parked request heads the queue, which sends nothing behind it
    kRetired,     // cleaned up: starts nothing more
};

// A wait's number (which the queue's wake takes) and its length.
struct QueueWait {
    uint64_t number = 0;
    std::chrono::milliseconds delay{0};
};

// The pause after the given number of setbacks in a row: waits that no
// attempt earned (a refused delete, a failed read, a declined attempt).
using QueuePause = std::function<std::chrono::milliseconds(uint32_t setbacks)>;

}  // namespace Pendra
