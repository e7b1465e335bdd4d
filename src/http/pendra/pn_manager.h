// PNManager: the abstract class behind the handle of the exported interface.
// Every operation reports failure by throwing Common::Error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "http/pendra/request_info.h"
#include "pendra/pendra.h"

namespace Pendra {
struct Request;
}

struct PNManager {
    virtual ~PNManager() = default;
    virtual void QueueRequest(const Pendra::Request& request) = 0;
    virtual void CleanupQueue(const std::string& name) = 0;
    virtual int GetQueueSize(const std::string& name) = 0;
    virtual std::vector<std::u16string> ListQueues() = 0;
    virtual void WaitQueue(const std::string& name, PNWaitCallback callback, void* context, bool checkNow) = 0;
    virtual void CancelWait(const std::string& name, void* context) = 0;
    // Fills `state`, a zeroed record of this library's size.
    virtual void GetQueueState(const std::string& name, PNQueueState& state) = 0;
    virtual std::vector<Pendra::StoredRequestInfo> ListRequests(const std::string& name, uint32_t offset,
                                                                uint32_t limit) = 0;
    // False when the queue has no such request.
    virtual bool RemoveRequest(const std::string& name, const Common::Guid& id) = 0;
    // Every parked request of the queue without an id; false when an id
    // names no parked request of the queue.
    virtual bool RequeueRequest(const std::string& name, const std::optional<Common::Guid>& id) = 0;
    virtual void RetryQueue(const std::string& name) = 0;
    // Called once the host holds the handle: a manager that sends starts
    // its sends only then.
    virtual void Start() noexcept {}
    // Stores the queue's mode, a PNQueueMode (checked by the caller).
    virtual void SetQueueMode(const std::string& name, int32_t mode) = 0;
};
