/* A host of libpendra in plain C99, built against the installed package.
 *
 * It queues two requests into the queue "orders", waits (with a bound) for
 * the queue to drain, and prints what its send callback was given. Then it
 * asks for a manager over a file that cannot be created and prints the
 * error it is handed. Everything the library hands out is freed: a leak
 * checker finds nothing.
 *
 * A real host performs the HTTP exchange in Send with its own HTTP stack;
 * this one answers 200 itself, so it runs without a network.
 *
 * Usage: c_host [folder for the database file]
 * Exits 0 when every step went as described. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <pendra/pendra.h>

/* Shared by the main thread and the library's worker threads. */
typedef struct Host {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int drained;
    int sent;
} Host;

/* Runs on a worker thread. Every pointer in request and queue is valid only
 * until this returns: print or copy what you need, keep no pointer. */
static int32_t Send(void* context, const PNHttpRequest* request, const char* queue) {
    Host* host = context;
    uint32_t i;
    pthread_mutex_lock(&host->lock);
    printf("send  queue %s, method %d, %s\n", queue, (int)request->method, request->url);
    for (i = 0; i < request->headers.count; ++i) {
        printf("      %s: %s\n", request->headers.items[i].name, request->headers.items[i].value);
    }
    if (request->body.size > 0) {
        printf("      body (%u bytes): %.*s\n", (unsigned)request->body.size, (int)request->body.size,
               (const char*)request->body.data);
    }
    ++host->sent;
    pthread_mutex_unlock(&host->lock);
    return 200; /* one of the request's allowed statuses: delivered */
}

/* Runs on a worker thread after a delivery, or inside PNWaitQueue. */
static void Drained(void* context) {
    Host* host = context;
    pthread_mutex_lock(&host->lock);
    host->drained = 1;
    pthread_cond_broadcast(&host->changed);
    pthread_mutex_unlock(&host->lock);
}

/* Waits until Drained has run, for at most `seconds`. */
static int WaitDrained(Host* host, int seconds) {
    struct timespec deadline;
    int result = 0;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&host->lock);
    while (!host->drained && result != ETIMEDOUT) {
        result = pthread_cond_timedwait(&host->changed, &host->lock, &deadline);
    }
    result = host->drained;
    pthread_mutex_unlock(&host->lock);
    return result;
}

/* Prints a serialized error of PNManagerAlloc and frees it. */
static void ShowError(void* error, uint32_t size) {
    char* text = NULL;
    if (error == NULL) return;
    if (PNErrorDescribe(error, size, &text) == PN_OK) {
        printf("error:\n%s", text);
        PNErrorFree(text);
    }
    PNErrorFree(error);
}

static int Deliver(const char* folder, Host* host) {
    PNManagerConfig config = {2 /* threads */, 16 /* batch */, 1 /* retry delay, s */};
    PNManager* manager = NULL;
    void* error = NULL;
    uint32_t errorSize = 0;
    PNHeader headers[] = {{"Content-Type", "application/json"}, {"X-Order", "1"}};
    PNHeaderList headerList = {headers, 2};
    static const char order[] = "{\"item\":\"tea\",\"count\":2}";
    PNBody body = {order, sizeof order - 1};
    int32_t accepted[] = {200, 201};
    PNStatusList allowed = {accepted, 2};
    char path[4096];
    int32_t left = -1;
    int ok = 1;

    snprintf(path, sizeof path, "%s/c-host.db", folder);
    remove(path); /* a fresh file: no requests left from an earlier run */
    if (PNManagerAlloc(&config, path, Send, host, &manager, &error, &errorSize) != PN_OK) {
        ShowError(error, errorSize);
        return 0;
    }
    /* Both calls return once the request is in the database. */
    ok = PNQueueRequest(manager, "orders", 1, "https://shop.example/orders", &headerList, &body, &allowed) == PN_OK &&
         PNQueueRequest(manager, "orders", 3, "https://shop.example/orders/1", NULL, NULL, NULL) == PN_OK;
    /* checkNow: called at once if both are already delivered. */
    ok = ok && PNWaitQueue(manager, "orders", Drained, host, 1) == PN_OK;
    if (ok && !WaitDrained(host, 30)) {
        fprintf(stderr, "the queue did not drain within 30 s\n");
        ok = 0;
    }
    PNCancelWait(manager, "orders", host);
    ok = ok && PNGetQueueSize(manager, "orders", &left) == PN_OK && left == 0;
    PNManagerFree(&manager); /* waits for deliveries in progress */
    remove(path);
    return ok;
}

static int ShowFailedAlloc(const char* folder, Host* host) {
    PNManagerConfig config = {1, 16, 1};
    PNManager* manager = NULL;
    void* error = NULL;
    uint32_t errorSize = 0;
    char path[4096];
    int32_t result;

    snprintf(path, sizeof path, "%s/no-such-folder/c-host.db", folder);
    result = PNManagerAlloc(&config, path, Send, host, &manager, &error, &errorSize);
    printf("PNManagerAlloc over %s gives %d\n", path, (int)result);
    if (result != PN_ERROR_CREATE || error == NULL) {
        PNErrorFree(error);
        return 0;
    }
    ShowError(error, errorSize);
    return 1;
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : ".";
    Host host = {0};
    pthread_condattr_t attributes;
    int ok;

    /* Built against 1.1 (PNVersionString is one of its functions), it runs
       with 1.1 or a later 1.x. */
    printf("libpendra %s, built against %s\n", PNVersionString(), PENDRA_VERSION_STRING);
    pthread_mutex_init(&host.lock, NULL);
    /* The bound of WaitDrained counts on the monotonic clock. */
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&host.changed, &attributes);
    pthread_condattr_destroy(&attributes);

    ok = Deliver(folder, &host);
    printf("%d of 2 requests sent, queue %s\n", host.sent, ok ? "drained" : "NOT drained");
    ok = ok && host.sent == 2 && ShowFailedAlloc(folder, &host);

    pthread_cond_destroy(&host.changed);
    pthread_mutex_destroy(&host.lock);
    printf("%s\n", ok ? "c_host: ok" : "c_host: FAILED");
    return ok ? 0 : 1;
}
