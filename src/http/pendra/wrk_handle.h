// Movable owners of task-queue handles: each releases its handle with the
// matching function when destroyed or given a new one. A null handle is
// never released; a moved-from owner holds null.
#pragma once

#include <utility>

#include "platform/wrk.h"

namespace Pendra {

template <typename Handle, void (*Release)(Handle*)>
class WrkHandle {
public:
    WrkHandle() noexcept = default;
    explicit WrkHandle(Handle* h) noexcept : handle(h) {}
    WrkHandle(WrkHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    WrkHandle& operator=(WrkHandle&& other) noexcept {
        Reset(std::exchange(other.handle, nullptr));
        return *this;
    }
    WrkHandle(const WrkHandle&) = delete;
    WrkHandle& operator=(const WrkHandle&) = delete;
    ~WrkHandle() { Reset(); }

    Handle* Get() const noexcept { return handle; }
    explicit operator bool() const noexcept { return handle != nullptr; }
    // Gives up the handle without releasing it (it was released by other means).
    Handle* Detach() noexcept { return std::exchange(handle, nullptr); }
    void Reset(Handle* h = nullptr) noexcept {
        Handle* old = std::exchange(handle, h);
        if (old != nullptr) Release(old);
    }

private:
    Handle* handle = nullptr;
};

using DispatcherHandle = WrkHandle<wrk_dispatcher, wrk_dispatcher_wait_all_and_free>;
using WorkQueueHandle = WrkHandle<wrk_concurrent_queue, wrk_concurrent_queue_release>;
using TaskHandle = WrkHandle<wrk_task, wrk_task_release>;

}  // namespace Pendra
