// WaiterTable: standing drain callbacks per queue name.
//
// A registration is called at every drain notification of its queue until
// it is removed. Callbacks always run with the table's lock released. Once
// RemoveWaiter has returned, the registration it removed is never called
// again: a notification that already holds it skips it, and RemoveWaiter
// waits for a call of it in progress on another thread to return (a call on
// the calling thread, that is RemoveWaiter from inside the waiter's own
// callback, is not waited for).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/non_copyable.h"
#include "pendra/pendra.h"

namespace Pendra {

class WaiterTable : Common::NonCopyable {
public:
    void AddWaiter(const std::u16string& name, PNWaitCallback callback, void* context) EXCLUDES(lock);
    // Removes the earliest registration under `name` with this context. A
    // name without registrations leaves the table as it is.
    void RemoveWaiter(const std::u16string& name, void* context) EXCLUDES(lock);
    // Calls every waiter of `name`, in registration order, as registered
    // when the notification starts; the registrations stay in place.
    void NotifyWaiters(const std::u16string& name) EXCLUDES(lock);

private:
    struct Waiter;

    // Never held while another lock is taken.
    Common::Mutex lock;
    Common::CondVar callReturned;
    std::map<std::u16string, std::vector<std::shared_ptr<Waiter>>> entries GUARDED_BY(lock);  // no empty array is kept
};

struct WaiterTable::Waiter {
    // Constant after construction.
    PNWaitCallback callback = nullptr;
    void* context = nullptr;  // passed back unchanged, never dereferenced

    // Guarded by the table's lock.
    bool removed = false;
    std::vector<std::thread::id> callers;  // threads inside its callback now
};

}  // namespace Pendra
