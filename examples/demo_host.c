/* A small host: creates a manager on a database file, lists its queues and
 * frees it. */
#include <stdio.h>
#include <stdlib.h>

#include "pendra/pendra.h"

/* Nothing is queued in this program, so this runs only for requests the database file already
   holds. It answers 200 without any HTTP exchange. */
static int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
    (void)context;
    printf("send %s to %s\n", queueName, request->url);
    return 200;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "demo.db";
    /* Four worker threads, a batch of 16 and a retry delay of 5 seconds. */
    PNManagerConfig config = {4, 16, 5};
    PNManager* manager = NULL;
    void* error = NULL;
    uint32_t errorSize = 0;
    int32_t rc = PNManagerAlloc(&config, path, Send, NULL, &manager, &error, &errorSize);
    if (rc != PN_OK) {
        fprintf(stderr, "PNManagerAlloc failed with %d (%u bytes of error)\n", (int)rc, (unsigned)errorSize);
        return 1;
    }
    PNQueueList* list = NULL;
    rc = PNListQueues(manager, &list);
    if (rc != PN_OK) {
        fprintf(stderr, "PNListQueues failed with %d\n", (int)rc);
        PNManagerFree(&manager);
        return 1;
    }
    printf("%u queue(s) in %s\n", (unsigned)list->count, path);
    for (uint32_t i = 0; i < list->count; ++i) printf("  %s\n", list->names[i]);
    /* The names are read through the list, so it is released after they are printed and before the
       manager goes. */
    PNQueuesFree(list);
    PNManagerFree(&manager);
    return 0;
}
