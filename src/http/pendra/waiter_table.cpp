#include "http/pendra/waiter_table.h"

#include <algorithm>

namespace Pendra {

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
    const std::shared_ptr<Waiter> waiter = *it;
    waiters.erase(it);
    if (waiters.empty()) entries.erase(entry);
    waiter->removed = true;
    const std::thread::id self = std::this_thread::get_id();
    auto othersInside = [&] {
        return std::any_of(waiter->callers.begin(), waiter->callers.end(),
                           [self](std::thread::id caller) { return caller != self; });
    };
    while (othersInside()) callReturned.Wait(&lock);
}

void WaiterTable::NotifyWaiters(const std::u16string& name) {
    std::vector<std::shared_ptr<Waiter>> snapshot;
    Common::MutexLock guard(&lock);
    auto entry = entries.find(name);
    if (entry == entries.end()) return;
    snapshot = entry->second;
    const std::thread::id self = std::this_thread::get_id();
    for (const std::shared_ptr<Waiter>& waiter : snapshot) {
        if (waiter->removed) continue;
        waiter->callers.push_back(self);
        lock.Unlock();
        waiter->callback(waiter->context);  // a host callback cannot throw
        lock.Lock();
        waiter->callers.erase(std::find(waiter->callers.begin(), waiter->callers.end(), self));
        callReturned.SignalAll();
    }
}

}  // namespace Pendra
