// The task-queue layer. All state of a dispatcher, its queues and its tasks
// is guarded by the dispatcher's one mutex; objects are reference-counted
// under it and deleted after it is released.
#include "platform/wrk.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct wrk_dispatcher {
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable idle;
    std::deque<wrk_concurrent_queue*> ready;  // queues that may start a task now
    uint64_t outstanding = 0;                 // executed and not yet finished
    uint32_t refs = 1;                        // the handle, plus one per queue
    bool stopping = false;
    std::vector<std::thread> threads;
};

struct wrk_concurrent_queue {
    wrk_dispatcher* dispatcher;
    uint32_t width;
    uint32_t running = 0;
    uint32_t refs = 1;  // the handle, plus one per task allocated on it
    bool inReady = false;
    std::deque<wrk_task*> pending;  // executed, not started, in exec order
};

struct wrk_task {
    wrk_concurrent_queue* queue;
    wrk_task_function function;
    void* argument;
    uint32_t refs = 1;  // the handle, plus one while executed and unfinished
    bool executed = false;
};

namespace {

// Objects whose last reference went while the mutex was held.
struct Garbage {
    wrk_task* task = nullptr;
    wrk_concurrent_queue* queue = nullptr;
    wrk_dispatcher* dispatcher = nullptr;

    Garbage() = default;
    Garbage(const Garbage&) = delete;
    Garbage& operator=(const Garbage&) = delete;
    ~Garbage() { Collect(); }

    void Collect() {
        delete task;
        delete queue;
        delete dispatcher;
        task = nullptr;
        queue = nullptr;
        dispatcher = nullptr;
    }
};

void DropDispatcher(wrk_dispatcher* d, Garbage& g) {
    if (--d->refs == 0) g.dispatcher = d;
}

void DropQueue(wrk_concurrent_queue* q, Garbage& g) {
    if (--q->refs == 0) {
        g.queue = q;
        DropDispatcher(q->dispatcher, g);
    }
}

void DropTask(wrk_task* t, Garbage& g) {
    if (--t->refs == 0) {
        g.task = t;
        DropQueue(t->queue, g);
    }
}

void MakeReady(wrk_concurrent_queue* q) {
    if (q->inReady || q->pending.empty() || q->running >= q->width) return;
    q->inReady = true;
    q->dispatcher->ready.push_back(q);
    q->dispatcher->workAvailable.notify_one();
}

void WorkerLoop(wrk_dispatcher* d) {
    std::unique_lock<std::mutex> lock(d->mutex);
    for (;;) {
        d->workAvailable.wait(lock, [d] { return !d->ready.empty() || d->stopping; });
        if (d->ready.empty()) return;
        wrk_concurrent_queue* q = d->ready.front();
        d->ready.pop_front();
        q->inReady = false;
        wrk_task* t = q->pending.front();
        q->pending.pop_front();
        ++q->running;
        MakeReady(q);
        lock.unlock();

        t->function(t->argument);

        Garbage garbage;
        lock.lock();
        --q->running;
        MakeReady(q);
        if (--d->outstanding == 0) d->idle.notify_all();
        DropTask(t, garbage);
        // The dispatcher outlives its workers: its handle is dropped only
        // after they are joined, so `garbage` never holds it here.
        lock.unlock();
        garbage.Collect();
        lock.lock();
    }
}

}  // namespace

extern "C" {

wrk_dispatcher* wrk_dispatcher_alloc(uint32_t threadCount) {
    auto* d = new (std::nothrow) wrk_dispatcher();
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (threadCount == 0) threadCount = 1;
    int failure = 0;
    try {
        d->threads.reserve(threadCount);
        for (uint32_t i = 0; i < threadCount; ++i) d->threads.emplace_back(WorkerLoop, d);
        return d;
    } catch (const std::system_error& e) {
        failure = e.code().value();
    } catch (...) {
        failure = ENOMEM;
    }
    wrk_dispatcher_wait_all_and_free(d);  // stops and joins the threads started so far
    errno = failure;
    return nullptr;
}

void wrk_dispatcher_wait_all_and_free(wrk_dispatcher* d) {
    if (d == nullptr) return;
    {
        std::unique_lock<std::mutex> lock(d->mutex);
        d->idle.wait(lock, [d] { return d->outstanding == 0; });
        d->stopping = true;
        d->workAvailable.notify_all();
    }
    for (std::thread& thread : d->threads) thread.join();
    Garbage garbage;
    std::lock_guard<std::mutex> lock(d->mutex);
    DropDispatcher(d, garbage);
}

wrk_concurrent_queue* wrk_concurrent_queue_alloc(wrk_dispatcher* d, uint32_t width) {
    auto* q = new wrk_concurrent_queue();
    q->dispatcher = d;
    q->width = width == 0 ? 1 : width;
    std::lock_guard<std::mutex> lock(d->mutex);
    ++d->refs;
    return q;
}

void wrk_concurrent_queue_release(wrk_concurrent_queue* q) {
    if (q == nullptr) return;
    Garbage garbage;
    std::lock_guard<std::mutex> lock(q->dispatcher->mutex);
    DropQueue(q, garbage);
}

wrk_task* wrk_concurrent_queue_task_alloc(wrk_concurrent_queue* q, wrk_task_function function, void* argument) {
    auto* t = new wrk_task();
    t->queue = q;
    t->function = function;
    t->argument = argument;
    std::lock_guard<std::mutex> lock(q->dispatcher->mutex);
    ++q->refs;
    return t;
}

void wrk_task_exec(wrk_task* t) {
    if (t == nullptr) return;
    wrk_dispatcher* d = t->queue->dispatcher;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (t->executed) return;
    t->executed = true;
    ++t->refs;
    ++d->outstanding;
    t->queue->pending.push_back(t);
    MakeReady(t->queue);
}

void wrk_task_release(wrk_task* t) {
    if (t == nullptr) return;
    Garbage garbage;
    std::lock_guard<std::mutex> lock(t->queue->dispatcher->mutex);
    DropTask(t, garbage);
}

}  // extern "C"
