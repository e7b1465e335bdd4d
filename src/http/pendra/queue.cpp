#include "http/pendra/queue.h"

#include <algorithm>

#include "common/error.h"
#include "http/pendra/request_executor.h"
#include "strings/utf8.h"

namespace Pendra {

struct DeliveryManager::Queue::DeliveryTask {
    std::shared_ptr<RequestExecutor> executor;
    std::shared_ptr<Queue> queue;
    Request request;
};

struct DeliveryManager::Queue::PostedTask {
    std::shared_ptr<Queue> queue;
    std::function<void()> work;
};

DeliveryManager::Queue::Queue(ReportInterface* report, std::shared_ptr<RequestExecutor> executor,
                              uint32_t batchSize, WorkQueueHandle workQueue)
    : Queue(report, std::move(executor), batchSize, std::move(workQueue), RequestBatch{}) {
    overflow = false;  // no batch was loaded, so none can have filled memory, even with a batch size of 0
}

DeliveryManager::Queue::Queue(ReportInterface* report, std::shared_ptr<RequestExecutor> executor,
                              uint32_t batchSize, WorkQueueHandle workQueue, RequestBatch batch)
    : report(report),
      executor(std::move(executor)),
      batchSize(batchSize),
      workQueue(std::move(workQueue)),
      loadedRequests(std::move(batch)) {
    overflow = loadedRequests.size() >= batchSize;
    CheckReportInterface(report);
}

DeliveryManager::Queue::~Queue() = default;

void DeliveryManager::Queue::CheckReportInterface(const ReportInterface* report) {
    if (report == nullptr) Common::ThrowError(0x2B90005, "Invalid report interface provided", PN_SITE);
}

bool DeliveryManager::Queue::HoldsLocked(const Common::Guid& id) const {
    return std::any_of(loadedRequests.begin(), loadedRequests.end(),
                       [&id](const Request& r) { return r.id == id; });
}

bool DeliveryManager::Queue::Push(const Request& request) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (overflow) return false;
        if (loadedRequests.size() >= batchSize) {
            overflow = true;
            return false;
        }
        if (HoldsLocked(request.id)) return false;
        loadedRequests.push_back(request);
    }
    StartNext();
    return true;
}

void DeliveryManager::Queue::StartNext() {
    std::lock_guard<std::mutex> guard(lock);
    if (task || suspended || loadedRequests.empty()) return;
    auto delivery = std::make_unique<DeliveryTask>(DeliveryTask{executor, shared_from_this(), loadedRequests.front()});
    task.Reset(wrk_concurrent_queue_task_alloc(workQueue.Get(), RunDeliveryTask, delivery.get()));
    delivery.release();  // the task frees it
    // Only schedules: the task never runs on this thread, so holding the lock is safe.
    wrk_task_exec(task.Get());
}

int DeliveryManager::Queue::RunDeliveryTask(void* argument) {
    std::unique_ptr<DeliveryTask> d(static_cast<DeliveryTask*>(argument));
    bool delivered = false;
    try {
        d->executor->Execute(d->request);
        d->queue->ReportSuccess(d->request);
        delivered = true;
    } catch (...) {
        // A refused status, a failed success report and any other failure
        // (memory, a system error) are all a failed attempt.
    }
    if (!delivered) {
        try {
            d->queue->ReportFailure(d->request);
        } catch (...) {
            // Nothing may escape into the task-queue layer.
        }
    }
    return 0;  // `d` goes here; with it, possibly the last share of the queue
}

void DeliveryManager::Queue::ReportSuccess(const Request& request) {
    TaskHandle finished;
    std::string mismatch;
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = std::move(task);
        if (!loadedRequests.empty()) {
            const Common::Guid& expected = loadedRequests.front().id;
            if (expected == request.id) {
                loadedRequests.pop_front();
            } else {
                mismatch = "Invalid request id received " + Common::GuidToString(request.id) + " in queue " +
                           Strings::ToUtf8(request.queue) + ", expected " + Common::GuidToString(expected);
            }
        }
    }
    finished.Reset();
    if (!mismatch.empty()) Common::ThrowError(0x2B90004, mismatch.c_str(), PN_SITE);
    report->ReportSuccess(request);
}

void DeliveryManager::Queue::ReportFailure(const Request& request) {
    TaskHandle finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = std::move(task);
        suspended = true;
    }
    finished.Reset();
    report->ReportFailure(request);
}

void DeliveryManager::Queue::Refill(RequestBatch batch) {
    std::lock_guard<std::mutex> guard(lock);
    for (Request& request : batch) {
        if (!HoldsLocked(request.id)) loadedRequests.push_back(std::move(request));
    }
    overflow = loadedRequests.size() >= batchSize;
}

void DeliveryManager::Queue::Post(std::function<void()> work) {
    auto posted = std::make_unique<PostedTask>(PostedTask{shared_from_this(), std::move(work)});
    // The handle may go at once: an executed task runs all the same.
    TaskHandle handle(wrk_concurrent_queue_task_alloc(workQueue.Get(), RunPostedTask, posted.get()));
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

void DeliveryManager::Queue::Resume() {
    std::lock_guard<std::mutex> guard(lock);
    suspended = false;
}

bool DeliveryManager::Queue::NeedsRefill() {
    std::lock_guard<std::mutex> guard(lock);
    return overflow && loadedRequests.empty();
}

bool DeliveryManager::Queue::IsDrained() {
    std::lock_guard<std::mutex> guard(lock);
    return !overflow && loadedRequests.empty();
}

bool DeliveryManager::Queue::IsOverflow() {
    std::lock_guard<std::mutex> guard(lock);
    return overflow;
}

size_t DeliveryManager::Queue::Size() {
    std::lock_guard<std::mutex> guard(lock);
    return loadedRequests.size();
}

}  // namespace Pendra
