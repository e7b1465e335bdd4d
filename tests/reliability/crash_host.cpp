// A host program for the crash loop: it submits requests to a few queues and
// records, with write(2) so that a SIGKILL loses nothing already written,
// what it submitted, what the library acknowledged and what it was asked to
// send. It uses the library only through the public header, as a host does.
//
//   crash_host run   DB LOG GENERATION SEED PHASE_FD   submits, then waits to be killed
//   crash_host drain DB LOG GENERATION                 accepts everything until every queue drained
//
// Log lines: "<generation> <P|K|S|A|R> <queue> <id>": P about to submit, K
// acknowledged (PNQueueRequest returned 0), S a send started, A a send about
// to answer 200, R a send about to answer 503. In run mode one byte per event
// goes to PHASE_FD as well (Q before a submission, S, A, R), never blocking.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pendra/pendra.h"

namespace {

constexpr int kQueues = 4;
constexpr int kSubmissionsPerRun = 40;

int logFd = -1;
int phaseFd = -1;
std::string generation;

void Fail(const char* what) {
    std::fprintf(stderr, "crash_host: %s\n", what);
    std::_Exit(2);
}

void Log(char kind, const char* queue, const std::string& id) {
    const std::string line = generation + " " + kind + " " + queue + " " + id + "\n";
    if (write(logFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Fail("log write failed");
}

void Announce(char phase) {
    if (phaseFd >= 0) (void)!write(phaseFd, &phase, 1);  // a full pipe drops the byte
}

std::mutex rngMutex;
std::mt19937 rng;
bool refuseSome = true;

int32_t Send(void*, const PNHttpRequest* request, const char* queueName) {
    const std::string id(static_cast<const char*>(request->body.data), request->body.size);
    Log('S', queueName, id);
    Announce('S');
    bool refuse = false;
    if (refuseSome) {
        std::lock_guard<std::mutex> guard(rngMutex);
        refuse = rng() % 6 == 0;
    }
    Log(refuse ? 'R' : 'A', queueName, id);
    Announce(refuse ? 'R' : 'A');
    return refuse ? 503 : 200;
}

std::mutex drainMutex;
std::condition_variable drainChanged;
std::vector<bool> drained;  // per listed queue; a queue may be told more than once

void OnDrained(void* context) {
    std::lock_guard<std::mutex> guard(drainMutex);
    drained[reinterpret_cast<uintptr_t>(context)] = true;
    drainChanged.notify_all();
}

PNManager* Open(const char* path) {
    PNManagerConfig config{2, 4, 0};
    PNManager* manager = nullptr;
    if (PNManagerAlloc(&config, path, Send, nullptr, &manager, nullptr, nullptr) != PN_OK) Fail("alloc failed");
    return manager;
}

void Run(const char* path, uint32_t seed) {
    rng.seed(seed);
    std::mt19937 pick(seed ^ 0x9e3779b9u);
    PNManager* manager = Open(path);
    for (int i = 0; i < kSubmissionsPerRun; ++i) {
        const std::string queue = "q" + std::to_string(pick() % kQueues);
        const std::string id = "g" + generation + "-" + std::to_string(i);
        const PNBody body{id.data(), static_cast<uint32_t>(id.size())};
        Log('P', queue.c_str(), id);
        Announce('Q');
        if (PNQueueRequest(manager, queue.c_str(), 1, "https://example.test/crash", nullptr, &body, nullptr) ==
            PN_OK) {
            Log('K', queue.c_str(), id);
        }
    }
    // Deliveries go on until the parent kills this process.
    for (;;) pause();
}

void Drain(const char* path) {
    refuseSome = false;
    PNManager* manager = Open(path);
    PNQueueList* list = nullptr;
    if (PNListQueues(manager, &list) != PN_OK) Fail("list failed");
    {
        std::lock_guard<std::mutex> guard(drainMutex);
        drained.assign(list->count, false);
    }
    // A waiter on each queue, told when it drains; the first call may come
    // at once from checkNow.
    for (uintptr_t i = 0; i < list->count; ++i) {
        if (PNWaitQueue(manager, list->names[i], OnDrained, reinterpret_cast<void*>(i), 1) != PN_OK) {
            Fail("wait failed");
        }
    }
    {
        std::unique_lock<std::mutex> guard(drainMutex);
        const bool all = drainChanged.wait_for(guard, std::chrono::seconds(60), [] {
            for (bool d : drained) {
                if (!d) return false;
            }
            return true;
        });
        if (!all) Fail("queues did not drain");
    }
    for (uintptr_t i = 0; i < list->count; ++i) PNCancelWait(manager, list->names[i], reinterpret_cast<void*>(i));
    PNQueuesFree(list);
    PNManagerFree(&manager);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) Fail("usage: crash_host run|drain DB LOG GENERATION [SEED PHASE_FD]");
    alarm(120);  // never outlives a parent that lost track of it
    logFd = open(argv[3], O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (logFd < 0) Fail("cannot open the log");
    generation = argv[4];
    if (std::strcmp(argv[1], "run") == 0 && argc == 7) {
        phaseFd = std::atoi(argv[6]);
        fcntl(phaseFd, F_SETFL, fcntl(phaseFd, F_GETFL) | O_NONBLOCK);
        Run(argv[2], static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)));
    } else if (std::strcmp(argv[1], "drain") == 0) {
        Drain(argv[2]);
    } else {
        Fail("unknown mode");
    }
    return 0;
}
