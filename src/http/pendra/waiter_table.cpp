/*
 * Each registration is a shared object, held by the per-name vector and by the snapshot of any
 * notification in progress. Its `removed` flag and call count are read and written under the
 * table's lock, which is let go around each host callback. A removal therefore takes effect even
 * on a notification that already holds the waiter.
 */
#include "http/pendra/waiter_table.h"

#include <algorithm>

namespace Pendra {
namespace {

// Drain callbacks the current thread is inside, of every table.
thread_local int callbackDepth = 0;

}  // namespace

void WaiterTable::Call(PNWaitCallback callback, void* context) {
    // A count rather than a flag: when a callback sets off another drain, the inner return leaves
    // 1, so the outer callback still counts.
    ++callbackDepth;
    callback(context);  // a host callback cannot throw
    --callbackDepth;
}

void WaiterTable::AddWaiter(const std::u16string& name, PNWaitCallback callback, void* context) {
    auto waiter = std::make_shared<Waiter>();
    waiter->callback = callback;
    waiter->context = context;
    Common::MutexLock guard(&lock);
    entries[name].push_back(std::move(waiter));
}

void WaiterTable::RemoveWaiter(const std::u16string& name, void* context) {
    Common::MutexLock guard(&lock);
    auto entry = entries.find(name);
    if (entry == entries.end()) return;
    std::vector<std::shared_ptr<Waiter>>& waiters = entry->second;
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [context](const std::shared_ptr<Waiter>& w) { return w->context == context; });
    if (it == waiters.end()) return;
    // Keeps the waiter alive past the erase, which destroys the element `it` points to.
    const std::shared_ptr<Waiter> waiter = *it;
    waiters.erase(it);
    if (waiters.empty()) entries.erase(entry);
    waiter->removed = true;
    // Outside every callback, each call in progress is on another thread.
    if (callbackDepth > 0) return;
    while (waiter->callsInProgress > 0) callReturned.Wait(&lock);
}

void WaiterTable::NotifyWaiters(const std::u16string& name) {
    std::vector<std::shared_ptr<Waiter>> snapshot;
    Common::MutexLock guard(&lock);
    auto entry = entries.find(name);
    if (entry == entries.end()) return;
    // While a callback runs unlocked, the vector may change or vanish, so `entry` is not used
    // after this copy.
    snapshot = entry->second;
    for (const std::shared_ptr<Waiter>& waiter : snapshot) {
        if (closed) return;
        if (waiter->removed) continue;
        ++waiter->callsInProgress;
        lock.Unlock();
        Call(waiter->callback, waiter->context);
        lock.Lock();
        --waiter->callsInProgress;
        // Removers of different waiters share this condition, so all of them wake and check their
        // own count.
        callReturned.SignalAll();
    }
}

void WaiterTable::CallUnregistered(PNWaitCallback callback, void* context) {
    {
        Common::MutexLock guard(&lock);
        if (closed) return;
    }
    Call(callback, context);
}

void WaiterTable::Close() {
    Common::MutexLock guard(&lock);
    closed = true;
}

}  // namespace Pendra
