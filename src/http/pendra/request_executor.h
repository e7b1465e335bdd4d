// RequestExecutor: one delivery attempt through the host's send callback.
//
// Holds only the callback (PNSendCallback, or PNSendCallbackEx with its
// outcome record) and its context, all fixed at creation, so one instance
// serves any number of worker threads at once. Shared by the manager, every
// queue and every running delivery task.
#pragma once

#include <string>

#include "http/pendra/delivery_manager.h"

namespace Pendra {

class DeliveryManager::RequestExecutor : Common::NonCopyable {
public:
    RequestExecutor(PNSendCallback send, void* context) noexcept : send(send), context(context) {}
    // sendEx, when not null, is called in place of send.
    RequestExecutor(PNSendCallback send, PNSendCallbackEx sendEx, void* context) noexcept
        : send(send), sendEx(sendEx), context(context) {}

    // What one attempt came to.
    struct Outcome {
        bool accepted = false;  // delivered: an allowed status, and no other action asked
        int32_t status = 0;     // the callback's return value
        int32_t action = PN_OUTCOME_STATUS;
        uint32_t retryAfterMs = 0;
        std::string detail;
    };

    // One call of the callback. Takes no lock.
    Outcome Attempt(const Request& request) const;
    // Returns when the host's status is one of the request's allowed
    // statuses; throws 0x2B90000 | status otherwise. Takes no lock.
    void Execute(const Request& request) const;

private:
    const PNSendCallback send;
    const PNSendCallbackEx sendEx = nullptr;
    void* const context;
};

// The method code the send callback receives for a request type.
int32_t MethodFromType(int32_t type) noexcept;

}  // namespace Pendra
