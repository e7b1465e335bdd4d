// DeliveryManager::Queue: delivers the requests of one queue name strictly
// one at a time, oldest first.
//
// Holds the head of the queue in memory (at most batchSize requests, and
// beyond the first only while their bytes add up to at most kByteBudget)
// while the rest waits in the store, and hands its front request to a delivery
// task on its serial work queue. A delivered request stays at the front,
// marked delivered, until its row is deleted: the queue sends nothing else
// meanwhile and never sends it again. Owned jointly by the manager's
// registry and by the tasks queued or running for it; a cleaned-up queue is
// retired and starts nothing more, and a queue created again under its name
// shares its work queue, so their tasks never overlap.
//
// Threads: `order` is held by the submissions, refills and cleanup of this
// queue (Takes, Push, Refill and Retire require it); the outcome operations
// run on worker threads, and those of a delivered request on the commit
// thread that deletes its row; Resume and StartNext also on the retry
// scheduler's thread. `lock` guards the state below it and is
// never held while the send callback, the store or a host callback runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "http/pendra/delivery_manager.h"
#include "http/pendra/request.h"

namespace Pendra {

class DeliveryManager::Queue final : public std::enable_shared_from_this<Queue> {
public:
    // Bytes (HeldBytes: bodies, URLs, headers) a queue holds in memory, besides its first request,
    // which it holds whatever its size: eight queues of requests of 1 MiB
    // hold 8 MiB, whatever batchSize, and each refill reads one of them.
    static constexpr uint64_t kByteBudget = 1024 * 1024;

    // `cut`: the budget stopped the batch before a stored request.
    Queue(DeliveryManager* manager, std::u16string name, std::shared_ptr<WorkQueueHandle> workQueue,
          uint32_t batchSize, RequestBatch&& batch, bool cut);
    ~Queue();

    const std::u16string name;
    // Shared with a queue created again under the name after a cleanup.
    const std::shared_ptr<WorkQueueHandle> workQueue;

    // Orders the submissions, refills and cleanup of this queue; taken
    // before the store and before any other lock of the engine.
    Common::Mutex order;
    bool submitted GUARDED_BY(order) = false;  // a submission was stored

    // REQUIRES order. True when a submission with a body of `bytes` now
    // would be taken into memory; when memory is full, marks the queue
    // overflow instead.
    bool Takes(size_t bytes) REQUIRES(order) EXCLUDES(lock);
    // REQUIRES order, and Takes() true since order was taken. Appends a
    // request already stored as held in memory.
    void Push(const Request& request) REQUIRES(order) EXCLUDES(lock);
    // REQUIRES order. Appends a batch fetched from the store; `cut` as for
    // the constructor.
    void Refill(RequestBatch batch, bool cut) REQUIRES(order) EXCLUDES(lock);
    // REQUIRES order. The queue starts nothing from now on.
    void Retire() REQUIRES(order) EXCLUDES(lock);
    bool IsRetired() EXCLUDES(lock);
    // Sets overflow: the store holds requests of the queue that memory lacks.
    void SetOverflow() EXCLUDES(lock);

    // Submits the delivery task for the front request, unless a task exists,
    // the queue is suspended or retired, the manager is closing or memory is
    // empty.
    void StartNext() EXCLUDES(lock);
    // Runs `work` on this queue's work queue, never beside a delivery of it.
    void Post(std::function<void()> work);

    // Outcomes, called for the delivery task's own attempt only: by the task
    // itself, or by the commit that records its delivered request (the task
    // stays the queue's until then, so nothing else starts).
    void EndRefused() EXCLUDES(lock);                          // suspends
    void EndDelivered(const Common::Guid& id) EXCLUDES(lock);  // the front leaves memory
    // The front stays, marked delivered; suspends. Returns how many times
    // in a row the delete of its row has now been refused.
    int HoldDelivered() EXCLUDES(lock);
    // Suspends without touching the delivery task.
    void Suspend() EXCLUDES(lock);
    // Records that the suspension ends `delay` from now; returns its number,
    // which Resume takes.
    uint64_t ArmRetry(std::chrono::milliseconds delay) EXCLUDES(lock);
    // Ends the suspension numbered `suspension`; false when a later one
    // replaced it or it was ended early.
    bool Resume(uint64_t suspension) EXCLUDES(lock);
    // Ends the current suspension now; false when the queue was not suspended.
    bool ResumeNow() EXCLUDES(lock);

    // The attempts of the front request as this manager knows them; empty
    // when `id` is not the front or nothing is known of it yet.
    std::optional<AttemptRecord> FrontAttempts(const Common::Guid& id) EXCLUDES(lock);
    void SetFrontAttempts(const Common::Guid& id, const AttemptRecord& record) EXCLUDES(lock);

    // Where a removed request was held.
    enum class Forgotten { NotHeld, Behind, Front, Sending };
    // Takes a removed request out of memory; the front being sent stays
    // until its send returns (TakeRemoved). REQUIRES order.
    Forgotten Forget(const Common::Guid& id) REQUIRES(order) EXCLUDES(lock);
    // True (once) when the front `id` was removed during its send.
    bool TakeRemoved(const Common::Guid& id) EXCLUDES(lock);

    // REQUIRES order. Stops sends from starting and returns the front that
    // stays in memory whatever is rebuilt (being sent, delivered, or
    // refused before); EndRebuild lets sends start again, and with
    // `dropped` takes the rest out of memory, to be read again, and holds
    // `behind` after that front.
    std::optional<Common::Guid> BeginRebuild() REQUIRES(order) EXCLUDES(lock);
    void EndRebuild(bool dropped, RequestBatch behind = {}) REQUIRES(order) EXCLUDES(lock);

    // What a queue's state shows of memory.
    struct Snapshot {
        std::optional<Common::Guid> front;
        std::optional<AttemptRecord> frontAttempts;
        bool sending = false;
        bool suspended = false;
        std::optional<std::chrono::steady_clock::time_point> retryDue;
    };
    Snapshot TakeSnapshot() EXCLUDES(lock);

    bool NeedsRefill() EXCLUDES(lock);  // overflow set and memory empty
    bool IsDrained() EXCLUDES(lock);    // overflow clear and memory empty
    bool IsOverflow() EXCLUDES(lock);
    size_t Size() EXCLUDES(lock);

private:
    struct DeliveryTask;
    struct PostedTask;
    static int RunDeliveryTask(void* argument);
    static int RunPostedTask(void* argument);

    // Constant after construction.
    DeliveryManager* const manager;  // not owned; outlives every task of the queue
    const uint32_t batchSize;

    Common::Mutex lock;
    // Front = next to deliver. Shared with the delivery task of the front,
    // which sends it without a copy of its body.
    std::deque<std::shared_ptr<const Request>> loadedRequests GUARDED_BY(lock);
    uint64_t heldBytes GUARDED_BY(lock) = 0;       // their HeldBytes
    TaskHandle task GUARDED_BY(lock);              // set while a delivery task exists
    bool overflow GUARDED_BY(lock) = false;        // the store may hold requests not in memory
    bool suspended GUARDED_BY(lock) = false;       // waiting for the retry delay
    bool frontDelivered GUARDED_BY(lock) = false;  // the front was accepted; its row is not deleted yet
    int deleteFailures GUARDED_BY(lock) = 0;       // refused deletes of the front's row
    bool retired GUARDED_BY(lock) = false;         // cleaned up: starts nothing more
    uint64_t suspension GUARDED_BY(lock) = 0;      // number of the last armed retry
    std::optional<std::chrono::steady_clock::time_point> retryDue GUARDED_BY(lock);
    // The front's attempts, when known; they belong to frontAttemptsId only.
    std::optional<AttemptRecord> frontAttempts GUARDED_BY(lock);
    Common::Guid frontAttemptsId GUARDED_BY(lock){};
    bool frontRemoved GUARDED_BY(lock) = false;    // removed during its send
    bool rebuilding GUARDED_BY(lock) = false;      // between BeginRebuild and EndRebuild
    std::optional<Common::Guid> rebuildKept GUARDED_BY(lock);
    void ResetFront() REQUIRES(lock);
};

}  // namespace Pendra
