#include "http/pendra/waiter_table.h"

#include <algorithm>

namespace Pendra {

void WaiterTable::AddWaiter(const std::u16string& name, PNWaitCallback callback, void* context) {
    std::lock_guard<std::mutex> guard(lock);
    entries[name].push_back(Waiter{callback, context});
}

void WaiterTable::RemoveWaiter(const std::u16string& name, void* context) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Waiter>& waiters = entries[name];
    auto it = std::find_if(waiters.begin(), waiters.end(), [context](const Waiter& w) { return w.context == context; });
    if (it != waiters.end()) waiters.erase(it);
}

void WaiterTable::NotifyWaiters(const std::u16string& name) {
    std::vector<Waiter> copy;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(name);
        if (it == entries.end() || it->second.empty()) return;
        copy = it->second;
    }
    for (const Waiter& waiter : copy) waiter.callback(waiter.context);
}

}  // namespace Pendra
