/* The public header from C99: its version and the library's, record
 * layouts on x86-64, the argument
 * checks of the exported functions, the error functions, a store-only
 * manager, and a manager with a retry policy whose records are filled from
 * C. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "pendra/pendra.h"

/* Counted across the test functions; main turns a nonzero count into exit status 1. */
static int failures = 0;

/* A failed check is printed and counted, but the function goes on, so code that depends on a
   checked pointer has to test it again. The condition is evaluated once, which allows calls with
   side effects inside it. */
#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

/* Gives PNManagerAlloc the callback it insists on. The tests that pass it never queue a request
   successfully. */
static int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
    (void)context;
    (void)request;
    (void)queueName;
    return 200;
}

/* Parks the request at its first attempt. The status and the detail text returned here are what
   PolicyFromC expects to find in the listing. */
static int32_t SendEx(void* context, const PNHttpRequest* request, const char* queueName, const char* requestId,
                      PNSendOutcome* outcome) {
    /* The context is the address of the `calls` counter that PolicyFromC passes to PNManagerOpen. */
    int* calls = (int*)context;
    (void)request;
    (void)queueName;
    (void)requestId;
    ++*calls;
    outcome->action = PN_OUTCOME_PARK;
    snprintf(outcome->detail, sizeof outcome->detail, "%s", "from C");
    return 404;
}

static void Layouts(void) {
    CHECK(sizeof(PNManagerConfig) == 12);
    CHECK(offsetof(PNManagerConfig, threadCount) == 0);
    CHECK(offsetof(PNManagerConfig, batchSize) == 4);
    CHECK(offsetof(PNManagerConfig, retryDelay) == 8);
    CHECK(sizeof(PNHeader) == 16 && offsetof(PNHeader, value) == 8);
    CHECK(sizeof(PNHeaderList) == 16 && offsetof(PNHeaderList, count) == 8);
    CHECK(sizeof(PNBody) == 16 && offsetof(PNBody, size) == 8);
    CHECK(sizeof(PNStatusList) == 16 && offsetof(PNStatusList, count) == 8);
    CHECK(sizeof(PNQueueList) == 16 && offsetof(PNQueueList, count) == 8);
    CHECK(sizeof(PNHttpRequest) == 48);
    CHECK(offsetof(PNHttpRequest, method) == 0);
    CHECK(offsetof(PNHttpRequest, url) == 8);
    CHECK(offsetof(PNHttpRequest, headers) == 16);
    CHECK(offsetof(PNHttpRequest, body) == 32);
    CHECK(offsetof(PNManagerOptions, size) == 0);
    CHECK(offsetof(PNManagerOptions, flags) == 4);
    CHECK(offsetof(PNManagerOptions, config) == 8);
    CHECK(PN_MANAGER_STORE_ONLY == 1u);
    CHECK(PN_ERROR_BAD_OPTIONS == 14);
    CHECK(sizeof(PNSendOutcome) == 140);
    CHECK(offsetof(PNSendOutcome, action) == 4 && offsetof(PNSendOutcome, retryAfterMs) == 8);
    CHECK(offsetof(PNSendOutcome, detail) == 12);
    CHECK(offsetof(PNManagerOptions, flags) == 4 && offsetof(PNManagerOptions, config) == 8);
    CHECK(offsetof(PNManagerOptions, sendEx) == 24 && offsetof(PNManagerOptions, firstDelayMs) == 32);
    CHECK(offsetof(PNManagerOptions, maxDelayMs) == 36 && offsetof(PNManagerOptions, maxAttempts) == 40);
    CHECK(offsetof(PNManagerOptions, maxAgeMs) == 48 && sizeof(PNManagerOptions) == 56);
    CHECK(offsetof(PNQueueState, headId) == 16 && offsetof(PNQueueState, headLastStatus) == 56);
    CHECK(offsetof(PNQueueState, headLastTime) == 64 && offsetof(PNQueueState, headLastDetail) == 72);
    CHECK(offsetof(PNQueueState, nextAttemptMs) == 200 && offsetof(PNQueueState, oldestAgeMs) == 208);
    CHECK(offsetof(PNQueueState, stopped) == 216 && offsetof(PNQueueState, stoppedRowid) == 224);
    CHECK(offsetof(PNQueueState, stoppedReason) == 232 && offsetof(PNQueueState, mode) == 488);
    CHECK(offsetof(PNQueueState, held) == 492 && offsetof(PNQueueState, heldId) == 496);
    CHECK(offsetof(PNQueueState, heldStatus) == 536 && offsetof(PNQueueState, heldDetail) == 544);
    CHECK(sizeof(PNQueueState) == 672 && PN_QUEUE_HOLD == 0 && PN_QUEUE_SKIP == 1);
    CHECK(PN_MANAGER_QUEUES_SKIP == 4u && PN_ERROR_QUEUE_MODE == 22);
    CHECK(offsetof(PNRequestInfo, id) == 8 && offsetof(PNRequestInfo, url) == 24);
    CHECK(offsetof(PNRequestInfo, creationTime) == 32 && offsetof(PNRequestInfo, bodySize) == 40);
    CHECK(offsetof(PNRequestInfo, lastTime) == 56 && offsetof(PNRequestInfo, lastDetail) == 64);
    CHECK(offsetof(PNRequestInfo, headers) == 72 && sizeof(PNRequestInfo) == 80);
    CHECK(sizeof(PNRequestList) == 16 && offsetof(PNRequestList, count) == 8);
}

/* The header's version is the project's (PENDRA_PROJECT_VERSION, from the
 * build), and the library that runs is the one built with it. */
static void Versions(void) {
    char parts[32];
    snprintf(parts, sizeof parts, "%d.%d.%d", PENDRA_VERSION_MAJOR, PENDRA_VERSION_MINOR, PENDRA_VERSION_PATCH);
    CHECK(strcmp(parts, PENDRA_VERSION_STRING) == 0);
    CHECK(strcmp(PENDRA_VERSION_STRING, PENDRA_PROJECT_VERSION) == 0);
    CHECK(PENDRA_VERSION_NUMBER == PENDRA_VERSION_MAJOR * 1000000 + PENDRA_VERSION_MINOR * 1000 + PENDRA_VERSION_PATCH);
    CHECK(PNVersionNumber() == PENDRA_VERSION_NUMBER);
    CHECK(PNVersionString() != NULL && strcmp(PNVersionString(), PENDRA_VERSION_STRING) == 0);
}

/* Carries the drain signal from the callback to the waiting test; `drained` is read and written
   under the mutex. */
struct Drain {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int drained;
};

static void Drained(void* context) {
    struct Drain* drain = (struct Drain*)context;
    pthread_mutex_lock(&drain->mutex);
    /* Set under the lock, so that the signal cannot fall between the waiter's test of the flag and
       its wait. */
    drain->drained = 1;
    pthread_cond_broadcast(&drain->changed);
    pthread_mutex_unlock(&drain->mutex);
}

/* Waits at most 20 s for the drain. */
static int WaitDrained(struct Drain* drain) {
    struct timespec deadline;
    int drained;
    /* A condition variable with default attributes measures its deadline on the realtime clock, so
       the deadline has to come from that clock too. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&drain->mutex);
    /* Loops because a wait may wake without a signal. A drain that has already happened skips the
       wait, and a timeout returns nonzero and ends the loop. */
    while (!drain->drained && pthread_cond_timedwait(&drain->changed, &drain->mutex, &deadline) == 0) {
    }
    /* The flag decides, not the wait's result: after a timeout it is still 0 unless the drain
       arrived at the last moment. */
    drained = drain->drained;
    pthread_mutex_unlock(&drain->mutex);
    return drained;
}

/* A manager with a policy: the outcome parks the request, which the
 * listing and the state show and PNRemoveRequest removes. */
static void PolicyFromC(const char* dir) {
    PNManagerOptions options;
    PNManager* manager = NULL;
    PNQueueState state;
    PNRequestList* list = NULL;
    int calls = 0;
    /* Starts at a value the queue cannot have, so the later test for 0 shows that the call wrote
       it. */
    int32_t size = -1;
    struct Drain drain = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    char path[4096];
    /* Room for the 36 characters of a dashed id and the terminator. It stays empty if the listing
       fails. */
    char id[40] = "";
    const PNBody body = {"abc", 3};
    /* rand is never seeded here, so each run builds the same names; a file left by an earlier run
       has to be removed first. */
    snprintf(path, sizeof path, "%s/c-interface-policy-%d.db", dir, (int)rand());
    remove(path);
    /* Zeroes the fields that are not set below, such as the delays and the flags. */
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.config.threadCount = 1;
    options.config.batchSize = 4;
    options.config.retryDelay = 1;
    options.sendEx = SendEx;
    /* More than one attempt is allowed, so the later count of one call shows that parking ended
       the attempts. */
    options.maxAttempts = 3;

    CHECK(PNManagerOpen(NULL, path, NULL, NULL, &manager, NULL, NULL) == PN_ERROR_NO_CONFIG);
    /* A record of 8 bytes would end just where the config begins, so it must be refused although
       the fields are filled in. */
    options.size = 8;
    CHECK(PNManagerOpen(&options, path, NULL, &calls, &manager, NULL, NULL) == PN_ERROR_BAD_OPTIONS);
    options.size = sizeof options;
    /* The plain send callback may be null here because options.sendEx is set. */
    CHECK(PNManagerOpen(&options, path, NULL, &calls, &manager, NULL, NULL) == PN_OK);
    CHECK(PNQueueRequest(manager, "q", 1, "https://example.test/c", NULL, &body, NULL) == PN_OK);
    /* Parked at the first attempt: the queue drains with it. */
    CHECK(PNWaitQueue(manager, "q", Drained, &drain, 1) == PN_OK);
    CHECK(WaitDrained(&drain));
    /* The wait is named by the same context pointer it was registered with. */
    CHECK(PNCancelWait(manager, "q", &drain) == PN_OK);
    /* The parked request no longer counts towards the queue's size, though the listing below still
       finds it. */
    CHECK(PNGetQueueSize(manager, "q", &size) == PN_OK && size == 0);
    memset(&state, 0, sizeof state);
    /* The caller states the record's size before the call; the wrong size further down is refused. */
    state.size = sizeof state;
    CHECK(PNGetQueueState(manager, "q", &state) == PN_OK);
    /* With nothing pending, no next attempt is scheduled, which is reported as -1. */
    CHECK(calls == 1 && state.parked == 1 && state.pending == 0 && state.nextAttemptMs == -1);

    CHECK(PNListRequests(manager, NULL, 0, 10, &list) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNListRequests(manager, "q", 0, 10, &list) == PN_OK);
    CHECK(list != NULL && list->count == 1);
    /* CHECK does not leave the function, so the pointer and the count are tested again before the
       item is read. */
    if (list != NULL && list->count == 1) {
        const PNRequestInfo* info = list->items[0];
        CHECK(info->size == sizeof(PNRequestInfo) && info->state == PN_REQUEST_PARKED);
        CHECK(info->attempts == 1 && info->lastStatus == 404 && strcmp(info->lastDetail, "from C") == 0);
        CHECK(strcmp(info->url, "https://example.test/c") == 0 && info->bodySize == 3 && info->type == 1);
        /* Copied out because the item belongs to the list, which is freed next, while the id is
           needed for the removal. */
        snprintf(id, sizeof id, "%s", info->id);
    }
    CHECK(PNRequestsFree(list) == PN_OK);
    CHECK(PNRequestsFree(NULL) == PN_OK);
    /* Cleared so that the next check cannot pass on the freed pointer. */
    list = NULL;
    /* The third argument skips entries: with one request stored, 0 lists it and 1 gives an empty
       list, which is still an object to free. */
    CHECK(PNListRequests(manager, "q", 1, 10, &list) == PN_OK);
    CHECK(list != NULL && list->count == 0 && list->items == NULL);
    PNRequestsFree(list);

    CHECK(PNRemoveRequest(manager, "q", NULL) == PN_ERROR_MISSING_ARGUMENT);
    /* Text that is not an id counts as not found, not as a missing argument. */
    CHECK(PNRemoveRequest(manager, "q", "not an id") == PN_ERROR_NOT_FOUND);
    /* The wrong queue is tried before the right one, while the request still exists; the refusal
       therefore comes from the queue name. */
    CHECK(PNRemoveRequest(manager, "other", id) == PN_ERROR_NOT_FOUND);
    CHECK(PNRemoveRequest(manager, "q", id) == PN_OK);
    CHECK(PNRequeueRequest(manager, "q", id) == PN_ERROR_NOT_FOUND);
    /* A null id is accepted here, unlike in PNRemoveRequest, and succeeds even though nothing is
       parked any more. */
    CHECK(PNRequeueRequest(manager, "q", NULL) == PN_OK);
    CHECK(PNRetryQueue(manager, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNRetryQueue(manager, "q") == PN_OK);
    CHECK(PNGetQueueState(manager, "q", NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNGetQueueState(NULL, "q", &state) == PN_ERROR_NO_MANAGER);
    state.size = 4;
    CHECK(PNGetQueueState(manager, "q", &state) == PN_ERROR_BAD_RECORD_SIZE);
    CHECK(PNManagerFree(&manager) == PN_OK);
    /* The file is deleted after the manager that uses it has been freed. */
    remove(path);
}

static void ArgumentChecks(const char* dir) {
    PNManagerConfig config = {2, 4, 1};
    PNManager* manager = NULL;
    /* A non-null pointer that is merely compared, standing for a slot that already holds a
       manager. */
    PNManager* occupied = (PNManager*)&config;
    /* A non-null start value shows whether a call cleared the slot or left it alone. */
    void* error = (void*)&config;
    uint32_t errorSize = 77;
    char path[4096];
    snprintf(path, sizeof path, "%s/c-interface-%d.db", dir, (int)rand());
    remove(path);

    CHECK(PNManagerAlloc(NULL, NULL, NULL, NULL, NULL, NULL, NULL) == PN_ERROR_NO_CONFIG);
    CHECK(PNManagerAlloc(&config, path, NULL, NULL, NULL, NULL, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, NULL, NULL, NULL) == PN_ERROR_NO_MANAGER);
    /* A slot that is not null is refused and keeps its value, so a live manager is not
       overwritten. */
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &occupied, NULL, NULL) == PN_ERROR_NO_MANAGER);
    CHECK(occupied == (PNManager*)&config);
    /* An error slot without a size slot is refused before anything is written to it. */
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(error == (void*)&config);
    /* With both slots given, the error is reset to null even though the call fails on the missing
       path: an argument error comes back as a code alone. */
    CHECK(PNManagerAlloc(&config, NULL, Send, NULL, &manager, &error, &errorSize) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(error == NULL);

    /* Made non-null again to show that success clears it as well; the size keeps its 77. */
    error = (void*)&config;
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, &errorSize) == PN_OK);
    CHECK(manager != NULL && error == NULL && errorSize == 77);

    PNQueueList* list = NULL;
    CHECK(PNListQueues(manager, &list) == PN_OK);
    /* No queues still gives a list object, with a count of 0 and no name array. */
    CHECK(list != NULL && list->count == 0 && list->names == NULL);
    CHECK(PNQueuesFree(list) == PN_OK);
    CHECK(PNQueuesFree(NULL) == PN_OK);

    int32_t size = 5;
    CHECK(PNGetQueueSize(NULL, "q", &size) == PN_ERROR_NO_MANAGER);
    CHECK(PNGetQueueSize(manager, NULL, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNListQueues(manager, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNQueueRequest(NULL, "q", 1, "https://x", NULL, NULL, NULL) == PN_ERROR_NO_MANAGER);
    CHECK(PNQueueRequest(manager, "q", 1, NULL, NULL, NULL, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNQueueRequest(manager, NULL, 1, "https://x", NULL, NULL, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNCleanupQueue(manager, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNWaitQueue(manager, NULL, NULL, NULL, 0) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNCancelWait(NULL, "q", NULL) == PN_ERROR_NO_MANAGER);

    CHECK(PNManagerFree(&manager) == PN_OK);
    CHECK(manager == NULL);
    /* The first call set the pointer to null, and freeing a null manager succeeds; what is refused
       is a null address of the pointer. */
    CHECK(PNManagerFree(&manager) == PN_OK);
    CHECK(PNManagerFree(NULL) == PN_ERROR_NO_MANAGER);
    remove(path);
}

/* A failed construction from C: the error is described and freed with the
 * library's own functions. */
static void ErrorFunctions(const char* dir) {
    PNManagerConfig config = {1, 4, 1};
    PNManager* manager = NULL;
    void* error = NULL;
    uint32_t errorSize = 0;
    char* text = (char*)&config;
    char path[4096];
    /* The folder does not exist, so the database cannot be opened and the construction fails with
       an error record. */
    snprintf(path, sizeof path, "%s/no-such-folder/c-interface.db", dir);

    CHECK(PNErrorFree(NULL) == PN_OK);
    CHECK(PNErrorDescribe(NULL, 1, &text) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, &errorSize) == PN_ERROR_CREATE);
    /* A size above 1 also keeps errorSize - 1 below from being zero. */
    CHECK(manager == NULL && error != NULL && errorSize > 1);
    CHECK(PNErrorDescribe(error, errorSize, NULL) == PN_ERROR_MISSING_ARGUMENT);
    /* A size that is one byte short is refused, and the output pointer must stay untouched. */
    CHECK(PNErrorDescribe(error, errorSize - 1, &text) == PN_ERROR_BAD_RECORD);
    CHECK(text == (char*)&config);
    CHECK(PNErrorDescribe(error, errorSize, &text) == PN_OK);
    /* The 34 characters compared are the code, 10 long, a blank and the 23 of the message's start.
       The code is kOpenDatabaseError. */
    CHECK(text != (char*)&config && strncmp(text, "0x01B90002 Failed to open database", 34) == 0);
    /* The length is tested first, because an empty text would make the index wrap around. */
    CHECK(strlen(text) > 0 && text[strlen(text) - 1] == '\n');
    /* The description is a separate allocation from the record; each is released with its own
       PNErrorFree. */
    CHECK(PNErrorFree(text) == PN_OK);
    CHECK(PNErrorFree(error) == PN_OK);
}

/* A store-only manager from C, with no send callback: it stores, counts
 * and lists; a record of an unknown size is refused. */
static void StoreOnly(const char* dir) {
    PNManagerOptions options;
    PNManager* manager = NULL;
    PNQueueList* list = NULL;
    int32_t size = -1;
    char path[4096];
    snprintf(path, sizeof path, "%s/c-store-only-%d.db", dir, (int)rand());
    remove(path);

    memset(&options, 0, sizeof options);
    /* The config ends at 8 + 12 = 20, so 19 cuts off its last byte. */
    options.size = 19; /* shorter than the record's first version */
    options.flags = PN_MANAGER_STORE_ONLY;
    CHECK(PNManagerOpen(&options, path, NULL, NULL, &manager, NULL, NULL) == PN_ERROR_BAD_OPTIONS);
    CHECK(manager == NULL);
    options.size = sizeof options;
    /* The store-only flag is what lets both send callbacks be null. */
    CHECK(PNManagerOpen(&options, path, NULL, NULL, &manager, NULL, NULL) == PN_OK);
    CHECK(PNQueueRequest(manager, "q", 1, "https://x", NULL, NULL, NULL) == PN_OK);
    /* Nothing sends in this mode, so the request is still there to be counted. */
    CHECK(PNGetQueueSize(manager, "q", &size) == PN_OK && size == 1);
    CHECK(PNListQueues(manager, &list) == PN_OK);
    CHECK(list != NULL && list->count == 1 && strcmp(list->names[0], "q") == 0);
    CHECK(PNQueuesFree(list) == PN_OK);
    CHECK(PNManagerFree(&manager) == PN_OK && manager == NULL);
    remove(path);
}

int main(int argc, char** argv) {
    Versions();
    Layouts();
    ArgumentChecks(argc > 1 ? argv[1] : "/tmp");
    ErrorFunctions(argc > 1 ? argv[1] : "/tmp");
    StoreOnly(argc > 1 ? argv[1] : "/tmp");
    PolicyFromC(argc > 1 ? argv[1] : "/tmp");
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
