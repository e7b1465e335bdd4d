/*
 * Runs tasks through the queue and dispatcher calls of platform/wrk.h and checks their order,
 * their overlap and how long handles must be kept. Tests follow one path: allocate a dispatcher,
 * then a queue on it, then tasks with a function and an argument, exec them, release the handles,
 * and free the dispatcher. The task functions record into structs on the test's stack, so these
 * must outlive wrk_dispatcher_wait_all_and_free. That call is also the point after which most
 * results are read, since no task runs any more.
 */
#include "platform/wrk.h"

#include <gtest/gtest.h>

#include "support/signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using TestSupport::Signal;

// The mutex guards seen while tasks run; the tests read it without the lock once the dispatcher is
// freed. Once set, overlapped stays set.
struct Ordered {
    std::mutex mutex;
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
};

struct OrderedItem {
    Ordered* sink;
    int value;
};

int RecordOrder(void* argument) {
    auto* item = static_cast<OrderedItem*>(argument);
    // fetch_add gives the count before the increment: a task entering alone gets 0, while one
    // entering before another has left gets 1 or more and marks the overlap.
    if (item->sink->running.fetch_add(1) != 0) item->sink->overlapped = true;
    {
        std::lock_guard<std::mutex> lock(item->sink->mutex);
        item->sink->seen.push_back(item->value);
    }
    item->sink->running.fetch_sub(1);
    return 0;
}

TEST(Wrk, TasksOfOneQueueRunOneAfterAnotherInExecOrder) {
    constexpr int kTasks = 10000;
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(8);
    wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
    Ordered sink;
    // Sized in full before the loop, because tasks keep pointers to the elements and growth would
    // move them.
    std::vector<OrderedItem> items(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        items[i] = {&sink, i};
        wrk_task* task = wrk_concurrent_queue_task_alloc(queue, RecordOrder, &items[i]);
        wrk_task_exec(task);
        wrk_task_release(task);  // released while pending: it still runs
    }
    wrk_concurrent_queue_release(queue);
    wrk_dispatcher_wait_all_and_free(dispatcher);
    ASSERT_EQ(sink.seen.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(sink.seen[i], i);
    EXPECT_FALSE(sink.overlapped);
}

struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    int expected = 0;
    bool allMet = false;
};

int MeetOthers(void* argument) {
    auto* r = static_cast<Rendezvous*>(argument);
    // The wait gives up this lock while it sleeps, which lets the other tasks in to count
    // themselves. With 4 expected, the first three arrivals sleep and the fourth wakes them.
    std::unique_lock<std::mutex> lock(r->mutex);
    if (++r->arrived == r->expected) r->cv.notify_all();
    // Succeeds only if every task runs at the same time as the others.
    if (r->cv.wait_for(lock, 10s, [r] { return r->arrived == r->expected; })) r->allMet = true;
    return 0;
}

TEST(Wrk, DifferentQueuesRunInParallel) {
    constexpr int kQueues = 4;
    // One thread per queue, as each task occupies its thread while it waits for the others.
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(kQueues);
    Rendezvous rendezvous;
    // Set before the first exec, since a task may start at once and compare against it.
    rendezvous.expected = kQueues;
    std::vector<wrk_concurrent_queue*> queues;
    for (int i = 0; i < kQueues; ++i) {
        wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
        wrk_task* task = wrk_concurrent_queue_task_alloc(queue, MeetOthers, &rendezvous);
        wrk_task_exec(task);
        wrk_task_release(task);
        queues.push_back(queue);
    }
    for (auto* queue : queues) wrk_concurrent_queue_release(queue);
    wrk_dispatcher_wait_all_and_free(dispatcher);
    EXPECT_EQ(rendezvous.arrived, kQueues);
    EXPECT_TRUE(rendezvous.allMet);
}

struct Blocking {
    Signal started;
    Signal release;
    std::atomic<bool> finished{false};
    std::thread::id thread;
    wrk_task* self = nullptr;
};

int BlockUntilReleased(void* argument) {
    auto* b = static_cast<Blocking*>(argument);
    // Stored before started is raised, so the test can read this plain field after waiting for
    // that signal.
    b->thread = std::this_thread::get_id();
    b->started.Raise();
    b->release.Wait();
    // Set last, so a true value after the free shows that the function ran to its end.
    b->finished = true;
    return 0;
}

TEST(Wrk, ExecNeverRunsTheTaskOnTheCallingThread) {
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(1);
    wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
    Blocking b;
    wrk_task* task = wrk_concurrent_queue_task_alloc(queue, BlockUntilReleased, &b);
    wrk_task_exec(task);  // would deadlock here if it ran the task inline
    ASSERT_TRUE(b.started.Wait());
    EXPECT_NE(b.thread, std::this_thread::get_id());
    b.release.Raise();
    wrk_task_release(task);
    wrk_concurrent_queue_release(queue);
    wrk_dispatcher_wait_all_and_free(dispatcher);
    EXPECT_TRUE(b.finished);
}

int ReleaseOwnHandle(void* argument) {
    auto* b = static_cast<Blocking*>(argument);
    b->started.Raise();
    b->release.Wait();
    wrk_task_release(b->self);  // the function may drop its own handle
    b->finished = true;
    return 0;
}

TEST(Wrk, HandlesMayBeReleasedWhileTheTaskRuns) {
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(2);
    wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
    Blocking b;
    // The handle must be in b before the exec, because the task reads it from there to release it.
    b.self = wrk_concurrent_queue_task_alloc(queue, ReleaseOwnHandle, &b);
    wrk_task_exec(b.self);
    ASSERT_TRUE(b.started.Wait());
    wrk_concurrent_queue_release(queue);  // the running task keeps what it needs
    b.release.Raise();
    wrk_dispatcher_wait_all_and_free(dispatcher);
    EXPECT_TRUE(b.finished);
}

TEST(Wrk, FreeWaitsForRunningAndPendingTasks) {
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(1);
    wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
    Blocking b;
    Ordered sink;
    OrderedItem after{&sink, 1};
    wrk_task* blocking = wrk_concurrent_queue_task_alloc(queue, BlockUntilReleased, &b);
    wrk_task* pending = wrk_concurrent_queue_task_alloc(queue, RecordOrder, &after);
    wrk_task_exec(blocking);
    wrk_task_exec(pending);
    wrk_task_release(blocking);
    wrk_task_release(pending);
    wrk_concurrent_queue_release(queue);
    // From here the first task is blocked inside its function and the second is queued behind it.
    ASSERT_TRUE(b.started.Wait());

    std::atomic<bool> freed{false};
    // The free blocks until the first task ends, and this thread is the one that lets it end, so
    // calling it here directly would deadlock.
    std::thread freer([&] {
        wrk_dispatcher_wait_all_and_free(dispatcher);
        freed = true;
    });
    // The free cannot have returned: the first task is still held.
    EXPECT_FALSE(freed);
    b.release.Raise();
    freer.join();
    EXPECT_TRUE(b.finished);
    // The pending task ran too before the free returned.
    ASSERT_EQ(sink.seen.size(), 1u);
}

TEST(Wrk, ZeroThreadsStillRunsTasks) {
    wrk_dispatcher* dispatcher = wrk_dispatcher_alloc(0);
    wrk_concurrent_queue* queue = wrk_concurrent_queue_alloc(dispatcher, 1);
    Ordered sink;
    OrderedItem item{&sink, 7};
    wrk_task* task = wrk_concurrent_queue_task_alloc(queue, RecordOrder, &item);
    wrk_task_exec(task);
    wrk_task_exec(task);  // a second exec is ignored
    wrk_task_release(task);
    wrk_concurrent_queue_release(queue);
    wrk_dispatcher_wait_all_and_free(dispatcher);
    // Two runs would have left {7, 7}.
    EXPECT_EQ(sink.seen, std::vector<int>{7});
}

}  // namespace
