// DeliveryManager: the engine behind a PNManager handle.
//
// Owns, in declaration order: the registry lock, a copy of the
// configuration, the task dispatcher and the queue registry. Members are
// destroyed in reverse order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/pendra/pn_manager.h"
#include "http/pendra/report_interface.h"
#include "http/pendra/wrk_handle.h"

namespace Pendra {

class DeliveryManager final : public PNManager, public ReportInterface {
public:
    class Queue;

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

private:
    std::mutex queuesMutex;  // guards queues
    PNManagerConfig config;
    DispatcherHandle dispatcher;
    std::map<std::u16string, std::shared_ptr<Queue>> queues;
};

}  // namespace Pendra
