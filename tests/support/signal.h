// A one-shot signal for tests: raised once, waited on with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace TestSupport {

class Signal {
public:
    void Raise() {
        std::lock_guard<std::mutex> guard(mutex);
        raised = true;
        cv.notify_all();
    }

    // True once raised; false when the bound passed first.
    bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> guard(mutex);
        return cv.wait_for(guard, bound, [this] { return raised; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool raised = false;
};

}  // namespace TestSupport
