#include "http/pendra/delivery_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "common/error.h"
#include "http/pendra/queue.h"
#include "http/pendra/request_executor.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"

namespace Pendra {
namespace {

// A batch size of 0 would never take or fetch a request; like a thread
// count of 0 it is taken as 1.
PNManagerConfig Normalized(PNManagerConfig config) {
    if (config.threadCount == 0) config.threadCount = 1;
    if (config.batchSize == 0) config.batchSize = 1;
    return config;
}

wrk_dispatcher* StartDispatcher(uint32_t threadCount) {
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(threadCount);
    if (dispatcher != nullptr) return dispatcher;
    const int failure = errno;
    const std::string cause = "System error " + std::to_string(failure) + ": " + std::strerror(failure);
    const std::string message = "Failed to start " + std::to_string(threadCount) + " worker threads";
    Common::Error error(0x2B90007, message.c_str(), PN_SITE);
    Common::SetReason(error, Common::Error(0x2B90008, cause.c_str(), PN_SITE));
    throw error;
}

// A delivered request's row is deleted at once, or, while the store refuses
// (another connection reading the file, for instance), after pauses that
// double from the first one: a few short ones, then the retry delay, but
// never less than the last short pause, so that a retry delay of 0 does not
// spin on a refused delete.
constexpr int kShortDeletePauses = 5;
constexpr auto kFirstDeletePause = std::chrono::milliseconds(10);
constexpr auto kLastShortDeletePause = kFirstDeletePause * (1 << (kShortDeletePauses - 1));
constexpr auto kShortDeletePausesInAll = kLastShortDeletePause * 2 - kFirstDeletePause;

// One thread writes the deletes, a batch after another; while it does,
// another records the outcomes of the batch before. A single worker gets a
// single commit thread, which does both in turn.
uint32_t CommitThreads(const PNManagerConfig& config) { return std::min<uint32_t>(config.threadCount, 2); }

}  // namespace

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string& databasePath,
                                 PNSendCallback send, void* context)
    : DeliveryManager(configuration, databasePath, send, nullptr, context,
                      RetryPolicy::Fixed(configuration.retryDelay)) {}

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string& databasePath,
                                 PNSendCallback send, PNSendCallbackEx sendEx, void* context,
                                 const RetryPolicy& retryPolicy, Sqlite::FreedPages freedPages)
    : config(Normalized(configuration)),
      policy(retryPolicy),
      storage(Strings::ToUtf16(databasePath), freedPages),
      dispatcher(StartDispatcher(config.threadCount)),
      commitDispatcher(StartDispatcher(CommitThreads(config))),
      commits(wrk_concurrent_queue_alloc(commitDispatcher.Get(), CommitThreads(config))),
      timeoutControl(uint64_t{config.retryDelay} * 1000u, [this](const RetryKey& key) { ResumeQueue(key); }),
      executor(std::make_shared<RequestExecutor>(send, sendEx, context)) {
    try {
        if (policy.Records()) storage.KeepAttempts();
        InitQueues();
    } catch (...) {
        // Deliveries may have started; they end before the members go.
        Shutdown();
        throw;
    }
}

DeliveryManager::~DeliveryManager() { Shutdown(); }

void DeliveryManager::Shutdown() noexcept {
    closingDeletesEnd = std::chrono::steady_clock::now() + kShortDeletePausesInAll;
    closing.store(true, std::memory_order_release);  // no send and no retry starts from now on
    waiters.Close();                                 // nor any drain callback
    timeoutControl.Stop();
    // Commits posted until now run on the commit threads (each may still
    // start a delivery task, which the wait below then covers); a send
    // completing later records its outcome on its own worker thread.
    {
        Common::MutexLock guard(&commitsMutex);
        commitsOpen = false;
    }
    wrk_dispatcher_wait_all_and_free(commitDispatcher.Get());
    commitDispatcher.Detach();
    // Waits for the tasks queued or running: a send in progress completes
    // and its outcome reaches the store, which is still open. The handle
    // stays valid meanwhile, for a callback that creates a queue.
    wrk_dispatcher_wait_all_and_free(dispatcher.Get());
    dispatcher.Detach();
}

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::CreateQueue(const std::u16string& name,
                                                                     RequestBatch&& batch, bool cut) {
    std::shared_ptr<WorkQueueHandle> workQueue;
    auto previous = lingering.find(name);
    if (previous != lingering.end()) {
        workQueue = previous->second.lock();
        lingering.erase(previous);
    }
    if (!workQueue) {
        workQueue = std::make_shared<WorkQueueHandle>(wrk_concurrent_queue_alloc(dispatcher.Get(), 1));
    }
    return std::make_shared<Queue>(this, name, std::move(workQueue), config.batchSize, std::move(batch), cut);
}

void DeliveryManager::InitQueues() {
    // Every queue's first batch, read at once. A queue whose rows cannot be
    // read stops alone: it starts empty and fetches again after the retry
    // delay.
    for (QueueBatch& batch : storage.FetchPendingAll(config.batchSize, Queue::kByteBudget)) {
        std::shared_ptr<Queue> queue;
        {
            Common::MutexLock guard(&queuesMutex);
            queue = CreateQueue(batch.queue, std::move(batch.requests), batch.cut);
            if (!queues.emplace(batch.queue, queue).second) {
                std::string message = "Failed to create " + Strings::ToUtf8(batch.queue) + " queue";
                Common::ThrowError(0x2B90003, message.c_str(), PN_SITE);
            }
        }
        if (!batch.error.IsEmpty()) {
            queue->SetOverflow();
            queue->Suspend();
            Schedule(queue);
        }
    }
    Common::MutexLock guard(&queuesMutex);
    for (auto& [name, queue] : queues) queue->StartNext();
}

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::FindOrCreateQueue(const std::u16string& name, bool& created) {
    Common::MutexLock guard(&queuesMutex);
    auto it = queues.find(name);
    created = it == queues.end();
    if (created) it = queues.emplace(name, CreateQueue(name, RequestBatch{}, false)).first;
    return it->second;
}

void DeliveryManager::Unregister(const std::shared_ptr<Queue>& queue) {
    Common::MutexLock guard(&queuesMutex);
    for (auto it = lingering.begin(); it != lingering.end();) {
        it = it->second.expired() ? lingering.erase(it) : std::next(it);
    }
    lingering[queue->name] = queue->workQueue;
    auto it = queues.find(queue->name);
    // An idle queue is destroyed with the last share, here or in a
    // concurrent operation that looked it up.
    if (it != queues.end() && it->second == queue) queues.erase(it);
}

void DeliveryManager::QueueRequest(const Request& request) {
    for (;;) {
        bool created = false;
        std::shared_ptr<Queue> queue = FindOrCreateQueue(request.queue, created);
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) continue;  // cleaned up since the look-up; the name has a new queue or none
        // Decided before the store: under `order` nothing else fills memory.
        const bool taken = queue->Takes(HeldBytes(request));
        try {
            storage.StoreRequest(request, taken);  // nothing is stored when it throws
        } catch (...) {
            // A queue made for this request alone goes with it, as if the
            // submission had never been made.
            if (created && !queue->submitted) {
                queue->Retire();
                Unregister(queue);
            }
            throw;
        }
        queue->submitted = true;
        if (testHooks.afterStore) testHooks.afterStore();
        if (!taken) return;
        try {
            queue->Push(request);
        } catch (...) {
            // Not held in memory: undo the store, so that the failure means
            // "not stored". When even that fails, the row stays until the
            // next start of a manager on the file.
            try {
                storage.DeleteRequest(request.id);
            } catch (...) {
            }
            throw;
        }
        return;
    }
}

namespace {

// True when the stored id text is the GUID, in either case.
bool NamesId(const std::string& text, const Common::Guid& id) {
    try {
        return Strings::ToGuid(text) == id;
    } catch (const Common::Error&) {
        return false;
    }
}


}  // namespace

void DeliveryManager::Deliver(const std::shared_ptr<Queue>& queue, const Request& request, bool delivered) {
    if (!delivered) {
        if (IsClosing()) return;  // the manager is going away: this send does not start
        std::optional<AttemptRecord> known = queue->FrontAttempts(request.id);
        // Before a retry, and before the first send of a request read from
        // the file under a recording policy (its stored attempts count).
        if ((known && known->attempts > 0) || (!known && policy.Records())) {
            try {
                std::optional<AttemptRecord> stored = storage.ReadPendingAttempts(request.id, !known);
                if (!stored) {
                    // Deleted or parked by another program: never sent again.
                    storage.ReleaseGone(request.id, request.queue);
                    DropFront(queue, request.id);
                    return;
                }
                if (!known) known = std::move(stored);
            } catch (...) {
                // The file cannot be read now: the attempt goes ahead with
                // what memory knows.
            }
            if (known) queue->SetFrontAttempts(request.id, *known);
        }
        RequestExecutor::Outcome outcome;
        try {
            outcome = executor->Attempt(request);
        } catch (...) {
            outcome = RequestExecutor::Outcome{};  // no memory for the attempt: refused
        }
        if (queue->TakeRemoved(request.id)) {
            DropFront(queue, request.id);  // removed during its send: nothing of it is recorded
            return;
        }
        if (outcome.action == PN_OUTCOME_NOT_ATTEMPTED) {
            RecordNotAttempted(queue, known.value_or(AttemptRecord{}), outcome.retryAfterMs);
            return;
        }
        if (!outcome.accepted) {
            RecordRefused(queue, request, known.value_or(AttemptRecord{}), outcome.status, outcome.action,
                          outcome.retryAfterMs, outcome.detail);
            return;
        }
    }
    // This worker does not wait for the delete's commit: it goes on to other
    // queues' sends. The queue still holds its delivery task, so it starts
    // nothing until the commit has ended.
    if (!PostCommit(queue, request.id)) RecordDelivered(queue, request.id);
}

namespace {

// Bounds one write of deletes, as the store bounds the writes of one
// commit: the writes queued behind it wait for no more.
constexpr size_t kMostDeletesPerCommit = 128;

struct CommitTask {
    std::function<void()> work;
};

}  // namespace

bool DeliveryManager::PostCommit(const std::shared_ptr<Queue>& queue, const Common::Guid& id) {
    try {
        Common::MutexLock guard(&commitsMutex);
        if (!commitsOpen) return false;
        delivered.push_back(Delivered{queue, id});
        if (committing) return true;  // the commit task takes it with its next batch
        if (!PostToCommits([this] { CommitDelivered(); })) {
            delivered.pop_back();
            return false;
        }
        committing = true;
        return true;
    } catch (...) {
        return false;  // no memory for the entry: nothing was added
    }
}

bool DeliveryManager::PostToCommits(std::function<void()> work) noexcept {
    try {
        auto commit = std::make_unique<CommitTask>(CommitTask{std::move(work)});
        // The handle may go at once: an executed task runs all the same.
        TaskHandle task(wrk_concurrent_queue_task_alloc(commits.Get(), RunCommitTask, commit.get()));
        commit.release();  // the task frees it
        wrk_task_exec(task.Get());  // only schedules, so holding a lock is safe
        return true;
    } catch (...) {
        return false;
    }
}

int DeliveryManager::RunCommitTask(void* argument) {
    std::unique_ptr<CommitTask> commit(static_cast<CommitTask*>(argument));
    try {
        commit->work();
    } catch (...) {
        // The work records every outcome itself; nothing may escape into the
        // task-queue layer.
    }
    return 0;
}

void DeliveryManager::CommitDelivered() {
    std::vector<Delivered> batch;
    TakeDelivered(batch);
    while (!batch.empty()) {
        const size_t deleted = DeleteBatch(batch);
        // The next batch gathered while this one committed: this thread
        // writes it at once, and another records this batch's outcomes.
        std::vector<Delivered> next;
        TakeDelivered(next);
        if (next.empty() || CommitThreads(config) < 2 || !PostOutcomes(batch, deleted)) RecordBatch(batch, deleted);
        batch.swap(next);
    }
}

void DeliveryManager::TakeDelivered(std::vector<Delivered>& batch) noexcept {
    Common::MutexLock guard(&commitsMutex);
    batch.swap(delivered);
    if (batch.empty()) committing = false;
}

size_t DeliveryManager::DeleteBatch(const std::vector<Delivered>& batch) noexcept {
    size_t deleted = 0;
    try {
        std::vector<Common::Guid> ids;
        ids.reserve(std::min(batch.size(), kMostDeletesPerCommit));
        while (deleted < batch.size()) {
            const size_t count = std::min(batch.size() - deleted, kMostDeletesPerCommit);
            ids.clear();
            for (size_t i = deleted; i < deleted + count; ++i) ids.push_back(batch[i].id);
            storage.DeleteRequests(ids);
            deleted += count;
        }
    } catch (...) {
        // The rest are deleted again one by one, each with its own outcome.
    }
    return deleted;
}

bool DeliveryManager::PostOutcomes(std::vector<Delivered>& batch, size_t deleted) noexcept {
    try {
        auto outcomes = std::make_shared<std::vector<Delivered>>();
        std::function<void()> work = [this, outcomes, deleted] { RecordBatch(*outcomes, deleted); };
        outcomes->swap(batch);
        if (PostToCommits(std::move(work))) return true;
        batch.swap(*outcomes);  // not posted: the caller records them
        return false;
    } catch (...) {
        return false;  // no memory: `batch` is as it was
    }
}

void DeliveryManager::RecordBatch(std::vector<Delivered>& batch, size_t deleted) noexcept {
    for (size_t i = 0; i < batch.size(); ++i) {
        try {
            if (i < deleted) {
                DropFront(batch[i].queue, batch[i].id, Notify::kOnItsWorkQueue);
            } else {
                RecordDelivered(batch[i].queue, batch[i].id, Notify::kOnItsWorkQueue);
            }
        } catch (...) {
            // Each one records its own outcome; a failure leaves the others to go on.
        }
    }
    batch.clear();
}

void DeliveryManager::RecordDelivered(const std::shared_ptr<Queue>& queue, const Common::Guid& id, Notify notify) {
    if (!DeleteDelivered(id)) {
        // Never sent again; only the delete is retried, by a later task, so
        // that no thread sleeps meanwhile.
        const int failures = queue->HoldDelivered();
        Schedule(queue, DeleteRetryPause(failures));
        return;
    }
    queue->EndDelivered(id);
    GoOn(queue, notify);
}

void DeliveryManager::RecordRefused(const std::shared_ptr<Queue>& queue, const Request& request,
                                    AttemptRecord record, int32_t status, int32_t action, uint32_t retryAfterMs,
                                    const std::string& detail) {
    if (record.attempts < UINT32_MAX) ++record.attempts;
    record.lastStatus = status;
    record.lastDetail = detail;
    record.lastTime = UnixNowMilliseconds();
    const int64_t age = request.creationTime.IsValid()
                            ? record.lastTime - request.creationTime.DifferenceMilliseconds(Common::DateTime::Epoch)
                            : -1;
    bool park = policy.Parks(record.attempts, age, action == PN_OUTCOME_PARK);
    if (policy.Records()) {
        try {
            storage.RecordAttempt(request.id, record, park);
        } catch (...) {
            // Not written: memory keeps the count, and a later failure
            // writes it, or parks.
            park = false;
        }
    }
    if (park) {
        DropFront(queue, request.id);
        return;
    }
    queue->SetFrontAttempts(request.id, record);
    queue->EndRefused();
    Schedule(queue, policy.Delay(record.attempts, action == PN_OUTCOME_RETRY_AFTER ? retryAfterMs : 0));
}

void DeliveryManager::RecordNotAttempted(const std::shared_ptr<Queue>& queue, const AttemptRecord& record,
                                         uint32_t retryAfterMs) {
    // Nothing reached the receiver: the count, the last outcome and the
    // limits stay as they were, and the wait is the one the last failure
    // earned, not the next one's.
    queue->EndRefused();
    Schedule(queue, policy.Delay(std::max<uint32_t>(record.attempts, 1), retryAfterMs));
}

void DeliveryManager::DropFront(const std::shared_ptr<Queue>& queue, const Common::Guid& id, Notify notify) {
    queue->EndDelivered(id);
    GoOn(queue, notify);
}

void DeliveryManager::GoOn(const std::shared_ptr<Queue>& queue, Notify notify) {
    try {
        RefillOrNotify(queue, notify);
    } catch (...) {
        queue->Suspend();
        Schedule(queue);
        return;
    }
    queue->StartNext();
}

bool DeliveryManager::DeleteDelivered(const Common::Guid& id) {
    auto pause = kFirstDeletePause;
    for (;;) {
        try {
            storage.DeleteRequest(id);
            return true;
        } catch (...) {
        }
        // While the manager closes no retry will come, and no send starts
        // that a pause here could hold up: the short pauses are taken in
        // place, so that a reader letting go of the file soon still lets the
        // outcome in, within one bound shared by every delete of the close.
        if (!IsClosing() || std::chrono::steady_clock::now() + pause > closingDeletesEnd) return false;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

std::chrono::milliseconds DeliveryManager::DeleteRetryPause(int failures) const {
    if (failures <= kShortDeletePauses) return kFirstDeletePause * (1 << (failures - 1));
    return std::max<std::chrono::milliseconds>(std::chrono::seconds(config.retryDelay), kLastShortDeletePause);
}

void DeliveryManager::RefillOrNotify(const std::shared_ptr<Queue>& queue, Notify notify) {
    if (!IsClosing()) {
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) return;
        if (queue->NeedsRefill()) {
            // Writes nothing. The store's cursor moves past the batch only
            // once the queue holds it: a refill that fails, for want of
            // memory too, reads the same rows again.
            storage.FetchPending(queue->name, config.batchSize, Queue::kByteBudget,
                                 [&](RequestBatch&& batch, bool cut) {
                                     queue->order.AssertHeld();  // this thread's, taken above
                                     if (testHooks.afterRefillFetch) testHooks.afterRefillFetch();
                                     queue->Refill(std::move(batch), cut);
                                 });
        }
    }
    // Also after a refill: one that found nothing leaves the queue drained,
    // and no later delivery would tell the waiters.
    if (notify == Notify::kHere) {
        NotifyIfDrained(queue);
    } else {
        NotifyIfDrainedOnItsWorkQueue(queue);
    }
}

void DeliveryManager::RetryRefill(const std::shared_ptr<Queue>& queue) {
    if (IsClosing()) return;
    try {
        RefillOrNotify(queue);
    } catch (...) {
        queue->Suspend();
        Schedule(queue);  // try again after the retry delay
        return;
    }
    queue->StartNext();
}

void DeliveryManager::Schedule(const std::shared_ptr<Queue>& queue) noexcept {
    Schedule(queue, std::chrono::seconds(config.retryDelay));
}

void DeliveryManager::Schedule(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds delay) noexcept {
    try {
        timeoutControl.Add(RetryKey{queue, queue->ArmRetry(delay)}, delay);
    } catch (...) {
        // No memory for the entry: the queue stays suspended until the next
        // start of a manager on the file.
    }
}

void DeliveryManager::ResumeQueue(const RetryKey& key) {
    std::shared_ptr<Queue> queue = key.queue.lock();
    if (!queue || IsClosing() || queue->IsRetired()) return;
    if (!queue->Resume(key.suspension)) return;  // ended early, or a later suspension's
    Restart(queue);
}

void DeliveryManager::Restart(const std::shared_ptr<Queue>& queue) {
    if (queue->NeedsRefill()) {
        // Memory is empty after a failed fetch: nothing in memory would ever
        // start the queue again, so fetch on its work queue.
        Queue* target = queue.get();  // the posted task holds a share
        queue->Post([this, target] { RetryRefill(target->shared_from_this()); });
        return;
    }
    queue->StartNext();
}

void DeliveryManager::NotifyIfDrained(const std::shared_ptr<Queue>& queue) {
    if (!queue->IsRetired() && queue->IsDrained()) waiters.NotifyWaiters(queue->name);
}

// The commit threads run no callback of the host's: drain callbacks that
// block then hold the workers they run on, as sends that block do, and not
// the deletes of every queue. The queue drained now; its waiters hear of it
// on its work queue even when a submission has come in meanwhile.
void DeliveryManager::NotifyIfDrainedOnItsWorkQueue(const std::shared_ptr<Queue>& queue) {
    if (queue->IsRetired() || !queue->IsDrained()) return;
    try {
        Queue* target = queue.get();  // the posted task holds a share
        queue->Post([this, target] {
            if (!target->IsRetired()) waiters.NotifyWaiters(target->name);
        });
    } catch (...) {
        NotifyIfDrained(queue);  // no memory to post it: here
    }
}

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::FindQueue(const std::u16string& name) {
    Common::MutexLock guard(&queuesMutex);
    auto it = queues.find(name);
    return it == queues.end() ? nullptr : it->second;
}

int DeliveryManager::GetQueueSize(const std::string& utf8Name) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    std::shared_ptr<Queue> queue = FindQueue(name);
    if (!queue) return 0;
    if (queue->IsOverflow()) return static_cast<int>(storage.CountRequests(name));
    return static_cast<int>(queue->Size());
}

std::vector<std::u16string> DeliveryManager::ListQueues() {
    Common::MutexLock guard(&queuesMutex);
    std::vector<std::u16string> names;
    names.reserve(queues.size());
    for (const auto& entry : queues) names.push_back(entry.first);
    return names;
}

void DeliveryManager::CleanupQueue(const std::string& utf8Name) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    for (;;) {
        std::shared_ptr<Queue> queue = FindQueue(name);
        if (!queue) {
            // No queue to order with: keep one from being created meanwhile.
            Common::MutexLock guard(&queuesMutex);
            if (queues.find(name) != queues.end()) continue;
            storage.DeleteQueue(name);
            break;
        }
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) continue;
        storage.DeleteQueue(name);
        queue->Retire();  // a send in progress completes; its outcome starts nothing
        Unregister(queue);
        break;
    }
    waiters.NotifyWaiters(name);
}

void DeliveryManager::WaitQueue(const std::string& utf8Name, PNWaitCallback callback, void* context,
                                bool checkNow) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    std::shared_ptr<Queue> queue;
    {
        Common::MutexLock guard(&queuesMutex);
        auto it = queues.find(name);
        // Registered under the lock, so that a cleanup cannot come between
        // the look-up and the registration.
        if (it != queues.end()) {
            queue = it->second;
            waiters.AddWaiter(name, callback, context);
        }
    }
    if (!queue) {
        waiters.CallUnregistered(callback, context);  // an unknown queue: called once, nothing registered
        return;
    }
    if (checkNow) NotifyIfDrained(queue);
}

void DeliveryManager::CancelWait(const std::string& name, void* context) {
    waiters.RemoveWaiter(Strings::ToUtf16(name), context);
}

void DeliveryManager::GetQueueState(const std::string& utf8Name, PNQueueState& state) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    const QueueCounts counts = storage.CountQueue(name);
    FillStoredState(counts, storage.UnreadableRowOf(name), state);
    if (counts.pending > 0) state.nextAttemptMs = 0;  // taken into memory and sent now
    // Memory knows better: the front held, its attempts, and the wait.
    const std::shared_ptr<Queue> queue = FindQueue(name);
    const Queue::Snapshot memory = queue ? queue->TakeSnapshot() : Queue::Snapshot{};
    if (memory.front) {
        AttemptRecord head;
        if (memory.frontAttempts) {
            head = *memory.frontAttempts;
        } else if (counts.head && NamesId(counts.head->id, *memory.front)) {
            head = counts.head->attempts;
        }
        FillHead(Common::GuidToString(*memory.front), head, state);
    }
    if (memory.suspended && memory.retryDue) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*memory.retryDue -
                                                                       std::chrono::steady_clock::now());
        state.nextAttemptMs = std::max<int64_t>(0, left.count());
    } else if (memory.front || memory.sending) {
        state.nextAttemptMs = 0;
    }
}

std::vector<StoredRequestInfo> DeliveryManager::ListRequests(const std::string& utf8Name, uint32_t offset,
                                                             uint32_t limit) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    std::vector<StoredRequestInfo> infos = storage.ListQueueRequests(name, offset, limit);
    // Without a recording policy the attempts of the front are in memory only.
    if (const std::shared_ptr<Queue> queue = FindQueue(name)) {
        const Queue::Snapshot memory = queue->TakeSnapshot();
        if (memory.front && memory.frontAttempts) {
            for (StoredRequestInfo& info : infos) {
                if (!info.parked && NamesId(info.id, *memory.front) &&
                    memory.frontAttempts->attempts >= info.attempts.attempts) {
                    info.attempts = *memory.frontAttempts;
                }
            }
        }
    }
    return infos;
}

bool DeliveryManager::RemoveRequest(const std::string& utf8Name, const Common::Guid& id) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    for (;;) {
        std::shared_ptr<Queue> queue = FindQueue(name);
        if (!queue) {
            // No queue to order with: keep one from being created meanwhile.
            Common::MutexLock guard(&queuesMutex);
            if (queues.find(name) != queues.end()) continue;
            return storage.RemoveQueueRequest(name, id);
        }
        {
            Common::MutexLock order(&queue->order);
            if (queue->IsRetired()) continue;
            if (!storage.RemoveQueueRequest(name, id)) return false;
            // A front being sent leaves when its send returns.
            if (queue->Forget(id) == Queue::Forgotten::Front) {
                queue->ResumeNow();  // its retry wait ends with it
                Restart(queue);
            }
        }
        NotifyIfDrained(queue);
        return true;
    }
}

bool DeliveryManager::RequeueRequest(const std::string& utf8Name, const std::optional<Common::Guid>& id) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    for (;;) {
        bool created = false;
        std::shared_ptr<Queue> queue = FindOrCreateQueue(name, created);
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) continue;
        // No send starts while memory is rebuilt: the rows it drops are
        // pending again in the file, and come back in order with the
        // requeued ones.
        const std::optional<Common::Guid> kept = queue->BeginRebuild();
        SqliteStorage::Requeued requeued;
        try {
            requeued = storage.RequeueParked(name, id, kept);
        } catch (...) {
            queue->EndRebuild(false);
            if (created && !queue->submitted) {
                queue->Retire();
                Unregister(queue);
            }
            throw;
        }
        if (requeued.count == 0) {
            queue->EndRebuild(false);
            if (created && !queue->submitted) {
                queue->Retire();
                Unregister(queue);
            }
            return !id;
        }
        queue->submitted = true;
        queue->EndRebuild(true, std::move(requeued.before));
        if (!queue->NeedsRefill()) {
            queue->StartNext();
        } else if (!IsClosing()) {
            Queue* target = queue.get();  // the posted task holds a share
            queue->Post([this, target] { RetryRefill(target->shared_from_this()); });
        }
        return true;
    }
}

void DeliveryManager::RetryQueue(const std::string& utf8Name) {
    std::shared_ptr<Queue> queue = FindQueue(Strings::ToUtf16(utf8Name));
    if (!queue || IsClosing() || queue->IsRetired()) return;
    if (queue->ResumeNow()) Restart(queue);
}

}  // namespace Pendra
