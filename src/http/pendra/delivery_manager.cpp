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

// While the manager closes no wake will come, and no send starts that a
// pause could hold up: a refused delete is made again in place, after
// short pauses, so that a reader letting go of the file soon still lets the
// outcome in, within one bound shared by every delete of the close.
constexpr auto kFirstClosingPause = std::chrono::milliseconds(10);
constexpr auto kClosingPausesInAll = std::chrono::milliseconds(310);

// Bounds one write of deletes, as the store bounds the writes of one
// commit: the writes queued behind it wait for no more.
constexpr size_t kMostDeletesPerCommit = 128;

}  // namespace

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string& databasePath,
                                 PNSendCallback send, void* context)
    : DeliveryManager(configuration, databasePath, send, nullptr, context,
                      RetryPolicy::Fixed(configuration.retryDelay)) {}

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string& databasePath,
                                 PNSendCallback send, PNSendCallbackEx sendEx, void* context,
                                 const RetryPolicy& retryPolicy, Sqlite::FileTrust trust, Sqlite::FreedPages freedPages,
                                 Sqlite::NewFileJournal newFile)
    : config(Normalized(configuration)),
      policy(retryPolicy),
      pause([this](uint32_t setbacks) { return Pause(setbacks); }),
      storage(Strings::ToUtf16(databasePath), trust, freedPages, newFile),
      dispatcher(StartDispatcher(config.threadCount)),
      commitDispatcher(StartDispatcher(1)),
      commits(wrk_concurrent_queue_alloc(commitDispatcher.Get(), 1)),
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
    closingDeletesEnd = std::chrono::steady_clock::now() + kClosingPausesInAll;
    closing.store(true, std::memory_order_release);  // no send and no retry starts from now on
    waiters.Close();                                 // nor any drain callback
    timeoutControl.Stop();
    // Commits posted until now run on the commit thread (each posts its
    // results to the workers, which the wait below then covers); a send
    // completing later deletes its row on its own worker thread.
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
            Common::MutexLock order(&queue->order);
            queue->SetOverflow();
            Schedule(queue, queue->WaitForRead(pause));
        } else if (batch.held && batch.requests.empty()) {
            Common::MutexLock order(&queue->order);
            queue->Hold(batch.held->id);
        }
    }
}

void DeliveryManager::Start() noexcept {
    started.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Queue>> resumed;
    try {
        Common::MutexLock guard(&queuesMutex);
        resumed.reserve(queues.size());
        for (auto& entry : queues) resumed.push_back(entry.second);
    } catch (...) {
        return;  // no memory for the list: the queues start with their next submission or wake
    }
    for (const auto& queue : resumed) {
        try {
            Restart(queue);
        } catch (...) {
            // No memory to post its start: it starts with its next submission or wake.
        }
    }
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

void DeliveryManager::DropIfUnused(const std::shared_ptr<Queue>& queue, bool created) {
    queue->order.AssertHeld();
    if (!created || queue->submitted) return;
    queue->Retire();
    Unregister(queue);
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
            DropIfUnused(queue, created);
            throw;
        }
        queue->submitted = true;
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

struct CommitTask {
    DeliveryManager* manager;
};

}  // namespace

void DeliveryManager::Run(const std::shared_ptr<Queue>& queue, RequestPtr request) {
    while (request) request = Deliver(queue, request);
}

DeliveryManager::RequestPtr DeliveryManager::Deliver(const std::shared_ptr<Queue>& queue, const RequestPtr& request) {
    std::optional<AttemptRecord> known;
    if (!queue->BeginSend(request, known)) return nullptr;  // posted for a front that left, or closing
    // Before a retry, and before the first send of a request read from the
    // file under a recording policy (its stored attempts count).
    if ((known && known->attempts > 0) || (!known && policy.Records())) {
        try {
            std::optional<AttemptRecord> stored = storage.ReadPendingAttempts(request->id, !known);
            if (!stored) {
                // Deleted or parked by another program: never sent again.
                {
                    Common::MutexLock order(&queue->order);
                    if (queue->PopFront(*request)) storage.ReleaseGone(request->id, request->queue);
                }
                return GoOn(queue);
            }
            if (!known) known = std::move(stored);
        } catch (...) {
            // The file cannot be read now: the attempt goes ahead with
            // what memory knows.
        }
    }
    RequestExecutor::Outcome outcome;
    try {
        outcome = executor->Attempt(*request);
    } catch (...) {
        outcome = RequestExecutor::Outcome{};  // no memory for the attempt: refused
    }
    if (outcome.action == PN_OUTCOME_NOT_ATTEMPTED) {
        return RecordNotAttempted(queue, known.value_or(AttemptRecord{}), outcome.retryAfterMs);
    }
    if (!outcome.accepted) {
        return RecordRefused(queue, *request, known.value_or(AttemptRecord{}), outcome.status, outcome.action,
                             outcome.retryAfterMs, outcome.detail);
    }
    if (!queue->Accept()) return GoOn(queue);  // removed during its send: nothing of it is recorded
    // This worker does not wait for the delete's commit: it goes on to other
    // queues' sends, while this queue waits in Deleting.
    if (PostCommit(queue, request)) return nullptr;
    return RecordDeleted(queue, request, false);
}

DeliveryManager::RequestPtr DeliveryManager::RecordRefused(const std::shared_ptr<Queue>& queue,
                                                           const Request& request, AttemptRecord record,
                                                           int32_t status, int32_t action, uint32_t retryAfterMs,
                                                           const std::string& detail) {
    if (record.attempts < UINT32_MAX) ++record.attempts;
    record.lastStatus = status;
    record.lastDetail = detail;
    record.lastTime = UnixNowMilliseconds();
    const int64_t age = request.creationTime.IsValid()
                            ? record.lastTime - request.creationTime.DifferenceMilliseconds(Common::DateTime::Epoch)
                            : -1;
    {
        // Under `order`: a requeue or remove sees the park whole, or not at all.
        Common::MutexLock order(&queue->order);
        if (queue->SendReturned()) {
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
            if (!park) {
                const std::chrono::milliseconds delay =
                    policy.Delay(record.attempts, action == PN_OUTCOME_RETRY_AFTER ? retryAfterMs : 0);
                Schedule(queue, queue->WaitForRetry(record, delay, false, pause));
                return nullptr;
            }
            const bool holds = storage.ModeOf(queue->name) == QueueMode::Hold;
            queue->PopFront(request, holds ? Common::GuidToString(request.id) : std::string());
        }
    }
    return GoOn(queue);
}

DeliveryManager::RequestPtr DeliveryManager::RecordNotAttempted(const std::shared_ptr<Queue>& queue,
                                                                const AttemptRecord& record,
                                                                uint32_t retryAfterMs) {
    // Nothing reached the receiver: the count, the last outcome and the
    // limits stay as they were, and the wait is the one the last failure
    // earned, not the next one's.
    {
        Common::MutexLock order(&queue->order);
        if (queue->SendReturned()) {
            const auto delay = policy.Delay(std::max<uint32_t>(record.attempts, 1), retryAfterMs);
            Schedule(queue, queue->WaitForRetry(record, delay, true, pause));
            return nullptr;
        }
    }
    return GoOn(queue);
}

DeliveryManager::RequestPtr DeliveryManager::RecordDeleted(const std::shared_ptr<Queue>& queue,
                                                           const RequestPtr& request, bool committed) {
    if (!committed && !DeleteDelivered(request->id)) {
        // Never sent again; only the delete is made again, after a pause.
        Schedule(queue, queue->WaitForDelete(pause));
        return nullptr;
    }
    {
        Common::MutexLock order(&queue->order);
        queue->PopFront(*request);
    }
    return GoOn(queue);
}

DeliveryManager::RequestPtr DeliveryManager::GoOn(const std::shared_ptr<Queue>& queue) {
    {
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) return nullptr;
        if (!IsClosing() && queue->NeedsRefill()) {
            try {
                // Writes nothing. The store's cursor moves past the batch
                // only once the queue holds it: a refill that fails, for
                // want of memory too, reads the same rows again.
                storage.FetchPending(queue->name, config.batchSize, Queue::kByteBudget,
                                     [&](RequestBatch&& batch, bool cut, const std::optional<HeldHead>& held) {
                                         queue->order.AssertHeld();  // this thread's, taken above
                                         queue->Refill(std::move(batch), cut);
                                         if (held && queue->Size() == 0) queue->Hold(held->id);
                                     });
                queue->ReadSucceeded();
            } catch (...) {
                Schedule(queue, queue->WaitForRead(pause));  // read again after a pause
                return nullptr;
            }
        }
    }
    // Also after a refill: one that found nothing leaves the queue drained,
    // and no later delivery would tell the waiters.
    NotifyIfDrained(queue);
    return queue->StartHere();
}

void DeliveryManager::Restart(const std::shared_ptr<Queue>& queue) {
    if (queue->NeedsRefill() && !IsClosing()) {
        // Memory is empty: nothing in memory would start the queue again, so
        // read on its work queue.
        Queue* target = queue.get();  // the posted task holds a share
        queue->Post([this, target] {
            const std::shared_ptr<Queue> self = target->shared_from_this();
            Run(self, GoOn(self));
        });
        return;
    }
    queue->StartNext();
}

void DeliveryManager::Resumed(const std::shared_ptr<Queue>& queue, Queue::State state) {
    if (state != Queue::State::kDeleting) {
        Restart(queue);
        return;
    }
    const RequestPtr front = queue->Front();
    if (!front || PostCommit(queue, front)) return;
    Queue* target = queue.get();  // the posted task holds a share
    queue->Post([this, target, front] {
        const std::shared_ptr<Queue> self = target->shared_from_this();
        Run(self, RecordDeleted(self, front, false));
    });
}

bool DeliveryManager::PostCommit(const std::shared_ptr<Queue>& queue, const RequestPtr& request) {
    try {
        Common::MutexLock guard(&commitsMutex);
        if (!commitsOpen) return false;
        delivered.push_back(Delivered{queue, request});
        if (committing) return true;  // the commit task takes it with its next batch
        try {
            auto commit = std::make_unique<CommitTask>(CommitTask{this});
            // The handle may go at once: an executed task runs all the same.
            TaskHandle task(wrk_concurrent_queue_task_alloc(commits.Get(), RunCommitTask, commit.get()));
            commit.release();  // the task frees it
            wrk_task_exec(task.Get());  // only schedules, so holding the lock is safe
        } catch (...) {
            delivered.pop_back();
            return false;
        }
        committing = true;
        return true;
    } catch (...) {
        return false;  // no memory for the entry: nothing was added
    }
}

int DeliveryManager::RunCommitTask(void* argument) {
    std::unique_ptr<CommitTask> commit(static_cast<CommitTask*>(argument));
    commit->manager->CommitDelivered();
    return 0;
}

void DeliveryManager::CommitDelivered() {
    std::vector<Delivered> batch;
    TakeDelivered(batch);
    while (!batch.empty()) {
        const size_t deleted = DeleteBatch(batch);
        for (size_t i = 0; i < batch.size(); ++i) PostDeleted(batch[i], i < deleted);
        batch.clear();
        TakeDelivered(batch);  // gathered while this batch committed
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
            for (size_t i = deleted; i < deleted + count; ++i) ids.push_back(batch[i].request->id);
            storage.DeleteRequests(ids);
            deleted += count;
        }
    } catch (...) {
        // The rest are deleted again one by one, each on its own queue's
        // work queue, with its own outcome.
    }
    return deleted;
}

void DeliveryManager::PostDeleted(const Delivered& done, bool committed) noexcept {
    try {
        Queue* target = done.queue.get();  // the posted task holds a share
        RequestPtr request = done.request;
        done.queue->Post([this, target, request, committed] {
            const std::shared_ptr<Queue> self = target->shared_from_this();
            Run(self, RecordDeleted(self, request, committed));
        });
    } catch (...) {
        // No memory to post it: the result is recorded here, and the next
        // send is posted rather than made on this thread.
        try {
            if (RequestPtr next = RecordDeleted(done.queue, done.request, committed)) done.queue->PostSend(next);
        } catch (...) {
            // Not even that: the queue stays Ready with nothing posted, and
            // only the next manager on the file sends its front.
        }
    }
}

bool DeliveryManager::DeleteDelivered(const Common::Guid& id) {
    auto pause = kFirstClosingPause;
    for (;;) {
        try {
            storage.DeleteRequest(id);
            return true;
        } catch (...) {
        }
        if (!IsClosing() || std::chrono::steady_clock::now() + pause > closingDeletesEnd) return false;
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

std::chrono::milliseconds DeliveryManager::Pause(uint32_t setbacks) const {
    const std::chrono::milliseconds most = std::max(kLeastPause, policy.FirstDelay());
    std::chrono::milliseconds pause = kLeastPause;
    for (uint32_t i = 1; i < setbacks && pause < most; ++i) pause *= 2;
    return std::min(pause, most);
}

void DeliveryManager::Schedule(const std::shared_ptr<Queue>& queue, const Queue::Wait& wait) noexcept {
    try {
        timeoutControl.Add(RetryKey{queue, wait.number}, wait.delay);
    } catch (...) {
        // No memory for the entry: the queue waits until PNRetryQueue or the
        // next start of a manager on the file.
    }
}

void DeliveryManager::ResumeQueue(const RetryKey& key) {
    std::shared_ptr<Queue> queue = key.queue.lock();
    if (!queue || IsClosing()) return;
    const std::optional<Queue::State> state = queue->Wake(key.wait);
    if (state) Resumed(queue, *state);  // posts what follows: the scheduler's thread sends nothing
}

void DeliveryManager::NotifyIfDrained(const std::shared_ptr<Queue>& queue) {
    if (queue->IsDrained() || HeldWithNothingBehind(queue)) waiters.NotifyWaiters(queue->name);
}

// A parked head that holds its queue is not awaited: the queue has drained
// when nothing pending is stored behind it.
bool DeliveryManager::HeldWithNothingBehind(const std::shared_ptr<Queue>& queue) {
    if (queue->GetState() != Queue::State::kHeld || queue->Size() != 0) return false;
    try {
        return storage.CountRequests(queue->name) == 0;
    } catch (...) {
        return false;  // the file cannot tell now; a later change of the queue tells again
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
    if (memory.due) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*memory.due - std::chrono::steady_clock::now());
        state.nextAttemptMs = std::max<int64_t>(0, left.count());
    } else if (memory.state == Queue::State::kHeld) {
        state.nextAttemptMs = -1;  // nothing is tried until the head is requeued or removed
    } else if (memory.front || memory.state != Queue::State::kIdle) {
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
            // A front being sent or deleted leaves when that ends.
            if (queue->Forget(id) == Queue::Forgotten::kFront) Restart(queue);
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
        // Under `order` the front stays where it is; the rows memory drops
        // behind it are pending in the file, and come back in order with
        // the requeued ones.
        const std::optional<Common::Guid> kept = queue->KeptFront();
        SqliteStorage::Requeued requeued;
        try {
            requeued = storage.RequeueParked(name, id, kept);
        } catch (...) {
            DropIfUnused(queue, created);
            throw;
        }
        if (requeued.count == 0) {
            DropIfUnused(queue, created);  // nothing changed: the queue goes on as it was
            return !id;
        }
        queue->submitted = true;
        queue->Rebuild(kept, std::move(requeued.before));
        Restart(queue);
        return true;
    }
}

void DeliveryManager::RetryQueue(const std::string& utf8Name) {
    std::shared_ptr<Queue> queue = FindQueue(Strings::ToUtf16(utf8Name));
    if (!queue || IsClosing()) return;
    if (const std::optional<Queue::State> state = queue->WakeNow()) Resumed(queue, *state);
}

void DeliveryManager::SetQueueMode(const std::string& utf8Name, int32_t mode) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    const QueueMode stored = mode == PN_QUEUE_SKIP ? QueueMode::Skip : QueueMode::Hold;
    for (;;) {
        std::shared_ptr<Queue> queue = FindQueue(name);
        if (!queue) {
            // No queue to order with: keep one from being created meanwhile.
            Common::MutexLock guard(&queuesMutex);
            if (queues.find(name) != queues.end()) continue;
            storage.SetQueueMode(name, stored);
            return;
        }
        Common::MutexLock order(&queue->order);
        if (queue->IsRetired()) continue;
        storage.SetQueueMode(name, stored);
        if (stored == QueueMode::Skip) {
            if (queue->Unhold()) Restart(queue);  // what its parked head held goes now
            return;
        }
        // Memory may hold requests behind a parked one that a skipping fetch
        // passed over: it keeps only a front under way, and reads the rest
        // again, so that the fetch stops at the first parked request.
        const std::optional<Common::Guid> kept = queue->KeptFront();
        storage.Rewind(name, kept);
        queue->Rebuild(kept, {});
        Restart(queue);
        return;
    }
}

void DeliveryManager::SetCreationMode(QueueMode mode) { storage.SetCreationMode(mode); }

}  // namespace Pendra
