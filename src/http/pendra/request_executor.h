// RequestExecutor: one delivery attempt through the host's send callback.
//
// Holds only the callback and its context, both fixed at creation, so one
// instance serves any number of worker threads at once. Shared by the
// manager, every queue and every running delivery task.
#pragma once

#include "http/pendra/delivery_manager.h"

namespace Pendra {

class DeliveryManager::RequestExecutor : Common::NonCopyable {
public:
    RequestExecutor(PNSendCallback send, void* context) noexcept : send(send), context(context) {}

    // Returns when the host's status is one of the request's allowed
    // statuses; throws 0x2B90000 | status otherwise. Takes no lock.
    void Execute(const Request& request) const;

private:
    const PNSendCallback send;
    void* const context;
};

// The method code the send callback receives for a request type.
int32_t MethodFromType(int32_t type) noexcept;

}  // namespace Pendra
