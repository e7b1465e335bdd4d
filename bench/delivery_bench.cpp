// Submission and delivery throughput of one manager on a real database file.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPENDRA_BUILD_BENCH=ON
//   cmake --build build/bench && build/bench/bench/delivery_bench [requests] [queues] [database]
//
// Every submission is one INSERT and one UPDATE, every delivery one DELETE,
// each its own transaction: the disk's sync latency sets the floor. Compare
// runs made on the same machine in the same session only.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pendra/pendra.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    long delivered = 0;
};

int32_t Accept(void* context, const PNHttpRequest*, const char*) {
    auto* counter = static_cast<Counter*>(context);
    std::lock_guard<std::mutex> guard(counter->mutex);
    ++counter->delivered;
    counter->cv.notify_all();
    return 200;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 2000;
    const int queues = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::string path = argc > 3 ? argv[3] : "delivery_bench.db";
    std::remove(path.c_str());

    Counter counter;
    const PNManagerConfig config = {8, 64, 1};
    PNManager* manager = nullptr;
    if (PNManagerAlloc(&config, path.c_str(), Accept, &counter, &manager, nullptr, nullptr) != PN_OK) {
        std::fprintf(stderr, "cannot create the manager on %s\n", path.c_str());
        return 1;
    }
    const std::string body(512, 'x');
    const PNBody payload = {body.data(), static_cast<uint32_t>(body.size())};
    const PNHeader header = {"Content-Type", "application/json"};
    const PNHeaderList headers = {&header, 1};

    const Clock::time_point start = Clock::now();
    std::vector<std::thread> submitters;
    for (int q = 0; q < queues; ++q) {
        submitters.emplace_back([&, q] {
            const std::string name = "queue-" + std::to_string(q);
            for (long i = q; i < requests; i += queues) {
                PNQueueRequest(manager, name.c_str(), 1, "https://example.test/ingest", &headers, &payload, nullptr);
            }
        });
    }
    for (auto& s : submitters) s.join();
    const double submitted = Seconds(start);
    {
        std::unique_lock<std::mutex> guard(counter.mutex);
        counter.cv.wait_for(guard, std::chrono::minutes(5), [&] { return counter.delivered >= requests; });
    }
    const double all = Seconds(start);
    PNManagerFree(&manager);
    std::remove(path.c_str());

    std::printf("%ld requests over %d queues\n", requests, queues);
    std::printf("  submitted in %.3f s: %.0f submissions/s\n", submitted, requests / submitted);
    std::printf("  delivered in %.3f s: %.0f requests/s end to end (%ld delivered)\n", all, requests / all,
                counter.delivered);
    return counter.delivered >= requests ? 0 : 1;
}
