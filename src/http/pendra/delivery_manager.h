// DeliveryManager: the engine behind a PNManager handle.
//
// Owns, in declaration order: the registry lock, a copy of the configuration
// (batchSize and threadCount 0 taken as 1), the request store, the task
// dispatcher, the commit dispatcher, the queue registry, the retry
// scheduler, the drain waiters and the request executor. The destructor
// first stops everything that starts work (no new send starts, the
// scheduler's thread ends), waits for the commits queued or running, then
// for the tasks queued or running, each of which records its outcome in the
// store; only then do the members go, in reverse order.
//
// A delivered request's delete commits on a thread of the commit
// dispatcher: the worker that sent it goes on to other queues' sends
// meanwhile, while its queue starts nothing until the commit has ended.
// The delivered requests wait in one list; one commit task at a time takes
// every one waiting and deletes their rows in one write (a bounded number
// to a write), and while that write commits the next ones gather: a commit
// carries every delete delivered meanwhile, not one per thread. Once it has
// committed, the task hands the outcomes (refill, next send) to the other
// commit thread (there are two, one with a single worker) and writes the
// next batch. A queue that drained there tells its waiters on its own work
// queue: the commit threads run no callback of the host's.
//
// Delivery promise: a request is sent until its status is accepted, one at
// a time and in acknowledgement order per queue; an accepted request stays
// at the front of its queue until its row is deleted and is never sent
// again by this manager. Under a retry policy that records (RetryPolicy),
// a request may instead be parked: its row stays, marked parked, and leaves
// memory. Before each retry the front's row is read again: a row another
// program deleted (or parked) leaves memory unsent.
//
// Threads: host threads call the PNManager operations; worker threads run
// sends and drain callbacks; commit threads record delivered requests
// (delete, refill, next send); the retry scheduler's thread calls
// ResumeQueue. Lock
// order where two are held: a queue's `order` (never two of them), then the
// store's own locks, then queuesMutex, then a queue's `lock`; queuesMutex
// before the waiter table's lock; the scheduler's lock before a queue's
// `lock`; commitsMutex before the task-queue layer's own. queuesMutex is held across the store only by the
// cleanup of a name that has no queue. No lock is held while a host
// callback runs, and TimeoutControl::Add is called with none held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "http/pendra/pn_manager.h"
#include "http/pendra/request.h"
#include "http/pendra/retry_policy.h"
#include "http/pendra/sqlite_storage.h"
#include "http/pendra/timeout_control.h"
#include "http/pendra/waiter_table.h"
#include "http/pendra/wrk_handle.h"

namespace Pendra {

class DeliveryManager final : public PNManager {
public:
    class Queue;
    class RequestExecutor;

    // Opens the store, starts the threads and resumes every stored queue.
    DeliveryManager(const PNManagerConfig& config, const std::string& databasePath, PNSendCallback send,
                    void* context);
    // With a retry policy, and sendEx (when not null) called in place of send.
    DeliveryManager(const PNManagerConfig& config, const std::string& databasePath, PNSendCallback send,
                    PNSendCallbackEx sendEx, void* context, const RetryPolicy& policy,
                    Sqlite::FreedPages freedPages = Sqlite::FreedPages::Zeroed);
    ~DeliveryManager() override;

    void QueueRequest(const Request& request) override;
    void CleanupQueue(const std::string& name) override;
    int GetQueueSize(const std::string& name) override;
    std::vector<std::u16string> ListQueues() override;
    void WaitQueue(const std::string& name, PNWaitCallback callback, void* context, bool checkNow) override;
    void CancelWait(const std::string& name, void* context) override;
    void GetQueueState(const std::string& name, PNQueueState& state) override;
    std::vector<StoredRequestInfo> ListRequests(const std::string& name, uint32_t offset, uint32_t limit) override;
    bool RemoveRequest(const std::string& name, const Common::Guid& id) override;
    bool RequeueRequest(const std::string& name, const std::optional<Common::Guid>& id) override;
    void RetryQueue(const std::string& name) override;

    // Shared ownership of the queue registered under `name`, or empty. The
    // caller uses it without holding queuesMutex.
    std::shared_ptr<Queue> FindQueue(const std::u16string& name) EXCLUDES(queuesMutex);

    // Seams for tests that force the interleavings of submissions and
    // refills: called after a submission was stored and after a refill was
    // fetched, each before the request or batch reaches the queue.
    struct TestHooks {
        std::function<void()> afterStore;
        std::function<void()> afterRefillFetch;
    };
    void SetTestHooks(TestHooks hooks) { testHooks = std::move(hooks); }

private:
    void InitQueues();
    void Shutdown() noexcept;
    bool IsClosing() const noexcept { return closing.load(std::memory_order_acquire); }
    // `batch` is moved from (a deque moved by value would allocate an empty
    // one at each step).
    std::shared_ptr<Queue> CreateQueue(const std::u16string& name, RequestBatch&& batch, bool cut)
        REQUIRES(queuesMutex);
    std::shared_ptr<Queue> FindOrCreateQueue(const std::u16string& name, bool& created) EXCLUDES(queuesMutex);
    // Takes a retired queue out of the registry; a queue created again
    // under its name runs its tasks after the retired queue's.
    void Unregister(const std::shared_ptr<Queue>& queue) EXCLUDES(queuesMutex);

    // The body of a delivery task: sends the front request (unless it was
    // delivered already) and records the outcome.
    void Deliver(const std::shared_ptr<Queue>& queue, const Request& request, bool delivered);
    // A delivered request whose row waits for its delete.
    struct Delivered {
        std::shared_ptr<Queue> queue;
        Common::Guid id;
    };
    // Hands the recording of a delivered request to the commit threads;
    // false when it could not (no memory, or the manager closing), and then
    // the caller records it itself.
    bool PostCommit(const std::shared_ptr<Queue>& queue, const Common::Guid& id) EXCLUDES(commitsMutex);
    // Runs `work` on a commit thread; false when it could not (no memory).
    bool PostToCommits(std::function<void()> work) noexcept;
    static int RunCommitTask(void* argument);
    // The commit task: deletes the waiting requests' rows, a batch after
    // another, until none waits.
    void CommitDelivered() EXCLUDES(commitsMutex);
    // Moves every waiting request into the empty `batch`; none waiting
    // ends the commit task.
    void TakeDelivered(std::vector<Delivered>& batch) noexcept EXCLUDES(commitsMutex);
    // Deletes the batch's rows, kMostDeletesPerCommit to a write; how many,
    // from its start, were deleted.
    size_t DeleteBatch(const std::vector<Delivered>& batch) noexcept;
    // Hands the batch's outcomes to another commit thread (RecordBatch);
    // false, `batch` left as it was, when it could not.
    bool PostOutcomes(std::vector<Delivered>& batch, size_t deleted) noexcept;
    // The first `deleted` of the batch go on as delivered; the others'
    // deletes are tried again one by one (RecordDelivered). Empties `batch`.
    void RecordBatch(std::vector<Delivered>& batch, size_t deleted) noexcept;
    // Where a queue that drained tells its waiters: on the calling thread,
    // or (from the commit threads) in a task on the queue's work queue.
    enum class Notify { kHere, kOnItsWorkQueue };
    // Deletes the delivered front request's row, then refills the queue or
    // tells its waiters, and starts the next send; or, when the store
    // refuses the delete, keeps the request and retries after a pause.
    void RecordDelivered(const std::shared_ptr<Queue>& queue, const Common::Guid& id, Notify notify = Notify::kHere);
    // A refused attempt: counted (and, under a recording policy, written),
    // then retried after the policy's delay or parked.
    void RecordRefused(const std::shared_ptr<Queue>& queue, const Request& request, AttemptRecord record,
                       int32_t status, int32_t action, uint32_t retryAfterMs, const std::string& detail);
    // The callback declined the attempt unmade: nothing is counted, and the
    // queue waits the delay of the request's last failure again (or the
    // callback's wish, when longer).
    void RecordNotAttempted(const std::shared_ptr<Queue>& queue, const AttemptRecord& record,
                            uint32_t retryAfterMs);
    // The front left memory without a delete of this manager (parked,
    // removed, or deleted by another program): the queue goes on.
    void DropFront(const std::shared_ptr<Queue>& queue, const Common::Guid& id, Notify notify = Notify::kHere);
    // Refills the queue or tells its waiters, then starts the next send.
    void GoOn(const std::shared_ptr<Queue>& queue, Notify notify = Notify::kHere);
    // Starts a queue whose suspension has just ended.
    void Restart(const std::shared_ptr<Queue>& queue);
    // Deletes a delivered request's row; false when the store refused.
    bool DeleteDelivered(const Common::Guid& id);
    // The pause before the next attempt at a delete refused `failures` times.
    std::chrono::milliseconds DeleteRetryPause(int failures) const;
    void RefillOrNotify(const std::shared_ptr<Queue>& queue, Notify notify = Notify::kHere);
    void RetryRefill(const std::shared_ptr<Queue>& queue);
    void NotifyIfDrained(const std::shared_ptr<Queue>& queue);
    void NotifyIfDrainedOnItsWorkQueue(const std::shared_ptr<Queue>& queue);
    // Resumes the queue after the retry delay.
    void Schedule(const std::shared_ptr<Queue>& queue) noexcept;
    // Resumes the queue after `delay`.
    void Schedule(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds delay) noexcept;
    // One armed retry: a queue and the suspension it ends (a later one, or
    // a retry ended early, makes it stale).
    struct RetryKey {
        std::weak_ptr<Queue> queue;
        uint64_t suspension = 0;
    };
    void ResumeQueue(const RetryKey& key);

    Common::Mutex queuesMutex;
    const PNManagerConfig config;
    const RetryPolicy policy;
    SqliteStorage storage;
    DispatcherHandle dispatcher;
    DispatcherHandle commitDispatcher;
    const WorkQueueHandle commits;  // as wide as the commit dispatcher
    Common::Mutex commitsMutex;
    bool commitsOpen GUARDED_BY(commitsMutex) = true;  // cleared when closing, before the commits are awaited
    // At most one per queue, each waiting for its queue's delivery task to
    // end, so bounded by the number of queues.
    std::vector<Delivered> delivered GUARDED_BY(commitsMutex);  // oldest first
    bool committing GUARDED_BY(commitsMutex) = false;           // a commit task is posted or deleting
    std::map<std::u16string, std::shared_ptr<Queue>> queues GUARDED_BY(queuesMutex);
    // Work queues of cleaned-up queues whose tasks may still run: a queue
    // created again under the name runs its tasks after theirs.
    std::map<std::u16string, std::weak_ptr<WorkQueueHandle>> lingering GUARDED_BY(queuesMutex);
    TimeoutControl<RetryKey> timeoutControl;
    WaiterTable waiters;
    const std::shared_ptr<const RequestExecutor> executor;
    std::atomic<bool> closing{false};  // set once, when destruction starts
    // Written before `closing` is set, read only once it is: refused deletes
    // are retried in place until then.
    std::chrono::steady_clock::time_point closingDeletesEnd;
    TestHooks testHooks;
};

}  // namespace Pendra
