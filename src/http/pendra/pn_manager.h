// PNManager: the abstract class behind the handle of the exported interface.
// Every operation reports failure by throwing Common::Error.
#pragma once

#include <string>
#include <vector>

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
};
