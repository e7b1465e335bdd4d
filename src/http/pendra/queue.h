// DeliveryManager::Queue: delivers the requests of one queue name strictly
// one at a time, oldest first.
//
// Holds the head of the queue in memory (at most batchSize requests, and
// beyond the first only within kByteBudget) while the rest waits in the
// store, and sends its front request from a task on its serial work queue.
// Owned jointly by the manager's registry and by the tasks queued or running
// for it; a queue created again under its name after a cleanup shares its
// work queue, so their tasks never overlap.
//
// The queue is in exactly one State, changed only through Move, which checks
// the move against the table in queue.cpp (a move the table does not allow
// is a bug: the sanitizer builds abort on it, a plain build logs it):
//
//   Idle       -> Ready       a front to send, and the queue may send
//              -> ReadWait    a read of the file failed (an unreadable row)
//              -> Held        the read stopped at a parked head (hold mode)
//   Ready      -> Sending     the send starts
//              -> Idle        the manager closes before it starts
//   Sending    -> Deleting    accepted
//              -> RetryWait   refused, or declined unmade
//              -> Idle        parked (skip mode), or gone from the file
//              -> Held        parked (hold mode)
//              -> Abandoned   removed while being sent
//   Abandoned  -> Idle        its send returned: nothing of it is recorded
//   Deleting   -> Idle        its row is deleted: the front leaves memory
//              -> DeleteWait  the store refused the delete
//   DeleteWait -> Deleting    the pause is over
//   Ready, RetryWait, DeleteWait -> Idle   the front was removed
//   RetryWait, ReadWait -> Idle   the wait is over (or ended by PNRetryQueue)
//   Held       -> Idle        the head was requeued or removed, or the queue skips
//   any        -> Retired     cleanup; Retired is final
//
// Every move that changes what memory holds (the front leaving, a refill, a
// rebuild) is made under `order`, as the submissions, removes, requeues and
// cleanups of the queue are; moves that only change the state (a send
// starting, accepted, a wait ending) take `lock` alone. So an operation
// holding `order` sees the front stay where it is, whatever the queue's
// tasks do meanwhile.
//
// Threads: host threads (submissions and the other operations), worker
// threads (sends, outcomes, refills, drain callbacks: the queue's tasks run
// on its work queue, one at a time), the commit thread (which hands a
// delete's result back to the work queue) and the retry scheduler's thread
// (which ends a wait and posts what follows). `lock` guards the state below
// it and is never held while the send callback, the store or a host
// callback runs.
#pragma once

#include <chrono>
#include <cstdint>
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
    // which it holds whatever its size.
    static constexpr uint64_t kByteBudget = 1024 * 1024;

    using State = QueueState;
    using Wait = QueueWait;
    using Pause = QueuePause;
    static const char* StateName(State state) noexcept;

    // `cut`: the budget stopped the batch before a stored request.
    Queue(DeliveryManager* manager, std::u16string name, std::shared_ptr<WorkQueueHandle> workQueue, uint32_t batchSize,
          RequestBatch&& batch, bool cut);
    ~Queue();

    const std::u16string name;
    // Shared with a queue created again under the name after a cleanup.
    const std::shared_ptr<WorkQueueHandle> workQueue;

    // Orders the operations that change what the queue holds; taken before
    // the store and before any other lock of the engine.
    Common::Mutex order;
    bool submitted GUARDED_BY(order) = false;  // a submission was stored

    // --- Memory, under `order` ---
    // True when a submission with a body of `bytes` now would be taken into
    // memory; when it would not, the queue is marked as holding fewer
    // requests than the store (overflow).
    bool Takes(size_t bytes) REQUIRES(order) EXCLUDES(lock);
    // Takes() true since order was taken. Appends a request stored as held
    // in memory, and starts it when the queue was idle.
    void Push(const Request& request) REQUIRES(order) EXCLUDES(lock);
    // Appends a batch fetched from the store; `cut` as for the constructor.
    void Refill(RequestBatch batch, bool cut) REQUIRES(order) EXCLUDES(lock);
    // The front `request` left memory (delivered, parked, gone from the
    // file): from Deleting or Sending to Idle, or with `heldBy` (the parked
    // front's id text) to Held. False, nothing changed, when `request` is
    // not the front; an abandoned queue goes Idle.
    bool PopFront(const Request& request, std::string heldBy = {}) REQUIRES(order) EXCLUDES(lock);
    // Where a removed request was held: not in memory, behind the front, the
    // front (the queue goes on without it: restart it), or the front whose
    // send or delete is under way (its outcome goes on).
    enum class Forgotten { kNotHeld, kBehind, kFront, kUnderWay };
    Forgotten Forget(const Common::Guid& id) REQUIRES(order) EXCLUDES(lock);
    // Any state to Retired; memory is emptied.
    void Retire() REQUIRES(order) EXCLUDES(lock);
    // The front that stays in memory whatever a requeue rebuilds: one that
    // is being sent, deleted or awaited, or has failed before.
    std::optional<Common::Guid> KeptFront() REQUIRES(order) EXCLUDES(lock);
    // Drops everything behind the kept front (all of memory without one),
    // then holds `behind` after it; the store holds the rest. A held queue
    // goes Idle, to read its head again.
    void Rebuild(const std::optional<Common::Guid>& kept, RequestBatch behind) REQUIRES(order) EXCLUDES(lock);
    // A read stopped at a parked head (`id`, its text as stored) with
    // nothing in memory: Idle to Held.
    void Hold(std::string id) REQUIRES(order) EXCLUDES(lock);
    // Held to Idle (the queue skips now); false when it was not held.
    bool Unhold() REQUIRES(order) EXCLUDES(lock);

    // --- State ---
    State GetState() EXCLUDES(lock);
    bool IsRetired() EXCLUDES(lock) { return GetState() == State::kRetired; }
    // Idle with a front to send, and the manager not closing: to Ready,
    // posting the task that sends it. False when the queue cannot start.
    bool StartNext() EXCLUDES(lock);
    // As StartNext, for a task of the queue that sends the front itself:
    // the front to send, or null.
    std::shared_ptr<const Request> StartHere() EXCLUDES(lock);
    // Posts the send of the Ready front `request`, which StartHere gave a
    // thread that cannot send it.
    void PostSend(std::shared_ptr<const Request> request);
    // Runs `work` on this queue's work queue, never beside another task of it.
    void Post(std::function<void()> work);

    // The send of Ready begins: to Sending when `request` is still the
    // front, else false (the send was posted for a front that left). The
    // attempts memory knows of the front come with it.
    bool BeginSend(const std::shared_ptr<const Request>& request, std::optional<AttemptRecord>& attempts)
        EXCLUDES(lock);
    // The send returned accepted: Sending to Deleting. False when it was
    // abandoned meanwhile (then Idle: nothing of it is recorded) or retired.
    bool Accept() EXCLUDES(lock);
    // Under `order`, the send returned anything else: true while the queue
    // is Sending, to record the outcome; else false (an abandoned queue goes
    // Idle).
    bool SendReturned() REQUIRES(order) EXCLUDES(lock);

    // Sending to RetryWait, the front's attempts as they now stand. A
    // refusal waits `delay`; a declined attempt is a setback and waits the
    // longer of `delay` and the pause.
    Wait WaitForRetry(const AttemptRecord& attempts, std::chrono::milliseconds delay, bool declined, const Pause& pause)
        REQUIRES(order) EXCLUDES(lock);
    // Deleting to DeleteWait, a setback.
    Wait WaitForDelete(const Pause& pause) EXCLUDES(lock);
    // Idle to ReadWait, a setback.
    Wait WaitForRead(const Pause& pause) REQUIRES(order) EXCLUDES(lock);
    // A read of the file succeeded: the setbacks no longer count.
    void ReadSucceeded() REQUIRES(order) EXCLUDES(lock);
    // The wait numbered `number` ends: RetryWait and ReadWait to Idle,
    // DeleteWait to Deleting. The state entered, or empty when the wait was
    // ended or replaced meanwhile.
    std::optional<State> Wake(uint64_t number) EXCLUDES(lock);
    // Ends the current wait now (PNRetryQueue), as Wake.
    std::optional<State> WakeNow() EXCLUDES(lock);

    // What a queue's state shows of memory.
    struct Snapshot {
        State state = State::kIdle;
        std::optional<Common::Guid> front;
        std::optional<AttemptRecord> frontAttempts;
        std::optional<std::chrono::steady_clock::time_point> due;  // of the wait
    };
    Snapshot TakeSnapshot() EXCLUDES(lock);
    // The front, while Deleting (the request whose delete is made).
    std::shared_ptr<const Request> Front() EXCLUDES(lock);

    bool NeedsRefill() EXCLUDES(lock);  // Idle, overflow set and memory empty
    bool IsDrained() EXCLUDES(lock);    // overflow clear, memory empty, not held
    bool IsOverflow() EXCLUDES(lock);
    void SetOverflow() EXCLUDES(lock);
    size_t Size() EXCLUDES(lock);

private:
    struct SendTask;
    struct PostedTask;
    static int RunSendTask(void* argument);
    static int RunPostedTask(void* argument);

    // Checks the move against the table of legal moves and takes it.
    void Move(State to) REQUIRES(lock);
    Wait EnterWait(State to, std::chrono::milliseconds delay) REQUIRES(lock);
    void DropFront() REQUIRES(lock);
    bool CanStart() REQUIRES(lock);
    // Posts the task that sends `request`; throws, nothing posted, when
    // memory runs out.
    void PostSendOf(std::shared_ptr<const Request> request) REQUIRES(lock);

    // Constant after construction.
    DeliveryManager* const manager;  // not owned; outlives every task of the queue
    const uint32_t batchSize;

    Common::Mutex lock;
    State state GUARDED_BY(lock) = State::kIdle;
    // Front = next to deliver. Shared with the task sending the front, which
    // sends it without a copy of its body.
    std::deque<std::shared_ptr<const Request>> loadedRequests GUARDED_BY(lock);
    uint64_t heldBytes GUARDED_BY(lock) = 0;  // their HeldBytes: bodies, URLs and headers
    bool overflow GUARDED_BY(lock) = false;   // the store may hold requests not in memory
    // Numbers the waits: the wake of an ended one finds another number.
    uint64_t waitNumber GUARDED_BY(lock) = 0;
    std::optional<std::chrono::steady_clock::time_point> due GUARDED_BY(lock);  // of the current wait
    uint32_t setbacks GUARDED_BY(lock) = 0;                                     // waits in a row that no attempt earned
    // The front's attempts, when known; they belong to frontAttemptsId only.
    std::optional<AttemptRecord> frontAttempts GUARDED_BY(lock);
    Common::Guid frontAttemptsId GUARDED_BY(lock){};
    std::string heldBy GUARDED_BY(lock);  // while Held
};

}  // namespace Pendra
