// WaiterTable: standing drain callbacks per queue name.
//
// A registration is called at every drain notification of its queue until
// it is removed or the table is closed. Callbacks always run with the
// table's lock released.
//
// Once RemoveWaiter has returned, the registration it removed is never
// called again: a notification that already holds it skips it, and
// RemoveWaiter waits for a call of it in progress on another thread to
// return. Except on a thread that is inside a drain callback (of any table
// of the process): there RemoveWaiter never waits, so that callbacks that
// cancel each other's registrations, or a cancellation from a callback that
// another callback waits for, cannot deadlock; a call of the removed waiter
// already running elsewhere may then still be in progress, and none starts
// after the removal. A thread that waits is thus never inside a callback,
// so no cycle of waits can form through the table.
#pragma once

#include <map>
#include <memory>
#include <string>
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
    // Calls `callback` once, now, on this thread, as a drain callback that
    // is not registered; nothing once the table is closed.
    void CallUnregistered(PNWaitCallback callback, void* context) EXCLUDES(lock);
    // No callback starts from now on (calls in progress go on); later
    // notifications call nothing.
    void Close() EXCLUDES(lock);

private:
    struct Waiter;
    // Calls one callback, counted as a drain callback of this thread.
    static void Call(PNWaitCallback callback, void* context);

    // Never held while another lock is taken.
    Common::Mutex lock;
    Common::CondVar callReturned;
    std::map<std::u16string, std::vector<std::shared_ptr<Waiter>>> entries GUARDED_BY(lock);  // no empty array is kept
    bool closed GUARDED_BY(lock) = false;
};

struct WaiterTable::Waiter {
    // Constant after construction.
    PNWaitCallback callback = nullptr;
    void* context = nullptr;  // passed back unchanged, never dereferenced

    // Guarded by the table's lock.
    bool removed = false;
    int callsInProgress = 0;
};

}  // namespace Pendra
