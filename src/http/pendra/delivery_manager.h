// DeliveryManager: the engine behind a PNManager handle.
//
// Owns, in declaration order: the lock that orders submissions with refills,
// the registry lock, a copy of the configuration, the request store, the
// report gate, the task dispatcher, the queue registry, the retry scheduler,
// the drain waiters and a share of the request executor. Members go in
// reverse order; the destructor first closes the report gate, so deliveries
// that finish during the teardown touch nothing that is being destroyed.
//
// Threads: host threads call the PNManager operations; worker threads run
// deliveries and their reports; the retry scheduler's thread calls
// ResumeQueue. Lock order where two are held: submissionMutex, then the
// scheduler's lock, then queuesMutex, then a queue's lock; queuesMutex
// before the waiter table's lock. No lock is held while a host callback runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/pendra/pn_manager.h"
#include "http/pendra/report_gate.h"
#include "http/pendra/report_interface.h"
#include "http/pendra/request.h"
#include "http/pendra/sqlite_storage.h"
#include "http/pendra/timeout_control.h"
#include "http/pendra/waiter_table.h"
#include "http/pendra/wrk_handle.h"

namespace Pendra {

class DeliveryManager final : public PNManager, public ReportInterface {
public:
    class Queue;
    class RequestExecutor;

    // Opens the store, starts the threads and resumes every stored queue.
    DeliveryManager(const PNManagerConfig& config, const std::string& databasePath, PNSendCallback send,
                    void* context);
    ~DeliveryManager() override;

    void QueueRequest(const Request& request) override;
    void CleanupQueue(const std::string& name) override;
    int GetQueueSize(const std::string& name) override;
    std::vector<std::u16string> ListQueues() override;
    void WaitQueue(const std::string& name, PNWaitCallback callback, void* context, bool checkNow) override;
    void CancelWait(const std::string& name, void* context) override;

    void ReportSuccess(const Request& request) override;
    void ReportFailure(const Request& request) override;

    // Shared ownership of the queue registered under `name`, or empty. The
    // caller uses it without holding queuesMutex.
    std::shared_ptr<Queue> FindQueue(const std::u16string& name);
    // Ends a queue's suspension and submits its front request again.
    void ResumeQueue(const std::u16string& name);

    // Seams for tests that force the interleavings of submissions and
    // refills: called after a submission was stored and after a refill was
    // fetched, each before the request or batch reaches the queue; and when
    // a queue's fetch on resumption failed.
    struct TestHooks {
        std::function<void()> afterStore;
        std::function<void()> afterRefillFetch;
        std::function<void()> afterRetriedRefillFailed;
    };
    void SetTestHooks(TestHooks hooks) { testHooks = std::move(hooks); }

private:
    void InitQueues();
    bool Dispatch(const Request& request);
    void RefillOrNotify(const std::u16string& name);
    void RetryRefill(const std::u16string& name);
    void NotifyIfDrained(const std::u16string& name);
    std::shared_ptr<Queue> CreateQueue(RequestBatch* batch);

    // Held from storing a submission to handing it to its queue, and from a
    // refill's fetch to its append, so the two never interleave: a request
    // is neither stranded in the store nor loaded twice.
    std::mutex submissionMutex;
    std::mutex queuesMutex;  // guards queues
    const PNManagerConfig config;
    SqliteStorage storage;
    ReportGate reportGate;
    DispatcherHandle dispatcher;
    std::map<std::u16string, std::shared_ptr<Queue>> queues;
    TimeoutControl<std::u16string> timeoutControl;
    WaiterTable waiters;
    std::shared_ptr<RequestExecutor> executor;
    TestHooks testHooks;
};

}  // namespace Pendra
