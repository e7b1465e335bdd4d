// Resource bounds of a running manager: memory with many stored requests,
// threads, descriptors and memory across a long run of refused attempts, and
// what a long run of alloc/free cycles leaves behind, memory across many
// descriptions of distinct errors, and the size of a WAL that another
// program's read held back. Each test prints its figures.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "http/host_harness.h"
#include "pendra/pendra.h"
#include "support/journal_mode.h"
#include "support/temp_path.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PENDRA_TEST_SANITIZED 1
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ 12 ships the sanitizer runtimes, which export their allocator's
// statistics, without this declaration's header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif
#else
#define PENDRA_TEST_SANITIZED 0
#include <malloc.h>
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// Heap bytes in use: under the sanitizers, every block their allocator has
// handed out and not taken back; without them, glibc's main arena only.
size_t HeapInUse() {
#if PENDRA_TEST_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t EntriesIn(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// What the process holds at one moment.
struct Usage {
    size_t heap = HeapInUse();
    size_t resident = ResidentBytes();
    size_t threads = EntriesIn("/proc/self/task");
    size_t descriptors = EntriesIn("/proc/self/fd");  // the listing's own one included, every time
};

// What the bounds below limit. Under the sanitizers it is the heap, counted
// exactly by their allocator. The resident size is no measure there:
// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB, which
// fills with the work done whatever the program still holds (a minute of
// refused attempts adds 30 to 100 MiB), and both sanitizers add shadow memory
// to every page touched. What a manager holds resident beyond its heap is its
// threads' stacks, bounded by the thread count, which every test checks, and
// the code. Without sanitizers it is the resident size itself: glibc's
// mallinfo2 sees only the main thread's arena and counts the blocks it caches
// per thread as in use, so its figure is printed for information only.
constexpr bool kBoundHeap = PENDRA_TEST_SANITIZED;
constexpr const char* kBoundedName = kBoundHeap ? "heap" : "resident size";
size_t Bounded(const Usage& usage) { return kBoundHeap ? usage.heap : usage.resident; }

double Mib(size_t a, size_t b) { return (static_cast<double>(a) - static_cast<double>(b)) / kMiB; }

void Print(const char* label, const Usage& usage, const Usage& base) {
    std::printf("%-28s heap %+9.3f MiB, resident %+9.3f MiB, threads %zu, descriptors %zu\n", label,
                Mib(usage.heap, base.heap), Mib(usage.resident, base.resident), usage.threads, usage.descriptors);
    std::fflush(stdout);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string QueueName(size_t queue) {
    char name[16];
    std::snprintf(name, sizeof name, "q%04zu", queue);
    return name;
}

// Bodies are the request's place in its queue, padded to this size.
constexpr size_t kBodySize = 256;

// Writes perQueue requests into each of `queues` queues of the store at path,
// in one transaction of one connection, as the store itself writes them:
// creation times one millisecond apart, oldest first. The table must exist.
void Populate(const std::string& path, size_t queues, size_t perQueue) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // A page cache that holds the whole file: the transaction never spills to the disk before its commit.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA cache_size = -131072; BEGIN", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO requests (id, queue, type, url, headers, body, allowedStatus, "
                                 "creationTime, status) VALUES (?, ?, 1, 'https://example.test/bulk', "
                                 "'{\"Content-Type\":\"text/plain\"}\n', ?, '200', ?, 0)",
                                 -1, &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    const std::time_t base = 1767225600;  // 2026-01-01T00:00:00Z
    size_t written = 0;
    for (size_t place = 0; place < perQueue; ++place) {
        for (size_t queue = 0; queue < queues; ++queue, ++written) {
            char id[40];
            std::snprintf(id, sizeof id, "%08zX-0000-4000-8000-%012zX", queue, place);
            char body[kBodySize + 1];
            std::snprintf(body, sizeof body, "%06zu%0*d", place, static_cast<int>(kBodySize - 6), 0);
            const std::time_t second = base + static_cast<std::time_t>(written / 1000);
            std::tm parts{};
            gmtime_r(&second, &parts);
            char stamp[96];
            std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03zu+00:00", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, written % 1000);
            const std::string name = QueueName(queue);
            sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 3, body, static_cast<int>(kBodySize), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, stamp, -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A host answering 200 to its first `acceptFirst` calls and 503 to every
// later one. It counts attempts per queue ("q0000", "q0001", ...) and checks
// that each call carries the request its queue is due to deliver. Its storage
// is sized up front, so it allocates nothing while the library runs.
class Host {
public:
    Host(size_t queues, size_t acceptFirst, size_t rounds)
        : acceptFirst(acceptFirst), attempts(queues, 0), delivered(queues, 0), reached(rounds + 1, 0) {}

    static int32_t Send(void* context, const PNHttpRequest* request, const char* queue) {
        return static_cast<Host*>(context)->OnSend(*request, queue);
    }

    // Waits until `n` calls have been made.
    bool WaitCalls(size_t n, Clock::duration bound) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, bound, [&] { return calls >= n; });
    }
    // Waits until every queue has been tried `k` times.
    bool WaitRounds(size_t k, Clock::duration bound) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, bound, [&] { return reached.at(k) == attempts.size(); });
    }
    size_t Calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    size_t Misplaced() {
        std::lock_guard<std::mutex> guard(mutex);
        return misplaced;
    }
    size_t Unknown() {
        std::lock_guard<std::mutex> guard(mutex);
        return unknown;
    }

private:
    int32_t OnSend(const PNHttpRequest& request, const char* queue) {
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        changed.notify_all();
        char* end = nullptr;
        const size_t index = std::strtoul(queue + 1, &end, 10);
        if (queue[0] != 'q' || *end != '\0' || index >= attempts.size()) {
            ++unknown;
            return 503;
        }
        if (++attempts[index] < reached.size()) ++reached[attempts[index]];
        const std::string place = request.body.size >= 6
                                      ? std::string(static_cast<const char*>(request.body.data), 6)
                                      : std::string();
        if (request.body.size != kBodySize || std::strtoul(place.c_str(), nullptr, 10) != delivered[index]) {
            ++misplaced;
        }
        if (calls > acceptFirst) return 503;
        ++delivered[index];
        return 200;
    }

    const size_t acceptFirst;
    std::mutex mutex;
    std::condition_variable changed;
    size_t calls = 0;
    size_t misplaced = 0;
    size_t unknown = 0;
    std::vector<size_t> attempts;   // per queue
    std::vector<size_t> delivered;  // per queue
    std::vector<size_t> reached;    // [k]: queues tried at least k times
};

PNManager* Open(const PNManagerConfig& config, const std::string& path, Host& host) {
    PNManager* manager = nullptr;
    EXPECT_EQ(PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr), PN_OK);
    return manager;
}

int32_t QueueSize(PNManager* manager, const std::string& queue) {
    int32_t size = -1;
    EXPECT_EQ(PNGetQueueSize(manager, queue.c_str(), &size), PN_OK);
    return size;
}

// Prints the growth of the bounded measure from `from` to `to` and checks it.
void ExpectGrowthWithin(const char* what, const Usage& from, const Usage& to, size_t bound) {
    const double growth = static_cast<double>(Bounded(to)) - static_cast<double>(Bounded(from));
    std::printf("%s: %s %+.1f KiB (bound %zu KiB)\n", what, kBoundedName, growth / 1024, bound / 1024);
    std::fflush(stdout);
    EXPECT_LE(Bounded(to), Bounded(from) + bound) << what << ": " << kBoundedName;
}

// A manager holds one batch of a queue in memory, never the queue: with
// 100,000 requests stored it stays within this of the empty manager. Heap:
// one batch of 100 requests takes well under 1 MiB; SQLite's page cache grows
// up to its default 2,000 KiB as the file is read; the rest is slack for the
// allocator's bookkeeping. Resident size: that, plus room for the allocator
// keeping freed pages. The queue's 256-byte bodies alone take 24 MiB; a
// manager given batchSize 100,000, so holding the whole queue, takes 65 MiB.
constexpr size_t kStoredQueueBound = kBoundHeap ? 4 * kMiB : 8 * kMiB;

TEST(ResourceBounds, HundredThousandStoredRequestsKeepOneBatchInMemory) {
    constexpr size_t kStored = 100'000;
    constexpr size_t kDelivered = 1'000;  // ten batches, so ten refills
    const PNManagerConfig config{4, 100, 1};
    TestSupport::TempPath path("bounds-stored");
    const std::string queue = QueueName(0);

    Host idle(1, 0, 0);
    Usage empty;
    {
        PNManager* manager = Open(config, path.str(), idle);  // creates the table
        ASSERT_NE(manager, nullptr);
        empty = Usage();
        PNManagerFree(&manager);
    }
    const auto populating = Clock::now();
    Populate(path.str(), 1, kStored);
    std::printf("populated %zu requests in %.2f s\n", kStored, Seconds(Clock::now() - populating));

    Host host(1, kDelivered, 0);
    const Usage before = Usage();
    PNManager* manager = Open(config, path.str(), host);
    ASSERT_NE(manager, nullptr);
    const auto delivering = Clock::now();
    ASSERT_TRUE(host.WaitCalls(1, 60s));
    const Usage first;
    ASSERT_TRUE(host.WaitCalls(kDelivered + 1, 120s)) << host.Calls() << " calls";
    const double deliverySeconds = Seconds(Clock::now() - delivering);
    const Usage loaded;
    const int32_t left = QueueSize(manager, queue);
    PNManagerFree(&manager);
    const Usage freed;

    Print("empty manager", empty, empty);
    Print("before alloc", before, empty);
    Print("at the first send", first, empty);
    std::printf("delivered %zu of %zu stored in %.2f s (batch %u)\n", kDelivered, kStored, deliverySeconds,
                config.batchSize);
    Print("after the deliveries", loaded, empty);
    Print("after free", freed, empty);

    EXPECT_EQ(left, static_cast<int32_t>(kStored - kDelivered));
    EXPECT_EQ(host.Misplaced(), 0u);
    EXPECT_EQ(host.Unknown(), 0u);
    EXPECT_EQ(loaded.threads, empty.threads);
    ExpectGrowthWithin("at the first send, above the empty manager", empty, first, kStoredQueueBound);
    ExpectGrowthWithin("after ten refills, above the empty manager", empty, loaded, kStoredQueueBound);
}

// Refused attempts are retried for this many rounds of the retry delay of one
// second: a minute.
constexpr size_t kRetryRounds = 60;
// Growth allowed across the retry rounds. Heap: what attempts in flight at one
// sample and not the other hold; a leak of 4 bytes per attempt over the 60,000
// attempts exceeds it. Resident size: room for the allocator's arenas of the
// worker threads; a leak of 32 bytes per attempt exceeds it.
constexpr size_t kRetryBound = kBoundHeap ? 160 * 1024 : kMiB;

TEST(ResourceBounds, RefusedQueuesRetryWithoutGrowing) {
    constexpr size_t kQueues = 1'000;
    const PNManagerConfig config{4, 8, 1};
    TestSupport::TempPath path("bounds-refused");
    {
        Host idle(1, 0, 0);
        PNManager* manager = Open(config, path.str(), idle);  // creates the table
        ASSERT_NE(manager, nullptr);
        PNManagerFree(&manager);
    }
    Populate(path.str(), kQueues, 1);

    Host host(kQueues, 0, kRetryRounds + 2);
    std::vector<Usage> samples;  // one per round, sized up front
    samples.reserve(kRetryRounds);
    PNManager* manager = Open(config, path.str(), host);
    ASSERT_NE(manager, nullptr);
    // The first try and the first retry of every queue have been made.
    ASSERT_TRUE(host.WaitRounds(2, 30s));
    const Usage start;
    const size_t startCalls = host.Calls();
    const auto started = Clock::now();
    // A sample as each round completes; one round waits out the retry delay
    // of one second, so thirty is ample.
    for (size_t round = 3; round <= kRetryRounds + 2; ++round) {
        if (!host.WaitRounds(round, 30s)) break;
        samples.emplace_back();
    }
    const double seconds = Seconds(Clock::now() - started);
    const size_t calls = host.Calls() - startCalls;
    int32_t size = 0;
    for (size_t queue = 0; queue < kQueues; ++queue) size += QueueSize(manager, QueueName(queue));
    PNManagerFree(&manager);

    ASSERT_EQ(samples.size(), kRetryRounds) << "rounds in which every queue was tried again";
    const Usage& end = samples.back();
    size_t mostThreads = 0;
    size_t mostDescriptors = 0;
    const Usage* largest = &start;
    for (const Usage& sample : samples) {
        mostThreads = std::max(mostThreads, sample.threads);
        mostDescriptors = std::max(mostDescriptors, sample.descriptors);
        if (Bounded(sample) > Bounded(*largest)) largest = &sample;
    }
    Print("after the first retry", start, start);
    Print("largest sample", *largest, start);
    Print("after the retry rounds", end, start);
    std::printf("%zu rounds of %zu queues: %zu attempts in %.1f s (%.0f/s); at most %zu threads, %zu descriptors\n",
                kRetryRounds, kQueues, calls, seconds, calls / seconds, mostThreads, mostDescriptors);

    EXPECT_EQ(size, static_cast<int32_t>(kQueues));
    EXPECT_EQ(host.Misplaced(), 0u);
    EXPECT_EQ(host.Unknown(), 0u);
    EXPECT_EQ(mostThreads, start.threads);
    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(mostDescriptors, start.descriptors);
    EXPECT_EQ(end.descriptors, start.descriptors);
    ExpectGrowthWithin("largest sample over the first retry", start, *largest, kRetryBound);
    ExpectGrowthWithin("after the minute over the first retry", start, end, kRetryBound);
}

// Growth an alloc/free cycle may leave for good, over all the cycles. Heap:
// none, but a process-wide cache filled on first use may still grow by a few
// blocks; 2,000 cycles each leaking 16 bytes exceed it. Resident size: room
// for the allocator's arenas; a leak of 512 bytes per cycle exceeds it.
constexpr size_t kCycleBound = kBoundHeap ? 16 * 1024 : kMiB;

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check(void);
#endif

TEST(ResourceBounds, AllocFreeCyclesLeaveNothingBehind) {
    constexpr size_t kCycles = 2'000;
    const PNManagerConfig config{4, 8, 1};
    TestSupport::TempPath path("bounds-cycles");
    Host host(1, 0, 0);
    PNManager* manager = Open(config, path.str(), host);
    ASSERT_NE(manager, nullptr);
    // A stored request that is refused, so that each manager resumes a queue,
    // sends, and is freed with that send in progress or its retry pending.
    ASSERT_EQ(PNQueueRequest(manager, QueueName(0).c_str(), 1, "https://example.test/cycle", nullptr, nullptr,
                             nullptr),
              PN_OK);
    ASSERT_TRUE(host.WaitCalls(1, 30s));
    PNManagerFree(&manager);

    const Usage before;
    const auto started = Clock::now();
    for (size_t cycle = 0; cycle < kCycles; ++cycle) {
        manager = Open(config, path.str(), host);
        ASSERT_NE(manager, nullptr) << "cycle " << cycle;
        ASSERT_TRUE(host.WaitCalls(cycle + 2, 30s)) << "cycle " << cycle;
        ASSERT_EQ(PNManagerFree(&manager), PN_OK);
        ASSERT_EQ(manager, nullptr);
    }
    const double seconds = Seconds(Clock::now() - started);
    const Usage after;

    Print("before the cycles", before, before);
    Print("after the cycles", after, before);
    std::printf("%zu alloc/free cycles in %.1f s (%.0f/s), %zu sends\n", kCycles, seconds, kCycles / seconds,
                host.Calls());

    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(after.descriptors, before.descriptors);
    ExpectGrowthWithin("after the cycles", before, after, kCycleBound);
#if defined(__SANITIZE_ADDRESS__)
    // Every block the cycles allocated and no longer reach: none.
    const int leaks = __lsan_do_recoverable_leak_check();
    std::printf("LeakSanitizer after the cycles: %s\n", leaks == 0 ? "no leaks" : "leaks reported above");
    EXPECT_EQ(leaks, 0);
#endif
}

// Large bodies are held by bytes, not rows: a queue holds its first request
// and more only while their bodies add up to 1 MiB, and a delivery sends the
// request its queue holds, not a copy. Eight queues of 1 MB requests,
// batchSize 16: one held per queue, 8 MB, plus the one being read, SQLite's
// page cache (2 MiB) and slack: 16 MiB. Held by rows, 16 per queue, they
// took 128 MB; with 2 MiB a queue and a copy for each send, 26 MB.
constexpr size_t kLargeBodyBound = kBoundHeap ? 16 * kMiB : 48 * kMiB;

// Answers 200 and checks each queue's order by the place its body starts
// with; keeps the most the bounded measure reached during a send. Allocates
// nothing while the library runs.
class LargeBodyHost {
public:
    explicit LargeBodyHost(size_t queues) : delivered(queues, 0) {}

    static int32_t Send(void* context, const PNHttpRequest* request, const char* queue) {
        return static_cast<LargeBodyHost*>(context)->OnSend(*request, queue);
    }
    bool WaitDelivered(size_t n, Clock::duration bound) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, bound, [&] { return total >= n; });
    }
    size_t Misplaced() {
        std::lock_guard<std::mutex> guard(mutex);
        return misplaced;
    }
    size_t Peak() {
        std::lock_guard<std::mutex> guard(mutex);
        return peak;
    }

private:
    int32_t OnSend(const PNHttpRequest& request, const char* queue) {
        const size_t now = Bounded(Usage());
        std::lock_guard<std::mutex> guard(mutex);
        peak = std::max(peak, now);
        const size_t index = std::strtoul(queue + 1, nullptr, 10);
        const std::string place(static_cast<const char*>(request.body.data), 6);
        if (index >= delivered.size() || std::strtoul(place.c_str(), nullptr, 10) != delivered[index]) {
            ++misplaced;
            return 503;
        }
        ++delivered[index];
        ++total;
        changed.notify_all();
        return 200;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> delivered;
    size_t total = 0;
    size_t misplaced = 0;
    size_t peak = 0;
};

TEST(ResourceBounds, LargeBodiesAreHeldByBytesNotRows) {
    constexpr size_t kQueues = 8, kEach = 16, kBody = 1'000'000;
    const PNManagerConfig config{8, 16, 1};
    TestSupport::TempPath path("bounds-large");
    Host refusing(kQueues, 0, 0);
    PNManager* manager = Open(config, path.str(), refusing);
    ASSERT_NE(manager, nullptr);
    const Usage empty;
    // Submitted from one thread per queue while every send is refused: a
    // queue takes into memory only what its budget holds.
    std::vector<std::thread> threads;
    std::atomic<size_t> failed{0};
    for (size_t queue = 0; queue < kQueues; ++queue) {
        threads.emplace_back([&, queue] {
            std::string body(kBody, 'x');
            for (size_t place = 0; place < kEach; ++place) {
                char prefix[8];
                std::snprintf(prefix, sizeof prefix, "%06zu", place);
                body.replace(0, 6, prefix);
                const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
                if (PNQueueRequest(manager, QueueName(queue).c_str(), 1, "https://example.test/large", nullptr,
                                   &payload, nullptr) != PN_OK) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failed, 0u);
    const Usage submitted;
    PNManagerFree(&manager);

    // A new manager with every request stored delivers them all, in order.
    LargeBodyHost host(kQueues);
    const Usage before;
    ASSERT_EQ(PNManagerAlloc(&config, path.str().c_str(), LargeBodyHost::Send, &host, &manager, nullptr, nullptr),
              PN_OK);
    ASSERT_TRUE(host.WaitDelivered(kQueues * kEach, 120s));
    PNManagerFree(&manager);  // after the deletes of the last deliveries
    Usage peak;
    peak.heap = peak.resident = host.Peak();

    Print("empty manager", empty, empty);
    Print("after the submissions", submitted, empty);
    std::printf("largest %s during the deliveries: %+.1f MiB above the empty manager\n", kBoundedName,
                Mib(host.Peak(), Bounded(empty)));
    EXPECT_EQ(host.Misplaced(), 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.str().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM requests", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    ExpectGrowthWithin("after the submissions, above the empty manager", empty, submitted, kLargeBodyBound);
    ExpectGrowthWithin("during the deliveries, above the empty manager", empty, peak, kLargeBodyBound);
}

// Growth allowed across the descriptions: none is kept, so nothing but the
// allocator's bookkeeping. 200,000 descriptions that kept 8 bytes each
// exceed both bounds.
constexpr size_t kDescribeBound = kBoundHeap ? 16 * 1024 : kMiB;

TEST(ResourceBounds, DescribingDistinctErrorsKeepsNothing) {
    constexpr size_t kDescriptions = 200'000;
    // Each error's site texts differ from every other's, as the errors of
    // many files and builds would.
    const auto describe = [](size_t n) {
        const std::string file = "src/generated/unit_" + std::to_string(n) + ".cpp";
        const std::string function = "Function" + std::to_string(n);
        const Common::Error error(0xE60003, "m", Common::ErrorSite{n, file.c_str(), function.c_str(), 7});
        uint32_t size = 0;
        const std::unique_ptr<uint8_t[]> bytes(Common::HandOffSerializedError(error, size));
        char* text = nullptr;
        const int32_t result = PNErrorDescribe(bytes.get(), size, &text);
        const bool named = result == PN_OK && std::strstr(text, file.c_str()) != nullptr;
        PNErrorFree(text);
        return named;
    };
    ASSERT_TRUE(describe(0));

    const Usage before;
    size_t named = 0;
    for (size_t n = 1; n <= kDescriptions; ++n) named += describe(n) ? 1 : 0;
    const Usage after;
    Print("before the descriptions", before, before);
    Print("after the descriptions", after, before);

    EXPECT_EQ(named, kDescriptions);
    ExpectGrowthWithin("after the descriptions", before, after, kDescribeBound);
}

// A reader's open transaction keeps the checkpoint from copying the WAL back
// past what it reads, so the WAL grows while it lasts; once it ends, the
// next commits copy the WAL back, start it over and cut the file back.
TEST(ResourceBounds, AWalHeldBackByAReaderIsCutBackOnceTheReaderEnds) {
    TestSupport::TempPath path("wal-growth");
    TestSupport::CreateInMode(path.str(), TestSupport::JournalMode::Wal);
    const std::string wal = path.str() + "-wal";
    const std::string body(64 * 1024, 'x');
    constexpr size_t kLimit = 8 * kMiB;  // the library's journal_size_limit
    TestHost::Host host;
    host.decide = [](const TestHost::Call&) { return 503; };  // every row stays
    TestHost::Manager m(host, path.str(), {2, 4, 3600});
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM requests;", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kHeld = 300;  // 19 MiB of bodies, past the automatic checkpoint's 1,000 pages
    for (int i = 0; i < kHeld; ++i) ASSERT_EQ(m.Submit("q", body), PN_OK) << i;
    const auto held = std::filesystem::file_size(wal);
    EXPECT_GT(held, 2 * kLimit) << "the reader did not hold the WAL back";
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // The first commit copies the WAL back, the next starts it over and cuts it.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(m.Submit("q", body), PN_OK);
    const auto after = std::filesystem::file_size(wal);
    EXPECT_LE(after, kLimit + 2 * body.size() + 64 * 1024) << "the WAL was not cut back";
    sqlite3_close(reader);
    EXPECT_EQ(TestHost::Database(path.str()).Rows(), static_cast<size_t>(kHeld + 2));
    std::printf("WAL held back by a reader: %.1f MiB after %d submissions of 64 KiB; %.1f MiB once it ended\n",
                static_cast<double>(held) / kMiB, kHeld, static_cast<double>(after) / kMiB);
}

}  // namespace
