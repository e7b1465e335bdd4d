// The host side of the figures: a send callback that answers as told and
// records what it saw, a manager over a file, drain waits, and running one
// measurement in a child process under a time bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pendra/pendra.h"

namespace Bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start);

// Passed as the send callback's context.
class Host {
public:
    struct Answer {
        int32_t status = 200;                 // what every send returns...
        int refuseFirst = 0;                  // ...after this many refusals (503)
        std::chrono::milliseconds work{0};    // time one send takes
    };
    explicit Host(Answer answer) : answer(answer) {}

    static int32_t Send(void* context, const PNHttpRequest* request, const char* queue);

    // Waits until `done(*this)` holds, at most `limit`; false on time-out.
    template <typename Done>
    bool WaitUntil(Done done, std::chrono::duration<double> limit) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, limit, [&] { return done(*this); });
    }

    // Read under the lock, inside WaitUntil's predicate, or once sends have stopped.
    long sends = 0;
    std::map<std::string, long> sendsPerQueue;
    std::vector<Clock::time_point> attempts;  // every send's start
    Clock::time_point firstSend{};
    Clock::time_point lastSend{};
    Clock::time_point lastNewQueue{};  // when a queue was first sent to, the latest such moment

    std::mutex mutex;

private:
    Answer answer;
    std::condition_variable changed;
};

// A manager over `path`, freed with this object; `created` false on failure.
class Manager {
public:
    Manager(const PNManagerConfig& config, const std::string& path, Host& host);
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    PNManager* get() const { return handle; }
    bool created = false;

private:
    PNManager* handle = nullptr;
};

// Registers a drain waiter on each named queue of `manager` and waits until
// every one of them has drained, at most `limit`; false on time-out.
bool WaitDrained(PNManager* manager, const std::vector<std::string>& queues, std::chrono::duration<double> limit);

// One submission of the standard payload; the PNQueueRequest result.
int32_t Submit(PNManager* manager, const char* queue);

// Resident and peak resident memory of this process, kB.
struct Memory {
    long rssKb = 0;
    long hwmKb = 0;
};
Memory ReadMemory();

// Runs this program again as `--child kind args...` and reads the
// "key value" lines it prints. A child still running after `limitSeconds`
// is killed: finished is then false.
struct ChildResult {
    bool finished = false;
    std::string error;  // why there are no values
    std::map<std::string, double> values;
};
ChildResult RunChild(const std::vector<std::string>& args, double limitSeconds);

}  // namespace Bench
