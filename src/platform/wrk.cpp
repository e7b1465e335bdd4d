// The task-queue layer. All state of a dispatcher, its queues and its tasks
// is guarded by the dispatcher's one mutex; objects are reference-counted
// under it and deleted after it is released.
#include "platform/wrk.h"

#include <cerrno>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/mutex.h"

struct wrk_dispatcher {
    Common::Mutex mutex;
    Common::CondVar workAvailable;
    Common::CondVar idle;
    std::deque<wrk_concurrent_queue*> ready GUARDED_BY(mutex);  // queues that may start a task now
    uint64_t outstanding GUARDED_BY(mutex) = 0;                 // executed and not yet finished
    uint32_t refs GUARDED_BY(mutex) = 1;                        // the handle, plus one per queue
    bool stopping GUARDED_BY(mutex) = false;
    std::vector<std::thread> threads;  // only the alloc and the free touch it
};

// The fields not guarded are set before the object is shared and constant
// after.
struct wrk_concurrent_queue {
    wrk_dispatcher* dispatcher = nullptr;
    uint32_t width = 1;
    uint32_t running GUARDED_BY(dispatcher->mutex) = 0;
    uint32_t refs GUARDED_BY(dispatcher->mutex) = 1;  // the handle, plus one per task allocated on it
    bool inReady GUARDED_BY(dispatcher->mutex) = false;
    std::deque<wrk_task*> pending GUARDED_BY(dispatcher->mutex);  // executed, not started, in exec order
};

struct wrk_task {
    wrk_concurrent_queue* queue = nullptr;
    wrk_task_function function = nullptr;
    void* argument = nullptr;
    uint32_t refs GUARDED_BY(queue->dispatcher->mutex) = 1;  // the handle, plus one while executed and unfinished
    bool executed GUARDED_BY(queue->dispatcher->mutex) = false;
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

void DropDispatcher(wrk_dispatcher* d, Garbage& g) REQUIRES(d->mutex) {
    if (--d->refs == 0) g.dispatcher = d;
}

void DropQueue(wrk_concurrent_queue* q, Garbage& g) REQUIRES(q->dispatcher->mutex) {
    if (--q->refs == 0) {
        g.queue = q;
        DropDispatcher(q->dispatcher, g);
    }
}

void DropTask(wrk_task* t, Garbage& g) REQUIRES(t->queue->dispatcher->mutex) {
    if (--t->refs == 0) {
        g.task = t;
        DropQueue(t->queue, g);
    }
}

void MakeReady(wrk_concurrent_queue* q) REQUIRES(q->dispatcher->mutex) {
    if (q->inReady || q->pending.empty() || q->running >= q->width) return;
    q->inReady = true;
    q->dispatcher->ready.push_back(q);
    q->dispatcher->workAvailable.Signal();
}

void WorkerLoop(wrk_dispatcher* d) EXCLUDES(d->mutex) {
    Common::MutexLock lock(&d->mutex);
    for (;;) {
        while (d->ready.empty() && !d->stopping) d->workAvailable.Wait(&d->mutex);
        if (d->ready.empty()) return;
        wrk_concurrent_queue* q = d->ready.front();
        d->ready.pop_front();
        // Every queue in `ready` belongs to `d`; the analysis cannot see
        // that the two names are one mutex.
        q->dispatcher->mutex.AssertHeld();
        q->inReady = false;
        wrk_task* t = q->pending.front();
        q->pending.pop_front();
        ++q->running;
        MakeReady(q);
        d->mutex.Unlock();

        t->function(t->argument);

        Garbage garbage;
        d->mutex.Lock();
        t->queue->dispatcher->mutex.AssertHeld();  // the same mutex again
        --q->running;
        MakeReady(q);
        if (--d->outstanding == 0) d->idle.SignalAll();
        DropTask(t, garbage);
        // The dispatcher outlives its workers: its handle is dropped only
        // after they are joined, so `garbage` never holds it here.
        d->mutex.Unlock();
        garbage.Collect();
        d->mutex.Lock();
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
        Common::MutexLock lock(&d->mutex);
        while (d->outstanding != 0) d->idle.Wait(&d->mutex);
        d->stopping = true;
        d->workAvailable.SignalAll();
    }
    for (std::thread& thread : d->threads) thread.join();
    Garbage garbage;
    Common::MutexLock lock(&d->mutex);
    DropDispatcher(d, garbage);
}

wrk_concurrent_queue* wrk_concurrent_queue_alloc(wrk_dispatcher* d, uint32_t width) {
    auto* q = new wrk_concurrent_queue();
    q->dispatcher = d;
    q->width = width == 0 ? 1 : width;
    Common::MutexLock lock(&d->mutex);
    ++d->refs;
    return q;
}

void wrk_concurrent_queue_release(wrk_concurrent_queue* q) {
    if (q == nullptr) return;
    Garbage garbage;
    Common::MutexLock lock(&q->dispatcher->mutex);
    DropQueue(q, garbage);
}

wrk_task* wrk_concurrent_queue_task_alloc(wrk_concurrent_queue* q, wrk_task_function function, void* argument) {
    auto* t = new wrk_task();
    t->queue = q;
    t->function = function;
    t->argument = argument;
    Common::MutexLock lock(&q->dispatcher->mutex);
    ++q->refs;
    return t;
}

void wrk_task_exec(wrk_task* t) {
    if (t == nullptr) return;
    wrk_dispatcher* d = t->queue->dispatcher;
    Common::MutexLock lock(&d->mutex);
    t->queue->dispatcher->mutex.AssertHeld();  // `d` by another name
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
    Common::MutexLock lock(&t->queue->dispatcher->mutex);
    DropTask(t, garbage);
}

}  // extern "C"
