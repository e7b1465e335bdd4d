// ReportGate: lets delivery reports into the manager until it starts to go.
//
// Reports enter and leave; Close() shuts the gate and waits for the reports
// inside to leave, so members a report touches can then be destroyed while
// deliveries that are still running finish without reaching them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/non_copyable.h"

namespace Pendra {

class ReportGate : Common::NonCopyable {
public:
    // False once the gate is closed; the report must then do nothing.
    bool Enter() {
        std::lock_guard<std::mutex> guard(mutex);
        if (closed) return false;
        ++inside;
        return true;
    }

    void Leave() {
        std::lock_guard<std::mutex> guard(mutex);
        if (--inside == 0) left.notify_all();
    }

    void Close() {
        std::unique_lock<std::mutex> guard(mutex);
        closed = true;
        left.wait(guard, [this] { return inside == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    unsigned inside = 0;
    bool closed = false;
};

// Holds the gate open for one report.
class ReportPass : Common::NonCopyable {
public:
    explicit ReportPass(ReportGate& gate) : gate(gate), entered(gate.Enter()) {}
    ~ReportPass() {
        if (entered) gate.Leave();
    }
    explicit operator bool() const { return entered; }

private:
    ReportGate& gate;
    const bool entered;
};

}  // namespace Pendra
