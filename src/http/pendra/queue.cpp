#include "http/pendra/queue.h"

#include <algorithm>

#include "common/error.h"
#include "strings/utf8.h"

namespace Pendra {
namespace {

// Made before the queue's lock is taken: a failure leaves memory as it was.
std::deque<std::shared_ptr<const Request>> Shared(RequestBatch batch) {
    std::deque<std::shared_ptr<const Request>> shared;
    for (Request& request : batch) shared.push_back(std::make_shared<const Request>(std::move(request)));
    return shared;
}

}  // namespace

struct DeliveryManager::Queue::DeliveryTask {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<const Request> request;  // the queue's front
    bool delivered;                          // only its row is left to delete
};

struct DeliveryManager::Queue::PostedTask {
    std::shared_ptr<Queue> queue;
    std::function<void()> work;
};

DeliveryManager::Queue::Queue(DeliveryManager* manager, std::u16string name,
                              std::shared_ptr<WorkQueueHandle> workQueue, uint32_t batchSize, RequestBatch&& batch,
                              bool cut)
    : name(std::move(name)),
      workQueue(std::move(workQueue)),
      manager(manager),
      batchSize(batchSize),
      loadedRequests(Shared(std::move(batch))) {
    for (const auto& request : loadedRequests) heldBytes += HeldBytes(*request);
    overflow = cut || loadedRequests.size() >= batchSize;
}

DeliveryManager::Queue::~Queue() = default;

bool DeliveryManager::Queue::Takes(size_t bytes) {
    Common::MutexLock guard(&lock);
    if (overflow) return false;
    if (loadedRequests.size() >= batchSize ||
        (!loadedRequests.empty() && bytes > kByteBudget - std::min(heldBytes, kByteBudget))) {
        overflow = true;
        return false;
    }
    return true;
}

void DeliveryManager::Queue::Push(const Request& request) {
    auto held = std::make_shared<const Request>(request);
    {
        Common::MutexLock guard(&lock);
        loadedRequests.push_back(std::move(held));
        heldBytes += HeldBytes(request);
    }
    try {
        StartNext();
    } catch (...) {
        // No memory to schedule it: the request is stored and held, and the
        // next submission, resumption or start of the manager starts it.
    }
}

// All or nothing: the store counts the batch as read only once this returns.
void DeliveryManager::Queue::Refill(RequestBatch batch, bool cut) {
    std::deque<std::shared_ptr<const Request>> shared = Shared(std::move(batch));
    uint64_t bytes = 0;
    for (const auto& request : shared) bytes += HeldBytes(*request);
    Common::MutexLock guard(&lock);
    if (loadedRequests.empty()) {
        loadedRequests.swap(shared);
    } else {
        const size_t before = loadedRequests.size();
        try {
            for (const auto& request : shared) loadedRequests.push_back(request);
        } catch (...) {
            loadedRequests.erase(loadedRequests.begin() + static_cast<std::ptrdiff_t>(before), loadedRequests.end());
            throw;
        }
    }
    heldBytes += bytes;
    overflow = cut || loadedRequests.size() >= batchSize;
}

void DeliveryManager::Queue::Retire() {
    Common::MutexLock guard(&lock);
    retired = true;
}

bool DeliveryManager::Queue::IsRetired() {
    Common::MutexLock guard(&lock);
    return retired;
}

void DeliveryManager::Queue::SetOverflow() {
    Common::MutexLock guard(&lock);
    overflow = true;
}

void DeliveryManager::Queue::StartNext() {
    Common::MutexLock guard(&lock);
    if (task || suspended || retired || rebuilding || loadedRequests.empty() || manager->IsClosing()) return;
    auto delivery = std::make_unique<DeliveryTask>(DeliveryTask{shared_from_this(), loadedRequests.front(), frontDelivered});
    task.Reset(wrk_concurrent_queue_task_alloc(workQueue->Get(), RunDeliveryTask, delivery.get()));
    delivery.release();  // the task frees it
    // Only schedules: the task never runs on this thread, so holding the lock is safe.
    wrk_task_exec(task.Get());
}

int DeliveryManager::Queue::RunDeliveryTask(void* argument) {
    std::unique_ptr<DeliveryTask> d(static_cast<DeliveryTask*>(argument));
    try {
        d->queue->manager->Deliver(d->queue, *d->request, d->delivered);
    } catch (...) {
        // Deliver records every outcome itself; nothing may escape into the
        // task-queue layer.
    }
    return 0;  // `d` goes here; with it, possibly the last share of the queue
}

void DeliveryManager::Queue::EndRefused() {
    TaskHandle finished;
    Common::MutexLock guard(&lock);
    finished = std::move(task);
    suspended = true;
}

void DeliveryManager::Queue::EndDelivered(const Common::Guid& id) {
    TaskHandle finished;
    Common::MutexLock guard(&lock);
    finished = std::move(task);
    ResetFront();
    // Only this queue's task pops, so the front is the request delivered;
    // the test guards against a broken invariant rather than a race.
    if (!loadedRequests.empty() && loadedRequests.front()->id == id) {
        heldBytes -= HeldBytes(*loadedRequests.front());
        loadedRequests.pop_front();
    }
}

int DeliveryManager::Queue::HoldDelivered() {
    TaskHandle finished;
    Common::MutexLock guard(&lock);
    finished = std::move(task);
    frontDelivered = true;
    suspended = true;
    return ++deleteFailures;
}

void DeliveryManager::Queue::Suspend() {
    Common::MutexLock guard(&lock);
    suspended = true;
}

uint64_t DeliveryManager::Queue::ArmRetry(std::chrono::milliseconds delay) {
    Common::MutexLock guard(&lock);
    retryDue = std::chrono::steady_clock::now() + delay;
    return ++suspension;
}

bool DeliveryManager::Queue::Resume(uint64_t number) {
    Common::MutexLock guard(&lock);
    if (number != suspension) return false;
    suspended = false;
    retryDue.reset();
    return true;
}

bool DeliveryManager::Queue::ResumeNow() {
    Common::MutexLock guard(&lock);
    if (!suspended) return false;
    ++suspension;  // the armed retry finds the queue going already
    suspended = false;
    retryDue.reset();
    return true;
}

void DeliveryManager::Queue::ResetFront() {
    frontDelivered = false;
    deleteFailures = 0;
    frontAttempts.reset();
    frontRemoved = false;
}

std::optional<AttemptRecord> DeliveryManager::Queue::FrontAttempts(const Common::Guid& id) {
    Common::MutexLock guard(&lock);
    if (!frontAttempts || !(frontAttemptsId == id)) return std::nullopt;
    return frontAttempts;
}

void DeliveryManager::Queue::SetFrontAttempts(const Common::Guid& id, const AttemptRecord& record) {
    Common::MutexLock guard(&lock);
    frontAttemptsId = id;
    frontAttempts = record;
}

DeliveryManager::Queue::Forgotten DeliveryManager::Queue::Forget(const Common::Guid& id) {
    Common::MutexLock guard(&lock);
    auto held = std::find_if(loadedRequests.begin(), loadedRequests.end(),
                             [&](const auto& request) { return request->id == id; });
    if (held == loadedRequests.end()) return Forgotten::NotHeld;
    if (held != loadedRequests.begin()) {
        heldBytes -= HeldBytes(**held);
        loadedRequests.erase(held);
        return Forgotten::Behind;
    }
    if (task) {
        frontRemoved = true;
        return Forgotten::Sending;
    }
    ResetFront();
    heldBytes -= HeldBytes(*loadedRequests.front());
    loadedRequests.pop_front();
    return Forgotten::Front;
}

bool DeliveryManager::Queue::TakeRemoved(const Common::Guid& id) {
    Common::MutexLock guard(&lock);
    if (!frontRemoved || loadedRequests.empty() || !(loadedRequests.front()->id == id)) return false;
    frontRemoved = false;
    return true;
}

std::optional<Common::Guid> DeliveryManager::Queue::BeginRebuild() {
    Common::MutexLock guard(&lock);
    rebuilding = true;
    rebuildKept.reset();
    if (!loadedRequests.empty() && (task || frontDelivered || suspended || frontAttempts)) {
        rebuildKept = loadedRequests.front()->id;
    }
    return rebuildKept;
}

void DeliveryManager::Queue::EndRebuild(bool dropped, RequestBatch behind) {
    Common::MutexLock guard(&lock);
    rebuilding = false;
    if (!dropped) return;
    const bool keepFront = rebuildKept && !loadedRequests.empty() && loadedRequests.front()->id == *rebuildKept;
    loadedRequests.erase(loadedRequests.begin() + (keepFront ? 1 : 0), loadedRequests.end());
    if (!keepFront) ResetFront();
    heldBytes = loadedRequests.empty() ? 0 : HeldBytes(*loadedRequests.front());
    for (Request& request : behind) {
        heldBytes += HeldBytes(request);
        loadedRequests.push_back(std::make_shared<const Request>(std::move(request)));
    }
    overflow = true;
}

DeliveryManager::Queue::Snapshot DeliveryManager::Queue::TakeSnapshot() {
    Common::MutexLock guard(&lock);
    Snapshot snapshot;
    if (!loadedRequests.empty()) {
        snapshot.front = loadedRequests.front()->id;
        if (frontAttempts && frontAttemptsId == loadedRequests.front()->id) snapshot.frontAttempts = frontAttempts;
    }
    snapshot.sending = static_cast<bool>(task);
    snapshot.suspended = suspended;
    snapshot.retryDue = retryDue;
    return snapshot;
}

void DeliveryManager::Queue::Post(std::function<void()> work) {
    auto posted = std::make_unique<PostedTask>(PostedTask{shared_from_this(), std::move(work)});
    // The handle may go at once: an executed task runs all the same.
    TaskHandle handle(wrk_concurrent_queue_task_alloc(workQueue->Get(), RunPostedTask, posted.get()));
    posted.release();  // the task frees it
    wrk_task_exec(handle.Get());
}

int DeliveryManager::Queue::RunPostedTask(void* argument) {
    std::unique_ptr<PostedTask> posted(static_cast<PostedTask*>(argument));
    try {
        posted->work();
    } catch (...) {
        // The work reports its own failures; nothing may reach the task-queue layer.
    }
    return 0;
}

bool DeliveryManager::Queue::NeedsRefill() {
    Common::MutexLock guard(&lock);
    return overflow && loadedRequests.empty();
}

bool DeliveryManager::Queue::IsDrained() {
    Common::MutexLock guard(&lock);
    return !overflow && loadedRequests.empty();
}

bool DeliveryManager::Queue::IsOverflow() {
    Common::MutexLock guard(&lock);
    return overflow;
}

size_t DeliveryManager::Queue::Size() {
    Common::MutexLock guard(&lock);
    return loadedRequests.size();
}

}  // namespace Pendra
