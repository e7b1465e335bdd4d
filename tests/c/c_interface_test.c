/* The public header from C99: record layouts on x86-64, the argument
 * checks of the exported functions, the error functions and a store-only
 * manager. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pendra/pendra.h"

static int failures = 0;

#define CHECK(condition)                                                  \
    do {                                                                  \
        if (!(condition)) {                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

static int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
    (void)context;
    (void)request;
    (void)queueName;
    return 200;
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
    CHECK(sizeof(PNManagerOptions) == 20);
    CHECK(offsetof(PNManagerOptions, size) == 0);
    CHECK(offsetof(PNManagerOptions, flags) == 4);
    CHECK(offsetof(PNManagerOptions, config) == 8);
    CHECK(PN_MANAGER_STORE_ONLY == 1u);
    CHECK(PN_ERROR_BAD_OPTIONS == 14);
}

static void ArgumentChecks(const char* dir) {
    PNManagerConfig config = {2, 4, 1};
    PNManager* manager = NULL;
    PNManager* occupied = (PNManager*)&config;
    void* error = (void*)&config;
    uint32_t errorSize = 77;
    char path[4096];
    snprintf(path, sizeof path, "%s/c-interface-%d.db", dir, (int)rand());
    remove(path);

    CHECK(PNManagerAlloc(NULL, NULL, NULL, NULL, NULL, NULL, NULL) == PN_ERROR_NO_CONFIG);
    CHECK(PNManagerAlloc(&config, path, NULL, NULL, NULL, NULL, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, NULL, NULL, NULL) == PN_ERROR_NO_MANAGER);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &occupied, NULL, NULL) == PN_ERROR_NO_MANAGER);
    CHECK(occupied == (PNManager*)&config);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(error == (void*)&config);
    CHECK(PNManagerAlloc(&config, NULL, Send, NULL, &manager, &error, &errorSize) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(error == NULL);

    error = (void*)&config;
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, &errorSize) == PN_OK);
    CHECK(manager != NULL && error == NULL && errorSize == 77);

    PNQueueList* list = NULL;
    CHECK(PNListQueues(manager, &list) == PN_OK);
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
    snprintf(path, sizeof path, "%s/no-such-folder/c-interface.db", dir);

    CHECK(PNErrorFree(NULL) == PN_OK);
    CHECK(PNErrorDescribe(NULL, 1, &text) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNManagerAlloc(&config, path, Send, NULL, &manager, &error, &errorSize) == PN_ERROR_CREATE);
    CHECK(manager == NULL && error != NULL && errorSize > 1);
    CHECK(PNErrorDescribe(error, errorSize, NULL) == PN_ERROR_MISSING_ARGUMENT);
    CHECK(PNErrorDescribe(error, errorSize - 1, &text) == PN_ERROR_BAD_RECORD);
    CHECK(text == (char*)&config);
    CHECK(PNErrorDescribe(error, errorSize, &text) == PN_OK);
    CHECK(text != (char*)&config && strncmp(text, "0x01B90002 Failed to open database", 34) == 0);
    CHECK(strlen(text) > 0 && text[strlen(text) - 1] == '\n');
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
    options.size = sizeof options - 1;
    options.flags = PN_MANAGER_STORE_ONLY;
    CHECK(PNManagerOpen(&options, path, NULL, NULL, &manager, NULL, NULL) == PN_ERROR_BAD_OPTIONS);
    CHECK(manager == NULL);
    options.size = sizeof options;
    CHECK(PNManagerOpen(&options, path, NULL, NULL, &manager, NULL, NULL) == PN_OK);
    CHECK(PNQueueRequest(manager, "q", 1, "https://x", NULL, NULL, NULL) == PN_OK);
    CHECK(PNGetQueueSize(manager, "q", &size) == PN_OK && size == 1);
    CHECK(PNListQueues(manager, &list) == PN_OK);
    CHECK(list != NULL && list->count == 1 && strcmp(list->names[0], "q") == 0);
    CHECK(PNQueuesFree(list) == PN_OK);
    CHECK(PNManagerFree(&manager) == PN_OK && manager == NULL);
    remove(path);
}

int main(int argc, char** argv) {
    Layouts();
    ArgumentChecks(argc > 1 ? argv[1] : "/tmp");
    ErrorFunctions(argc > 1 ? argv[1] : "/tmp");
    StoreOnly(argc > 1 ? argv[1] : "/tmp");
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C interface: all checks passed\n");
    return 0;
}
