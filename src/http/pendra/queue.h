// DeliveryManager::Queue: delivers the requests of one queue name strictly
// one at a time, oldest first.
//
// Holds the head of the queue in memory (at most batchSize requests) while
// the rest waits in the store, and hands its front request to a delivery
// task on its own serial work queue. Owned jointly by the manager's registry
// and by the delivery task running for it.
//
// Threads: Push runs on host threads under the manager's queuesMutex;
// StartNext from Push, from start-up, from worker threads after a success
// and from the retry scheduler's thread; the reports on worker threads.
// `lock` is never held while the send callback, the store or a report runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "http/pendra/delivery_manager.h"
#include "http/pendra/request.h"

namespace Pendra {

class DeliveryManager::Queue final : public ReportInterface, public std::enable_shared_from_this<Queue> {
public:
    Queue(ReportInterface* report, std::shared_ptr<RequestExecutor> executor, uint32_t batchSize,
          WorkQueueHandle workQueue);
    Queue(ReportInterface* report, std::shared_ptr<RequestExecutor> executor, uint32_t batchSize,
          WorkQueueHandle workQueue, RequestBatch batch);
    ~Queue() override;

    // Offers a newly submitted request; true when it was taken into memory
    // (and its delivery started if none runs). A request whose id is already
    // in memory is refused.
    bool Push(const Request& request);
    // Submits the delivery task for the front request, unless a task exists,
    // the queue is suspended or memory is empty.
    void StartNext();
    void ReportSuccess(const Request& request) override;
    void ReportFailure(const Request& request) override;
    // Appends a batch fetched from the store; skips ids already in memory.
    void Refill(RequestBatch batch);
    // Ends the suspension after the retry delay.
    void Resume();
    // Runs `work` on this queue's work queue, after the task in progress and
    // never beside a delivery of this queue.
    void Post(std::function<void()> work);

    bool NeedsRefill();  // overflow set and memory empty
    bool IsDrained();    // overflow clear and memory empty
    bool IsOverflow();
    size_t Size();

private:
    struct DeliveryTask;
    struct PostedTask;
    static int RunDeliveryTask(void* argument);
    static int RunPostedTask(void* argument);
    static void CheckReportInterface(const ReportInterface* report);
    bool HoldsLocked(const Common::Guid& id) const;

    std::mutex lock;  // guards loadedRequests, task, overflow, suspended
    ReportInterface* const report;  // the manager; not owned
    const std::shared_ptr<RequestExecutor> executor;
    const uint32_t batchSize;
    WorkQueueHandle workQueue;
    RequestBatch loadedRequests;  // front = next to deliver
    TaskHandle task;              // set while a delivery task exists
    bool overflow = false;        // the store may hold requests not in memory
    bool suspended = false;       // the last attempt failed; waiting for the retry delay
};

}  // namespace Pendra
