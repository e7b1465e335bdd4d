// A manager in a process of its own, for the tests of one manager per file:
// opens one over argv[1] whose sends are all refused (its rows stay loaded),
// or with argv[2] "store-only" a manager that only stores, writes "ready" to
// stdout, and keeps it until stdin ends or a signal kills
// the process. Exits 2 when the manager cannot be created.
//
// With "policy" as argv[2] the manager has a retry policy (a first delay of
// 100 ms, at most 10 attempts) and writes "a\n" to stdout at each refused
// attempt, for the tests that kill it between attempts.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pendra/pendra.h"

namespace {

int32_t Refuse(void*, const PNHttpRequest*, const char*) { return 503; }

// The first attempt may start before PNManagerOpen returns: each waits
// until "ready" is out, so that the test reads "ready" first.
std::mutex readyMutex;
std::condition_variable readyChanged;
bool ready = false;

int32_t RefuseAndTell(void*, const PNHttpRequest*, const char*, const char*, PNSendOutcome*) {
    {
        std::unique_lock<std::mutex> guard(readyMutex);
        readyChanged.wait_for(guard, std::chrono::seconds(20), [] { return ready; });
    }
    (void)!write(1, "a\n", 2);
    return 503;
}

}  // namespace

int main(int argc, char** argv) {
    const bool storeOnly = argc == 3 && std::strcmp(argv[2], "store-only") == 0;
    const bool policy = argc == 3 && std::strcmp(argv[2], "policy") == 0;
    if (argc != 2 && !storeOnly && !policy) return 1;
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = storeOnly ? PN_MANAGER_STORE_ONLY : 0u;
    options.config = PNManagerConfig{1, 100, 3600};
    if (policy) {
        options.sendEx = RefuseAndTell;
        options.firstDelayMs = 100;
        options.maxAttempts = 10;
    }
    PNManager* manager = nullptr;
    if (PNManagerOpen(&options, argv[1], Refuse, nullptr, &manager, nullptr, nullptr) != PN_OK) return 2;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> guard(readyMutex);
        ready = true;
    }
    readyChanged.notify_all();
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    PNManagerFree(&manager);
    return 0;
}
