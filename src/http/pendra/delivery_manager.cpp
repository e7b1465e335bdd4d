#include "http/pendra/delivery_manager.h"

#include "common/error.h"
#include "http/pendra/queue.h"
#include "http/pendra/request_executor.h"
#include "strings/utf8.h"

namespace Pendra {

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string& databasePath,
                                 PNSendCallback send, void* context)
    : config(configuration),
      storage(Strings::ToUtf16(databasePath)),
      dispatcher(wrk_dispatcher_alloc(config.threadCount)),
      timeoutControl(config.retryDelay * 1000u, [this](const std::u16string& name) { ResumeQueue(name); }),
      executor(std::make_shared<RequestExecutor>(send, context)) {
    try {
        InitQueues();
    } catch (...) {
        // Deliveries may have started; keep their reports out of the
        // members that are about to go.
        reportGate.Close();
        throw;
    }
}

DeliveryManager::~DeliveryManager() { reportGate.Close(); }

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::CreateQueue(RequestBatch* batch) {
    WorkQueueHandle workQueue(wrk_concurrent_queue_alloc(dispatcher.Get(), 1));
    if (batch == nullptr) {
        return std::make_shared<Queue>(this, executor, config.batchSize, std::move(workQueue));
    }
    return std::make_shared<Queue>(this, executor, config.batchSize, std::move(workQueue), std::move(*batch));
}

void DeliveryManager::InitQueues() {
    for (const std::u16string& name : storage.ListQueueNames()) {
        RequestBatch batch = storage.FetchPending(name, config.batchSize);
        std::shared_ptr<Queue> queue = CreateQueue(&batch);
        std::lock_guard<std::mutex> guard(queuesMutex);
        if (!queues.emplace(name, std::move(queue)).second) {
            std::string message = "Failed to create " + Strings::ToUtf8(name) + " queue";
            Common::ThrowError(0x2B90003, message.c_str(), PN_SITE);
        }
    }
    for (auto& [name, queue] : queues) queue->StartNext();
}

void DeliveryManager::QueueRequest(const Request& request) {
    std::lock_guard<std::mutex> guard(submissionMutex);
    storage.StoreRequest(request);
    if (testHooks.afterStore) testHooks.afterStore();
    if (Dispatch(request)) storage.MarkLoaded(request.id);
}

bool DeliveryManager::Dispatch(const Request& request) {
    std::lock_guard<std::mutex> guard(queuesMutex);
    auto it = queues.find(request.queue);
    if (it == queues.end()) it = queues.emplace(request.queue, CreateQueue(nullptr)).first;
    return it->second->Push(request);
}

void DeliveryManager::ReportSuccess(const Request& request) {
    ReportPass pass(reportGate);
    if (!pass) return;  // going away: the row stays for the next start
    storage.DeleteRequest(request.id);
    RefillOrNotify(request.queue);
    ResumeQueue(request.queue);
}

void DeliveryManager::ReportFailure(const Request& request) {
    ReportPass pass(reportGate);
    if (!pass) return;
    timeoutControl.Add(request.queue);
}

void DeliveryManager::RefillOrNotify(const std::u16string& name) {
    std::shared_ptr<Queue> queue = FindQueue(name);
    if (!queue) return;
    {
        std::lock_guard<std::mutex> guard(submissionMutex);
        if (queue->NeedsRefill()) {
            RequestBatch batch = storage.FetchPending(name, config.batchSize);
            if (testHooks.afterRefillFetch) testHooks.afterRefillFetch();
            queue->Refill(std::move(batch));
        }
    }
    // Also after a refill: one that found nothing leaves the queue drained,
    // and no later delivery would tell the waiters.
    NotifyIfDrained(name);
}

void DeliveryManager::ResumeQueue(const std::u16string& name) {
    ReportPass pass(reportGate);
    if (!pass) return;
    std::shared_ptr<Queue> queue = FindQueue(name);
    if (!queue) return;
    queue->Resume();
    if (queue->NeedsRefill()) {
        // A refill failed after the last delivery emptied memory: nothing in
        // memory would ever start the queue again, so fetch on a worker.
        queue->Post([this, name] { RetryRefill(name); });
        return;
    }
    queue->StartNext();
}

void DeliveryManager::RetryRefill(const std::u16string& name) {
    ReportPass pass(reportGate);
    if (!pass) return;
    try {
        RefillOrNotify(name);
    } catch (...) {
        timeoutControl.Add(name);  // try again after the retry delay
        if (testHooks.afterRetriedRefillFailed) testHooks.afterRetriedRefillFailed();
        return;
    }
    if (std::shared_ptr<Queue> queue = FindQueue(name)) queue->StartNext();
}

void DeliveryManager::NotifyIfDrained(const std::u16string& name) {
    std::shared_ptr<Queue> queue = FindQueue(name);
    if (queue && queue->IsDrained()) waiters.NotifyWaiters(name);
}

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::FindQueue(const std::u16string& name) {
    std::lock_guard<std::mutex> guard(queuesMutex);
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
    std::lock_guard<std::mutex> guard(queuesMutex);
    std::vector<std::u16string> names;
    names.reserve(queues.size());
    for (const auto& entry : queues) names.push_back(entry.first);
    return names;
}

void DeliveryManager::CleanupQueue(const std::string& utf8Name) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    storage.DeleteQueue(name);
    waiters.NotifyWaiters(name);
    // An idle queue is destroyed here, still under the lock; one with a
    // delivery in flight lives until its task lets go.
    std::lock_guard<std::mutex> guard(queuesMutex);
    queues.erase(name);
}

void DeliveryManager::WaitQueue(const std::string& utf8Name, PNWaitCallback callback, void* context,
                                bool checkNow) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    {
        std::unique_lock<std::mutex> guard(queuesMutex);
        if (queues.find(name) == queues.end()) {
            guard.unlock();
            callback(context);
            return;
        }
        waiters.AddWaiter(name, callback, context);
    }
    if (checkNow) NotifyIfDrained(name);
}

void DeliveryManager::CancelWait(const std::string& name, void* context) {
    waiters.RemoveWaiter(Strings::ToUtf16(name), context);
}

}  // namespace Pendra
