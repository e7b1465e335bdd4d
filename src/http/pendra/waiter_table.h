// WaiterTable: standing drain callbacks per queue name.
//
// A registration is called at every drain notification of its queue until
// it is removed. Callbacks always run with the table's lock released.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "pendra/pendra.h"

namespace Pendra {

struct Waiter {
    PNWaitCallback callback;
    void* context;  // passed back unchanged, never dereferenced
};

class WaiterTable : Common::NonCopyable {
public:
    void AddWaiter(const std::u16string& name, PNWaitCallback callback, void* context);
    // Removes the earliest registration under `name` with this context.
    void RemoveWaiter(const std::u16string& name, void* context);
    // Calls every waiter of `name`, in registration order, from a copy taken
    // under the lock; the registrations stay in place.
    void NotifyWaiters(const std::u16string& name);

private:
    std::mutex lock;  // guards entries; never held while another lock is taken
    std::map<std::u16string, std::vector<Waiter>> entries;
};

}  // namespace Pendra
