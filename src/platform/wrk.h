// The task-queue layer: a fixed pool of worker threads (the dispatcher),
// serial work queues on it, and tasks.
//
// What callers may rely on:
// - Tasks of one concurrent queue run one after another, in the order they
//   were executed; tasks of different queues run in parallel.
// - wrk_task_exec only schedules: the task never runs on the calling thread,
//   so it may be called while holding a lock the task takes.
// - After wrk_task_exec the function is called exactly once, on a worker
//   thread, with the task's argument.
// - Any handle may be released while its tasks are pending or running; a
//   pending task still runs.
// - wrk_dispatcher_wait_all_and_free returns only after every executed task
//   has finished (tasks executed meanwhile included), then joins the threads.
//   It must not be called from a worker thread of the same dispatcher.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wrk_dispatcher wrk_dispatcher;
typedef struct wrk_concurrent_queue wrk_concurrent_queue;
typedef struct wrk_task wrk_task;
typedef int (*wrk_task_function)(void* argument);

// A thread count of 0 is taken as 1, so executed tasks always run. Null,
// with errno set, when memory or a thread could not be had; the threads
// already started are then stopped and joined.
wrk_dispatcher* wrk_dispatcher_alloc(uint32_t threadCount);
void wrk_dispatcher_wait_all_and_free(wrk_dispatcher* dispatcher);

// `width` is the number of tasks of the queue that may run at once; the
// engine always asks for 1, and 0 is taken as 1.
wrk_concurrent_queue* wrk_concurrent_queue_alloc(wrk_dispatcher* dispatcher, uint32_t width);
void wrk_concurrent_queue_release(wrk_concurrent_queue* queue);

wrk_task* wrk_concurrent_queue_task_alloc(wrk_concurrent_queue* queue, wrk_task_function function, void* argument);
// A task is executed at most once; a second exec is ignored.
void wrk_task_exec(wrk_task* task);
void wrk_task_release(wrk_task* task);

#ifdef __cplusplus
}
#endif
