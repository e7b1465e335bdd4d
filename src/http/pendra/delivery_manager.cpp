#include "http/pendra/delivery_manager.h"

#include "common/error.h"

namespace Pendra {
namespace {

[[noreturn]] void NotBuiltYet(const Common::ErrorSite& site) { Common::ThrowError(0x2B90006, "Not implemented", site); }

}  // namespace

DeliveryManager::DeliveryManager(const PNManagerConfig& configuration, const std::string&, PNSendCallback,
                                 void*)
    : config(configuration), dispatcher(wrk_dispatcher_alloc(config.threadCount)) {}

DeliveryManager::~DeliveryManager() = default;

void DeliveryManager::QueueRequest(const Request&) { NotBuiltYet(PN_SITE); }
void DeliveryManager::CleanupQueue(const std::string&) { NotBuiltYet(PN_SITE); }
int DeliveryManager::GetQueueSize(const std::string&) { NotBuiltYet(PN_SITE); }

std::vector<std::u16string> DeliveryManager::ListQueues() {
    std::lock_guard<std::mutex> lock(queuesMutex);
    std::vector<std::u16string> names;
    names.reserve(queues.size());
    for (const auto& entry : queues) names.push_back(entry.first);
    return names;
}

void DeliveryManager::WaitQueue(const std::string&, PNWaitCallback, void*, bool) { NotBuiltYet(PN_SITE); }
void DeliveryManager::CancelWait(const std::string&, void*) { NotBuiltYet(PN_SITE); }
void DeliveryManager::ReportSuccess(const Request&) { NotBuiltYet(PN_SITE); }
void DeliveryManager::ReportFailure(const Request&) { NotBuiltYet(PN_SITE); }

std::shared_ptr<DeliveryManager::Queue> DeliveryManager::FindQueue(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(queuesMutex);
    auto it = queues.find(name);
    return it == queues.end() ? nullptr : it->second;
}

}  // namespace Pendra
