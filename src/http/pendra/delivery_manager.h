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
// A delivered request takes two hand-offs: the worker that sent it puts it
// on the list of deletes and goes on to other queues' sends; the commit
// thread takes every delete waiting, writes them in one transaction (a
// bounded number to a write) while the next ones gather, and posts each
// one's result to its queue's work queue, where a worker takes the request
// out of memory, refills the queue or tells its waiters, and sends the next
// request in the same task. So outcomes, refills and drain callbacks all run
// on the workers, in the queue's own order, and the commit thread runs no
// callback of the host's.
//
// Delivery promise: a request is sent until its status is accepted, one at
// a time and in acknowledgement order per queue; an accepted request stays
// at the front of its queue until its row is deleted and is never sent
// again by this manager. Under a retry policy that records (RetryPolicy),
// a request may instead be parked: its row stays, marked parked; a queue
// that holds then sends nothing behind it until it is requeued or removed,
// one that skips goes on with the next. Before each retry the front's row is
// read again: a row another program deleted (or parked) leaves memory
// unsent. Every wait the engine takes for itself (a refused delete, a failed
// read, a declined attempt) is at least kLeastPause and doubles while it
// keeps failing, up to the larger of kLeastPause and the policy's first
// delay.
//
// Threads: host threads call the PNManager operations; worker threads run
// sends, outcomes, refills and drain callbacks; the commit thread writes the
// deletes of delivered requests; the retry scheduler's thread ends waits.
// Lock order where two are held: a queue's `order` (never two of them), then
// the store's own locks, then queuesMutex, then a queue's `lock`;
// queuesMutex before the waiter table's lock; the scheduler's lock before a
// queue's `lock`; commitsMutex before the task-queue layer's own.
// queuesMutex is held across the store only by the cleanup of a name that
// has no queue. No lock is held while a host callback runs, and
// TimeoutControl::Add is called with none held but a queue's `order`.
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
#include "http/pendra/queue_state.h"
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
    // With a retry policy, and sendEx (when not null) called in place of send;
    // `trust`, `freedPages` and `newFile` as the store's.
    DeliveryManager(const PNManagerConfig& config, const std::string& databasePath, PNSendCallback send,
                    PNSendCallbackEx sendEx, void* context, const RetryPolicy& policy, Sqlite::FileTrust trust = {},
                    Sqlite::FreedPages freedPages = Sqlite::FreedPages::Zeroed,
                    Sqlite::NewFileJournal newFile = Sqlite::NewFileJournal::Rollback);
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
    void SetQueueMode(const std::string& name, int32_t mode) override;
    // Starts the sends: the constructor only reads the queues, so that no
    // send callback runs before the host holds the handle.
    void Start() noexcept override;
    // The mode of the queues this manager creates; set before the handle is
    // handed out.
    void SetCreationMode(QueueMode mode);

    // Shared ownership of the queue registered under `name`, or empty. The
    // caller uses it without holding queuesMutex.
    std::shared_ptr<Queue> FindQueue(const std::u16string& name) EXCLUDES(queuesMutex);

    // The shortest of the engine's own pauses.
    static constexpr std::chrono::milliseconds kLeastPause{100};

private:
    friend class Queue;
    using RequestPtr = std::shared_ptr<const Request>;

    void InitQueues();
    void Shutdown() noexcept;
    bool IsClosing() const noexcept { return closing.load(std::memory_order_acquire); }
    // Started and not closing: a send may start.
    bool IsSending() const noexcept { return started.load(std::memory_order_acquire) && !IsClosing(); }
    // `batch` is moved from (a deque moved by value would allocate an empty
    // one at each step).
    std::shared_ptr<Queue> CreateQueue(const std::u16string& name, RequestBatch&& batch, bool cut)
        REQUIRES(queuesMutex);
    std::shared_ptr<Queue> FindOrCreateQueue(const std::u16string& name, bool& created) EXCLUDES(queuesMutex);
    // Takes a retired queue out of the registry; a queue created again
    // under its name runs its tasks after the retired queue's.
    void Unregister(const std::shared_ptr<Queue>& queue) EXCLUDES(queuesMutex);
    // A queue made for an operation that stored nothing goes with it.
    // The caller holds the queue's `order`.
    void DropIfUnused(const std::shared_ptr<Queue>& queue, bool created);

    // On the queue's work queue: sends `request` and each next one the
    // outcomes start here, until none does.
    void Run(const std::shared_ptr<Queue>& queue, RequestPtr request);
    // Sends the front (Ready) and records the outcome; the next request to
    // send here, or null.
    RequestPtr Deliver(const std::shared_ptr<Queue>& queue, const RequestPtr& request);
    // A refused attempt: counted (and, under a recording policy, written),
    // then retried after the policy's delay, or parked.
    RequestPtr RecordRefused(const std::shared_ptr<Queue>& queue, const Request& request, AttemptRecord record,
                             int32_t status, int32_t action, uint32_t retryAfterMs, const std::string& detail);
    // The callback declined the attempt unmade: nothing is counted, and the
    // queue waits the delay of the request's last failure again (or the
    // callback's wish, when longer), and at least a pause.
    RequestPtr RecordNotAttempted(const std::shared_ptr<Queue>& queue, const AttemptRecord& record,
                                  uint32_t retryAfterMs);
    // The front (Deleting) was deleted with `committed`, or its delete is
    // made here; then it leaves memory and the queue goes on, or the delete
    // is made again after a pause.
    RequestPtr RecordDeleted(const std::shared_ptr<Queue>& queue, const RequestPtr& request, bool committed);
    // Refills an idle queue whose memory is empty, or tells its waiters it
    // drained; the next request to send here, or null.
    RequestPtr GoOn(const std::shared_ptr<Queue>& queue);
    // From a thread that is not the queue's: starts its next send, or posts
    // its refill.
    void Restart(const std::shared_ptr<Queue>& queue);
    // What follows a wait that ended in `state`.
    void Resumed(const std::shared_ptr<Queue>& queue, QueueState state);
    // Deletes a delivered request's row; false when the store refused.
    bool DeleteDelivered(const Common::Guid& id);
    // The engine's own pause after `setbacks` in a row.
    std::chrono::milliseconds Pause(uint32_t setbacks) const;
    void NotifyIfDrained(const std::shared_ptr<Queue>& queue);
    bool HeldWithNothingBehind(const std::shared_ptr<Queue>& queue);

    // The delete of a delivered request, waiting for the commit thread.
    struct Delivered {
        std::shared_ptr<Queue> queue;
        RequestPtr request;
    };
    // Hands the delete to the commit thread; false when it could not (no
    // memory, or the manager closing), and then the caller deletes it.
    bool PostCommit(const std::shared_ptr<Queue>& queue, const RequestPtr& request) EXCLUDES(commitsMutex);
    static int RunCommitTask(void* argument);
    // The commit task: deletes the waiting requests' rows, a batch after
    // another, until none waits, and posts each one's result to its queue.
    void CommitDelivered() EXCLUDES(commitsMutex);
    // Moves every waiting request into the empty `batch`; none waiting
    // ends the commit task.
    void TakeDelivered(std::vector<Delivered>& batch) noexcept EXCLUDES(commitsMutex);
    // Deletes the batch's rows, kMostDeletesPerCommit to a write; how many,
    // from its start, were deleted.
    size_t DeleteBatch(const std::vector<Delivered>& batch) noexcept;
    // The result of one delete, on its queue's work queue.
    void PostDeleted(const Delivered& delivered, bool committed) noexcept;

    // Arms the wake of the queue's wait.
    void Schedule(const std::shared_ptr<Queue>& queue, const QueueWait& wait) noexcept;
    // One armed wake: a queue and the number of its wait (a later wait, or
    // one ended early, makes it stale).
    struct RetryKey {
        std::weak_ptr<Queue> queue;
        uint64_t wait = 0;
    };
    void ResumeQueue(const RetryKey& key);

    Common::Mutex queuesMutex;
    const PNManagerConfig config;
    const RetryPolicy policy;
    const QueuePause pause;  // Pause, for the queues
    SqliteStorage storage;
    DispatcherHandle dispatcher;
    DispatcherHandle commitDispatcher;  // one thread
    const WorkQueueHandle commits;
    Common::Mutex commitsMutex;
    bool commitsOpen GUARDED_BY(commitsMutex) = true;  // cleared when closing, before the commits are awaited
    // At most one per queue, each waiting for its delete, so bounded by the
    // number of queues.
    std::vector<Delivered> delivered GUARDED_BY(commitsMutex);  // oldest first
    bool committing GUARDED_BY(commitsMutex) = false;           // a commit task is posted or deleting
    std::map<std::u16string, std::shared_ptr<Queue>> queues GUARDED_BY(queuesMutex);
    // Work queues of cleaned-up queues whose tasks may still run: a queue
    // created again under the name runs its tasks after theirs.
    std::map<std::u16string, std::weak_ptr<WorkQueueHandle>> lingering GUARDED_BY(queuesMutex);
    TimeoutControl<RetryKey> timeoutControl;
    WaiterTable waiters;
    const std::shared_ptr<const RequestExecutor> executor;
    std::atomic<bool> started{false};  // set once, by Start
    std::atomic<bool> closing{false};  // set once, when destruction starts
    // Written before `closing` is set, read only once it is: refused deletes
    // are retried in place until then.
    std::chrono::steady_clock::time_point closingDeletesEnd;
};

}  // namespace Pendra
