/*
 * pendra.h: deferred, durable and ordered delivery of HTTP requests.
 *
 * This header is the whole public contract of libpendra. It compiles as C99
 * and as C++.
 *
 * Conventions
 * - A manager is an opaque handle created by PNManagerAlloc (or
 *   PNManagerOpen) and destroyed by PNManagerFree. Every request submitted to it is written to its SQLite
 *   database before PNQueueRequest returns, and stays there until its send
 *   callback answers with one of the request's allowed statuses.
 * - Each named queue delivers strictly one request at a time, oldest first,
 *   on the manager's worker threads. A refused attempt suspends the queue for
 *   the retry delay; then the same request is tried again, without limit
 *   (under a retry policy of PNManagerOpen: after the policy's delay, until
 *   its limits park the request).
 * - Every function returns a PNResult code; 0 (PN_OK) is success, save
 *   PNVersionNumber and PNVersionString, which cannot fail. On failure
 *   the out-parameters keep their values, except *error of PNManagerAlloc
 *   and PNManagerOpen.
 * - Strings are NUL-terminated UTF-8. The library keeps no pointer passed to
 *   it once the call has returned, except `send` and `context` of
 *   PNManagerAlloc and PNManagerOpen, which must stay valid until
 *   PNManagerFree has returned.
 * - Memory handed to the host is the host's: a PNQueueList is released with
 *   PNQueuesFree, a PNRequestList with PNRequestsFree; the serialized error
 *   of PNManagerAlloc (or PNManagerOpen) and the text of PNErrorDescribe
 *   with PNErrorFree (C++ hosts may also delete[] the serialized error, an
 *   array of bytes).
 * - Threads: all functions may be called from any thread, concurrently on one
 *   handle, except PNManagerFree, which must not overlap any other call on
 *   the same handle and must not be called from a callback of that manager.
 *
 * Delivery guarantee
 * - At least once: a request for which PNQueueRequest returned 0 is
 *   delivered, by this manager or by the next one on the file, even when
 *   the process dies first or the machine loses power (every commit syncs
 *   the file, its rollback journal and their directory, or for a file in
 *   WAL mode the WAL, before a call that wrote returns). Under a retry
 *   policy that parks (PNManagerOpen), it is delivered or parked: a parked
 *   request is kept in the file, in its queue's order, never sent, until
 *   PNRequeueRequest puts it back (it is then delivered like any other) or
 *   PNRemoveRequest or PNCleanupQueue removes it. A manager of
 *   PNManagerAlloc parks nothing and leaves parked requests alone. What
 *   comes after a parked request depends on its queue's mode (PNQueueMode):
 *   in a PN_QUEUE_HOLD queue (the default) nothing stored after it is sent
 *   until it is requeued or removed, by any manager, so a receiver never
 *   sees a later request before it; a PN_QUEUE_SKIP queue delivers the
 *   requests behind it.
 * - A request removed from the file is not sent again once the send in
 *   progress (if any) has returned: by PNRemoveRequest or PNCleanupQueue,
 *   or by another program deleting its row, which every manager checks
 *   before each retry.
 * - Exactly once, save for one request per queue in two cases, when that
 *   request is sent again by the next manager on the file: the process dies
 *   between an accepted send and the delete of its row, or the manager is
 *   freed while the database still refuses that delete (as a process that
 *   died would, it leaves the row). A delete the database refuses (another
 *   program reading the file, for instance) is retried after pauses (see
 *   Pauses below); meanwhile the queue sends nothing else
 *   (the worker threads serve the other queues) and this manager never
 *   sends that request again.
 * - In acknowledgement order per queue: the order in which PNQueueRequest
 *   returned 0, whatever the system clock does between submissions. Queues
 *   deliver concurrently, in no set order between them. Each stored request
 *   follows the row with the largest rowid; while that rowid is the largest
 *   the file allows (2^63-1, a row another program wrote), PNQueueRequest
 *   returns 6 and stores nothing.
 * - One manager per file: while a manager lives, a second PNManagerAlloc (or
 *   PNManagerOpen) on the same path (symbolic links resolved), in this
 *   process or another, fails with 2, also when the file was removed or
 *   replaced meanwhile; a file with a second name (a hard link) is refused
 *   whatever the name. So does a manager of an earlier build of this library
 *   that holds the file (one that took an flock on the database file
 *   itself, as the kernel's table of locks shows); those builds do not see
 *   this build's lock. The lock is an
 *   flock on a file of the library's own beside the database, named after
 *   it with "-pendra-lock" appended (mode 0600, or beside a file shared with
 *   a group the file's group and mode without the bits for others; left in
 *   place); it is not
 *   inherited by programs the host executes, and the operating system lets
 *   go of it when the process dies. The library never opens or closes a
 *   descriptor of the database file outside SQLite, so the host's own SQLite
 *   connections to it keep their locks. Other programs may still read and
 *   write its rows. A manager whose file was removed or replaced fails every
 *   later write (PNQueueRequest gives 6) and acknowledges nothing more.
 * - A stored row this library cannot read stops at most its own queue: an
 *   id that is not text of a GUID (hexadecimal digits 8-4-4-4-12, in either
 *   case); headers that are not a text of blanks only (none), JSON null or
 *   a whole JSON object; a URL or headers beyond PN_MOST_URL_BYTES,
 *   PN_MOST_HEADERS or PN_MOST_HEADER_BYTES (a headers text is refused
 *   unread beyond 6 bytes per byte of PN_MOST_HEADER_BYTES, the most JSON
 *   escaping makes of it); allowed statuses with a comma-separated piece
 *   that does not begin with a signed 32-bit decimal; a NULL URL, headers,
 *   allowed statuses or creation time. The row stays
 *   in the file as it is, never deleted, and its queue sends nothing more
 *   (the rows before it in the same read of up to batchSize rows wait with
 *   it); every other queue delivers. The queue reads again after each pause
 *   delay, so it goes on once the row is mended or removed. Two rows whose
 *   ids are one GUID in different cases are never held at once: the second
 *   waits like such a row until the first is deleted.
 *
 * Pauses
 * - A refused attempt waits the retry delay (of the config, or the policy's),
 *   0 included: a retry delay of 0 tries the request again at once.
 * - Every other wait of a queue is a pause of the library's own: a delete
 *   the database refuses, a read of the file that fails (a row it cannot
 *   read, a refill), and an attempt the callback declines
 *   (PN_OUTCOME_NOT_ATTEMPTED). A pause is 100 ms at first and doubles
 *   while the queue keeps meeting such failures in a row, up to the larger
 *   of 100 ms and the first retry delay; so no queue spins on a failure
 *   that no attempt earned, whatever its retry delay.
 */
#ifndef PENDRA_PENDRA_H
#define PENDRA_PENDRA_H

#include <stdint.h>

/* The version of this header. PENDRA_VERSION_NUMBER is
 * MAJOR * 1000000 + MINOR * 1000 + PATCH, so that versions compare as
 * numbers; PNVersionNumber gives the running library's (which may be later
 * than the header a host was built with, of the same major version). 1.1
 * adds the functions of the version node PENDRA_2 (PNManagerOpen onwards). */
#define PENDRA_VERSION_MAJOR 1
#define PENDRA_VERSION_MINOR 1
#define PENDRA_VERSION_PATCH 0
#define PENDRA_VERSION_NUMBER 1001000
#define PENDRA_VERSION_STRING "1.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the exported functions. */
enum PNResult {
    PN_OK = 0,
    PN_ERROR_NO_CONFIG = 1,        /* PNManagerAlloc: config is null (PNManagerOpen: options) */
    PN_ERROR_CREATE = 2,           /* PNManagerAlloc, PNManagerOpen: out of memory or construction failed */
    PN_ERROR_NO_MANAGER = 3,       /* no handle, or PNManagerAlloc's *manager already occupied */
    PN_ERROR_MISSING_ARGUMENT = 4, /* a required pointer is null */
    PN_ERROR_BAD_URL = 5,          /* PNQueueRequest: the URL does not match the URL pattern */
    PN_ERROR_QUEUE_REQUEST = 6,    /* PNQueueRequest: the request was not taken (nothing stored) */
    PN_ERROR_CLEANUP = 7,          /* PNCleanupQueue failed */
    PN_ERROR_QUEUE_SIZE = 8,       /* PNGetQueueSize failed */
    PN_ERROR_LIST = 9,             /* PNListQueues failed */
    PN_ERROR_WAIT = 10,            /* PNWaitQueue failed */
    PN_ERROR_CANCEL_WAIT = 11,     /* PNCancelWait failed */
    PN_ERROR_BAD_RECORD = 12,      /* PNErrorDescribe: the bytes are not one complete serialized error */
    PN_ERROR_DESCRIBE = 13,        /* PNErrorDescribe: out of memory */
    PN_ERROR_BAD_OPTIONS = 14,     /* PNManagerOpen: a size or flag of the options this library does not know */
    PN_ERROR_QUEUE_STATE = 15,     /* PNGetQueueState failed */
    PN_ERROR_LIST_REQUESTS = 16,   /* PNListRequests failed */
    PN_ERROR_NOT_FOUND = 17,       /* PNRemoveRequest, PNRequeueRequest: no such request in the queue */
    PN_ERROR_REMOVE = 18,          /* PNRemoveRequest failed */
    PN_ERROR_REQUEUE = 19,         /* PNRequeueRequest failed */
    PN_ERROR_RETRY = 20,           /* PNRetryQueue failed */
    PN_ERROR_BAD_RECORD_SIZE = 21, /* a record's size field is one this library does not know */
    PN_ERROR_QUEUE_MODE = 22       /* PNSetQueueMode: an unknown mode, or the mode could not be stored */
};

/* The most a request may carry beside its body, far beyond any real one:
 * header entries, the bytes of their names and values together, and the
 * bytes of its URL (libcurl's own limit on a URL it is given, 8,000,000
 * bytes in 7.88). PNQueueRequest gives 6 for a request beyond them, and a
 * stored row beyond them (one another program wrote) cannot be read. */
#define PN_MOST_HEADERS 1000u
#define PN_MOST_HEADER_BYTES 1048576u
#define PN_MOST_URL_BYTES 8000000u

/* Opaque manager handle. */
typedef struct PNManager PNManager;

/* Creation parameters, read once by PNManagerAlloc. */
typedef struct PNManagerConfig {
    uint32_t threadCount; /* worker threads delivering requests (0 is taken as 1); one thread more
                             commits the deletes of delivered requests, so that no send waits for them */
    uint32_t batchSize;   /* most requests one queue holds in memory; also the row limit of each read
                             (0 is taken as 1). Beyond its first request a queue also holds only
                             while their bodies, URLs and headers add up to at most 1 MiB: large
                             requests wait in the file, not in memory */
    uint32_t retryDelay;  /* seconds a queue stays suspended after a refused attempt, measured from the
                             refusal on a monotonic clock (setting the system clock moves no retry) */
} PNManagerConfig;

typedef struct PNHeader {
    const char* name;  /* UTF-8 */
    const char* value; /* UTF-8 */
} PNHeader;

typedef struct PNHeaderList {
    const PNHeader* items;
    uint32_t count;
} PNHeaderList;

typedef struct PNBody {
    const void* data;
    uint32_t size; /* bytes */
} PNBody;

/* HTTP statuses that count as delivered. */
typedef struct PNStatusList {
    const int32_t* items;
    uint32_t count;
} PNStatusList;

/* Result of PNListQueues; release it with PNQueuesFree. */
typedef struct PNQueueList {
    char** names; /* count UTF-8 names; null when count is 0 */
    uint32_t count;
} PNQueueList;

/* Method codes of PNHttpRequest, from the request type given to PNQueueRequest. */
enum PNMethod {
    PN_METHOD_DEFAULT = 2, /* any type other than 1, 2 and 3 */
    PN_METHOD_TYPE1 = 3,   /* type 1 */
    PN_METHOD_TYPE2 = 4,   /* type 2 */
    PN_METHOD_TYPE3 = 15   /* type 3 */
};

/* One delivery attempt as the send callback sees it. Every pointer in it is
 * valid only until the callback returns; the callback must not write through
 * them. */
typedef struct PNHttpRequest {
    int32_t method;       /* a PNMethod code */
    const char* url;      /* UTF-8 */
    PNHeaderList headers; /* ordered by name (bytewise); items null when count is 0 */
    PNBody body;          /* data null and size 0 when the body is empty */
} PNHttpRequest;

/* Performs one HTTP exchange and returns its status. Called on a worker
 * thread with no lock of the library held; calls for one queue never overlap
 * and follow the queue's order. A status in the request's allowed list means
 * delivered; anything else (negative values included) means "try again after
 * the retry delay". No call starts before PNManagerAlloc (or PNManagerOpen)
 * has stored the new handle in *manager, so the callback may call any
 * function of its manager through it, except PNManagerFree. */
typedef int32_t (*PNSendCallback)(void* context, const PNHttpRequest* request, const char* queueName);

/* Told that a queue has drained. Called with no lock of the library held, on
 * a thread of the library after a delivery, or on the calling thread inside
 * PNWaitQueue and PNCleanupQueue. */
typedef void (*PNWaitCallback)(void* context);

/* Creates a manager over the SQLite file at databasePath (created when
 * missing) and resumes every queue stored in it.
 * - The file holds every request's body and headers: a new one is created
 *   with mode 0600 whatever the umask (SQLite gives its journal, WAL and
 *   shared-memory files the same mode). An existing file is refused with 2,
 *   the error naming the path and the reason, when it is not a regular
 *   file, has more than one name (hard links), belongs to a user other than
 *   the process's (effective) user or root, or other users may write it; a
 *   file shared with a group (g+rw) is used, also one of another user of
 *   that group when the process is in it. The path is a file name, never an
 *   SQLite URI.
 * - Its folders count as much as the file (as ssh's StrictModes): the path
 *   is refused with 2, the error naming the folder and the reason, unless
 *   the database's folder belongs to the process's user or root and no one
 *   else may write to it, and each folder above it likewise or sticky. A
 *   folder its group may write to passes when that group is the database
 *   file's and the file is shared with it (so a new file, which is private,
 *   is refused there: make the shared file first, mode 0660). /tmp, /var/tmp,
 *   /dev/shm, folders of mode 0777 and mounts that show every file as
 *   anyone's (vfat, CIFS) are therefore refused; PN_MANAGER_TRUST_FOLDER of
 *   PNManagerOpen trusts them anyway.
 * - The journal, WAL, shared-memory and lock files found beside the file
 *   when the manager opens are checked as the file is (a regular file with
 *   one name, not writable by others, of the process's user or root; beside
 *   a file shared with a group, of any user of that group); one that fails
 *   gives 2 naming it.
 * - On a host's own default VFS (sqlite3_vfs_find(NULL) is not one of
 *   SQLite's "unix" VFSes), the library makes no file itself: SQLite's open
 *   (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) asks the VFS to make a
 *   missing database, after its xFullPathname, and xGetLastError is asked
 *   for the reason of a failure. The checks above still apply to what is
 *   found at the path in the operating system's file system, and the lock
 *   file (see "One manager per file") is made there, beside the path, so
 *   the path's folder must exist in that file system and pass the folder
 *   rule. A VFS that keeps the data elsewhere answers for its privacy.
 * - config: required (else 1). send: required (else 4).
 * - manager: required and *manager must be null (else 3, *manager untouched).
 * - error, errorSize: optional; error without errorSize gives 4. When error
 *   is given, *error is nulled first; on a failed construction it receives a
 *   serialized error record (release it with PNErrorFree; PNErrorDescribe
 *   renders it for a log) and *errorSize its length.
 * - databasePath: a null path gives 4 (no database to open).
 * Returns 0, or 2 when the manager could not be created. */
int32_t PNManagerAlloc(const PNManagerConfig* config, const char* databasePath, PNSendCallback send,
                       void* context, PNManager** manager, void** error, uint32_t* errorSize);

/* The outcome of one attempt beyond its status, given to PNSendCallbackEx
 * zero-filled, with size set to the library's sizeof(PNSendOutcome); the
 * callback writes the fields it means within size bytes. */
typedef struct PNSendOutcome {
    uint32_t size;         /* set by the library */
    int32_t action;        /* a PNOutcomeAction; PN_OUTCOME_STATUS (0) unless the callback sets another */
    uint32_t retryAfterMs; /* PN_OUTCOME_RETRY_AFTER, PN_OUTCOME_NOT_ATTEMPTED: the least wait before the
                              next attempt */
    char detail[128];      /* optional NUL-terminated UTF-8 text of the failure (a transport error, for
                              instance), kept as the request's last outcome; cut at the first NUL or at
                              127 bytes */
} PNSendOutcome;

enum PNOutcomeAction {
    PN_OUTCOME_STATUS = 0,      /* judged by the status alone, as PNSendCallback's */
    PN_OUTCOME_RETRY_AFTER = 1, /* failed; the next attempt comes after the longer of the policy's delay
                                   and retryAfterMs, the latter capped by maxDelayMs when that is set */
    PN_OUTCOME_PARK = 2,        /* failed and can never succeed: parked now, whatever the policy's limits */
    PN_OUTCOME_NOT_ATTEMPTED = 3 /* the callback made no attempt (it declined to send now): nothing is counted
                                    or recorded, the request keeps its attempts and last outcome and is
                                    never parked for it; the queue waits the delay of its last failure again
                                    (not doubled; the first delay when the request has not failed), or
                                    retryAfterMs when that is longer (capped as for PN_OUTCOME_RETRY_AFTER),
                                    and at least a pause (see Pauses), and the same request is offered
                                    again */
};

/* A send callback that also sees the request's id and reports an outcome.
 * requestId is the request's GUID text (the id PNListRequests gives); the
 * return value is the status, as PNSendCallback's (negative: a transport
 * failure). With PN_OUTCOME_STATUS an allowed status means delivered; with
 * PN_OUTCOME_NOT_ATTEMPTED the status is not looked at and nothing
 * happened; with another action the attempt failed whatever the status.
 * Same threads and rules as PNSendCallback. */
typedef int32_t (*PNSendCallbackEx)(void* context, const PNHttpRequest* request, const char* queueName,
                                    const char* requestId, PNSendOutcome* outcome);

/* Options of PNManagerOpen, read during the call only. The record begins
 * with its size, so that it can grow: a later version of this header adds
 * fields at its end. Set size to sizeof(PNManagerOptions) and every field
 * you do not use to 0 (for instance with memset): a library that knows more
 * fields than the caller's record holds reads the missing ones as 0; one
 * that knows fewer takes the record when every byte past its own fields is
 * 0, and refuses it otherwise, since it could not honour those fields.
 *
 * Retry policy. All its fields 0 (and sendEx null) give the manager
 * PNManagerAlloc makes: a fixed delay, retried without limit, nothing
 * parked, nothing written for a failed attempt. Any of them set gives a
 * manager with a policy:
 * - the delay after the n-th failed attempt in a row is
 *   min(maxDelayMs, firstDelayMs * 2^(n-1)); with PN_MANAGER_RETRY_JITTER a
 *   uniform draw in [1 ms, that delay] ("full jitter");
 * - a request is parked once it has failed maxAttempts times, once it is
 *   older than maxAgeMs when an attempt fails, or when the callback's outcome
 *   says PN_OUTCOME_PARK. A parked request stays in the file in its queue's
 *   order, is never sent, and is not counted by PNGetQueueSize nor awaited
 *   by PNWaitQueue; its queue then holds (PN_QUEUE_HOLD, the default) or
 *   goes on with the next request (PN_QUEUE_SKIP), see PNQueueMode. It stays until
 *   PNRequeueRequest puts it back, PNRemoveRequest or PNCleanupQueue removes
 *   it. Managers made by PNManagerAlloc, and builds that predate parking,
 *   leave parked requests alone;
 * - the attempts of each request and its last outcome (status, detail and
 *   time) are written to the file at each failure, in the transaction that
 *   parks it when it parks, so that a restart, even after a crash, keeps
 *   counting where it was (only an attempt whose outcome was not yet written
 *   when the process died is not counted). Before the first send of a
 *   request read from the file, its stored attempts are read. */
typedef struct PNManagerOptions {
    uint32_t size;            /* bytes of the record: sizeof(PNManagerOptions) */
    uint32_t flags;           /* PN_MANAGER_* bits; 0 (and the fields below 0) makes the manager
                                 PNManagerAlloc makes */
    PNManagerConfig config;   /* as given to PNManagerAlloc */
    PNSendCallbackEx sendEx;  /* when not null, called in place of send (which may then be null) */
    uint32_t firstDelayMs;    /* delay after the first failed attempt; 0: config.retryDelay seconds */
    uint32_t maxDelayMs;      /* the most the delay doubles to; 0: no doubling (every delay is the first) */
    uint32_t maxAttempts;     /* failed attempts after which a request is parked; 0: no limit */
    uint32_t reserved;        /* 0 */
    uint64_t maxAgeMs;        /* age (from its submission, on the system clock) after which a request that
                                 fails is parked; 0: no limit */
} PNManagerOptions;

/* Flag of PNManagerOptions: a manager that keeps the file and never
 * delivers. It holds the file like any manager, starts no thread, reads no
 * stored row when it opens and holds no request in memory, so that it opens
 * in a time that does not grow with the rows stored; send and sendEx are
 * never called (both may be null) and config and the retry policy are not
 * used. The requests it stores are delivered, in their order, by the next
 * manager made without this flag on the file. Its operations work on the
 * file:
 * - PNQueueRequest stores as any manager does (durable before it returns,
 *   the same results).
 * - PNGetQueueSize counts the queue's stored rows (parked ones aside),
 *   PNListQueues lists the names of the queues that have stored rows,
 *   PNCleanupQueue deletes the queue's rows and calls its waiters.
 * - PNGetQueueState, PNListRequests, PNRemoveRequest and PNRequeueRequest
 *   read and change the file (no request is being sent, and none is
 *   scheduled: nextAttemptMs is always -1, also while requests are
 *   pending; the next manager made without this flag tries each queue's
 *   head as it opens); PNRetryQueue does nothing. PNGetQueueState reads
 *   the queue's first pending row (without a body stored apart) to tell,
 *   in stopped, whether that row would stop a delivering manager.
 * - Nothing is delivered, so only a cleanup drains a queue: PNWaitQueue on a
 *   queue with no stored row calls the callback once, now, and registers
 *   nothing (as for a queue a manager does not know); on any other queue it
 *   registers the callback, which PNCleanupQueue of that queue calls. */
#define PN_MANAGER_STORE_ONLY 1u

/* Flag of PNManagerOptions: each retry delay is drawn uniformly between
 * 1 ms and the policy's delay. */
#define PN_MANAGER_RETRY_JITTER 2u

/* What a queue does with a parked request. Each queue has one mode, stored
 * in the file with the queue's first request, from the flags of the manager
 * that stored it (PN_MANAGER_QUEUES_SKIP; PN_QUEUE_HOLD otherwise and for
 * PNManagerAlloc), and changed only by PNSetQueueMode. Every manager obeys
 * the stored mode, those of PNManagerAlloc and store-only ones included. A
 * queue that already held parked requests when a file was first opened by
 * a library that knows modes was parked under the old rule, and is stored
 * as PN_QUEUE_SKIP.
 * - PN_QUEUE_HOLD: a parked request keeps its place, and nothing stored
 *   after it is sent: the queue is held (PNGetQueueState tells by which
 *   request and why) until PNRequeueRequest puts it back, and it is then
 *   the next request sent, or PNRemoveRequest (or PNCleanupQueue) removes
 *   it, and the requests behind it go on. A row this library cannot read
 *   stops its queue (see the delivery guarantee).
 * - PN_QUEUE_SKIP: a parked request is passed over and the requests behind
 *   it are delivered, for queues whose requests do not depend on each
 *   other. A row that cannot be read is parked, with the detail
 *   "unreadable" as its last outcome, and the queue goes on past it. */
enum PNQueueMode { PN_QUEUE_HOLD = 0, PN_QUEUE_SKIP = 1 };

/* Flag of PNManagerOptions: the queues this manager creates (stores a first
 * request of, or whose mode nothing set before) are PN_QUEUE_SKIP. Queues
 * the file knows keep their mode. */
#define PN_MANAGER_QUEUES_SKIP 4u

/* Flag of PNManagerOptions: the folders on the database's path are trusted
 * as they are. Without it, the manager is refused (2, the folder and the
 * reason in the error) unless the database's folder belongs to this
 * process's user or to root and no one else may write to it, and each
 * folder above it is likewise or sticky; a folder its group may write to
 * passes when that group is the database file's and the file is shared
 * with it (its group may read and write it). The risk the flag takes: a
 * user who may create or rename entries in such a folder (/tmp, /var/tmp
 * and /dev/shm are sticky folders every user may write to; so are many
 * container volumes of mode 0777; a vfat or CIFS mount shows every file as
 * anyone's) may plant the journal, WAL or shared-memory file before SQLite
 * makes it, and then read every request stored (bodies and headers, an
 * Authorization header included) or feed the manager pages of their own,
 * or swap the whole file between two opens. The files found beside the
 * database are still checked as the database is, so a file planted before
 * the manager opens is refused; one planted while it runs is not seen. */
#define PN_MANAGER_TRUST_FOLDER 8u

/* Flag of PNManagerOptions: faster deletes that leave delivered data in the
 * file. Without it, deleting a row (a delivered request, PNRemoveRequest,
 * PNCleanupQueue) zeroes every page of the database file it frees, so that
 * no byte of its URL, headers or body stays in the file; a large body then
 * costs its size in writes again when it is deleted. With it, only the
 * row's entry on its own page is zeroed: the pages that held the rest of a
 * large row (beyond about a page, 4 KiB by default) keep their bytes in
 * the file's free pages until SQLite reuses them or the file is vacuumed.
 * Either way a copy of what was written stays in the file's WAL (in WAL
 * mode) until a checkpoint has copied the pages back and later writes have
 * overwritten that part of the WAL, and in the free space of the file
 * system and its journal, beyond this library's reach. */
#define PN_MANAGER_FAST_DELETE 16u

/* Flag of PNManagerOptions: a database file this manager creates, or finds
 * empty (0 bytes), is put in WAL mode (PRAGMA journal_mode=WAL) as the
 * manager opens it, before any row is written, so that every commit costs
 * one sync; the file stays in WAL for every program that opens it later.
 * A file that holds a database keeps its journal mode, with the flag or
 * without it. Where SQLite cannot give WAL (a VFS without shared memory,
 * such as "unix-dotfile"), the manager opens as without the flag: the file
 * stays in the rollback journal and no result or error says so; a host
 * that must know reads the file's mode (PRAGMA journal_mode, or bytes 18
 * and 19 of the file: 2 in WAL, 1 in the rollback journal). Without the
 * flag a new file uses the rollback journal. */
#define PN_MANAGER_CREATE_WAL 32u

/* PNManagerAlloc with options. Without PN_MANAGER_STORE_ONLY in
 * options->flags, and with every field after config 0, it makes exactly the
 * manager PNManagerAlloc(&options->config, databasePath, send, context,
 * manager, error, errorSize) makes, with the same results; with a policy
 * field or sendEx set, a manager with that retry policy; with
 * PN_MANAGER_STORE_ONLY, a store-only manager (see the flag), for which
 * send may be null. Same threads and ownership as PNManagerAlloc: options is
 * not kept; send or sendEx and context must stay valid until PNManagerFree
 * has returned.
 * - options: required (else 1).
 * - Then 14, with nothing opened and every out-parameter untouched, when
 *   options->size is below the size of the first version of the record (20
 *   bytes) or above 4096, when a byte of the caller's record past the fields
 *   this library knows is not 0, or when flags holds a bit this library
 *   does not know.
 * - Then the checks and results of PNManagerAlloc, in its order (send and
 *   sendEx both null give 4 unless the manager is store-only). */
int32_t PNManagerOpen(const PNManagerOptions* options, const char* databasePath, PNSendCallback send,
                      void* context, PNManager** manager, void** error, uint32_t* errorSize);

/* Destroys *manager (when not null) and nulls it. No send, no retry and no
 * drain callback starts once it is called: the drain registrations are
 * dropped uncalled, also when a send completing meanwhile drains its queue.
 * It waits for the sends (and drain callbacks) in progress on the
 * library's threads, and records each send's outcome (an accepted request's row is
 * deleted) before the database closes. It never waits for a retry delay.
 * Undelivered requests stay in the database. Returns 3 when manager is null,
 * else 0. */
int32_t PNManagerFree(PNManager** manager);

/* Stores one request and offers it to its queue, creating the queue on first
 * use.
 * - queue and url: required (else 4); the URL must match the library's URL
 *   pattern (else 5).
 * - headers: optional; a later entry with the same name replaces an earlier
 *   one. An entry whose name or value is null gives 4 and nothing is stored.
 *   More than PN_MOST_HEADERS entries, or names and values of more than
 *   PN_MOST_HEADER_BYTES together, give 6; so does a URL of more than
 *   PN_MOST_URL_BYTES bytes (after the URL pattern's check).
 *   Names and values must be UTF-8: the database keeps headers as JSON
 *   text, which would change other bytes, so such a request gives 6 and
 *   nothing is stored.
 * - queue and url are stored as UTF-16; bytes that are not UTF-8 become
 *   U+FFFD.
 * - body: optional; null or size 0 is an empty body. Null data with a
 *   non-zero size gives 4.
 * - allowedStatus: optional; null means 200, 201 and 204; count 0 means no
 *   status is accepted (the request blocks its queue until cleaned). Null
 *   items with a non-zero count gives 4.
 * Returns 0 when the request is stored and queued. Returns 6 when it was not
 * taken: then nothing of it is stored, it is not delivered, and the host may
 * submit it again (for example after another program held the database file
 * so that the write could not complete; no call waits for such a lock).
 * Two rare cases leave 6 in doubt: the disk failing (an I/O error of the
 * file system) while the store completes or undoes the submission's write,
 * and memory running out once the write has committed while the database
 * refuses to undo it. The request may then have been kept, and is then
 * delivered like any other, so that submitting it again after such a
 * failure may deliver it twice. */
int32_t PNQueueRequest(PNManager* manager, const char* queue, int32_t type, const char* url,
                       const PNHeaderList* headers, const PNBody* body, const PNStatusList* allowedStatus);

/* Deletes every stored request of the queue, calls the queue's waiters and
 * forgets the queue. A send in progress completes. Returns 0, or 7. */
int32_t PNCleanupQueue(PNManager* manager, const char* queue);

/* *size = number of undelivered requests of the queue (0 for an unknown
 * name); parked requests are not counted (PNGetQueueState counts them).
 * Returns 0, or 8 with *size untouched. */
int32_t PNGetQueueSize(PNManager* manager, const char* queue, int32_t* size);

/* *list = a new list of the queue names the manager knows, in UTF-16 code
 * unit order. Release it with PNQueuesFree. Returns 0, or 9. */
int32_t PNListQueues(PNManager* manager, PNQueueList** list);

/* Releases a list made by PNListQueues. A null list is accepted. Returns 0. */
int32_t PNQueuesFree(PNQueueList* list);

/* Registers callback(context) to be called every time the queue drains,
 * until PNCancelWait or PNManagerFree. For a queue the manager does not
 * know, the callback is called once, now, and nothing is registered. With
 * checkNow non-zero and the queue drained now, every waiter of the queue is
 * called before returning.
 * A null callback gives 4. Returns 0, or 10. */
int32_t PNWaitQueue(PNManager* manager, const char* queue, PNWaitCallback callback, void* context,
                    uint8_t checkNow);

/* Removes the earliest registration of the queue with this context; nothing
 * happens when there is none. Once it has returned, that registration is
 * not called again: when its callback is running on another thread, it
 * waits for that call to return. The caller must therefore not hold a lock
 * that the callback takes (release it first), nor be what the callback
 * waits for. Called from inside a drain callback (of any manager, on the
 * calling thread), it never waits: a call of the removed registration
 * already running on another thread may then still be in progress when it
 * returns, and none starts afterwards. Returns 0, or 11. */
int32_t PNCancelWait(PNManager* manager, const char* queue, void* context);

/* Releases a serialized error handed out by PNManagerAlloc (or
 * PNManagerOpen) or a text made by PNErrorDescribe, once; it must not be used
 * afterwards, and no other memory may be given. A null error is accepted and does nothing. Returns 0. */
int32_t PNErrorFree(void* error);

/* *text = a new NUL-terminated UTF-8 text describing the serialized error of
 * size bytes at error, for a log. Each error of the chain is one line ended
 * by "\n", outermost first: its code as 8 hex digits, its message and the
 * site that raised it, for example
 *     0x02B90003 Failed to create queue (at src/x.cpp:60 in InitQueues)
 * Parts a record does not carry are left out (no site: no parenthesis);
 * control characters show as spaces. The empty error (the single byte 1)
 * gives "". Release *text with PNErrorFree.
 * - error and text: required (else 4). The error is only read.
 * Returns 0; 12 when the bytes are not one complete serialized error
 * (damaged, cut short, or followed by stray bytes; a chain cut between two
 * errors reads as the shorter chain); 13 when memory ran out. On failure
 * *text is untouched. */
int32_t PNErrorDescribe(const void* error, uint32_t size, char** text);

/* The state of one queue, filled by PNGetQueueState. The caller sets size
 * to sizeof(PNQueueState); a larger record (from a later header) gets the
 * fields this library does not know as 0. Texts are NUL-terminated and cut
 * to their array. */
typedef struct PNQueueState {
    uint32_t size;               /* set by the caller */
    uint32_t pending;            /* requests waiting to be delivered, the head included */
    uint32_t parked;             /* parked requests */
    uint32_t headAttempts;       /* failed attempts of the head (the next request to send) */
    char headId[40];             /* the head's GUID text; "" when no request is pending */
    int32_t headLastStatus;      /* status of the head's last attempt, negative for a transport failure;
                                    0 when it has none */
    uint32_t reserved;           /* 0 */
    int64_t headLastTime;        /* when it ended, Unix milliseconds; 0 when it has none */
    char headLastDetail[128];    /* the detail the callback gave with it */
    int64_t nextAttemptMs;       /* -1: no attempt is scheduled: nothing to send, or a store-only manager,
                                    which schedules none (pending > 0 then tells that requests wait for a
                                    delivering manager); 0: a send is in progress or due now; else the
                                    milliseconds until the next attempt */
    int64_t oldestAgeMs;         /* age of the oldest request, pending or parked; -1 when there is none */
    uint32_t stopped;            /* 1 when the queue is stopped by a row it cannot read */
    uint32_t reserved2;          /* 0 */
    int64_t stoppedRowid;        /* that row's SQLite rowid */
    char stoppedReason[256];     /* why it cannot be read */
    /* Fields below are filled when size covers them (a caller built against
       an earlier header gives the 488 bytes above and gets only those). */
    uint32_t mode;        /* the queue's PNQueueMode */
    uint32_t held;        /* 1 when a parked request holds the queue (PN_QUEUE_HOLD): nothing
                             behind it is sent until it is requeued or removed */
    char heldId[40];      /* the holding request's GUID text, as stored; "" when held is 0 */
    int32_t heldStatus;   /* status of its last attempt, negative for a transport failure; 0 when
                             it has none (or the file keeps no attempts) */
    uint32_t reserved3;   /* 0 */
    char heldDetail[128]; /* the detail of its last attempt ("unreadable" is never given here: an
                             unreadable row of a holding queue stops it, see stopped) */
} PNQueueState;

/* Fills *state for the queue (all counts 0, nextAttemptMs and oldestAgeMs
 * -1 for a queue with no request; mode is the queue's stored mode, or
 * PN_QUEUE_HOLD for a queue the file does not know). Attempts and last outcomes are those
 * this manager saw, and those stored in the file by managers with a policy.
 * Reads the file, writes nothing.
 * - queue, state: required (else 4); state->size below sizeof(PNQueueState)
 *   of this first version (488 bytes) or above 4096 gives 21. A smaller
 *   size than this header's gets the record's first size bytes; a larger
 *   one gets the bytes past this library's record as 0.
 * Returns 0, or 15 with *state untouched. */
int32_t PNGetQueueState(PNManager* manager, const char* queue, PNQueueState* state);

/* Request states of PNRequestInfo. */
enum PNRequestState {
    PN_REQUEST_PENDING = 0,
    PN_REQUEST_PARKED = 1
};

/* One stored request, as PNListRequests gives it. Later versions add fields
 * at the end; size is the number of bytes the library filled: read a field
 * only when size reaches past it. Its texts are owned by the list and
 * released by PNRequestsFree. */
typedef struct PNRequestInfo {
    uint32_t size;            /* sizeof(PNRequestInfo) of the library */
    int32_t state;            /* a PNRequestState */
    const char* id;           /* GUID text, as stored */
    int32_t type;             /* the type given to PNQueueRequest */
    uint32_t attempts;        /* failed attempts recorded */
    const char* url;          /* UTF-8, as stored (credentials included) */
    int64_t creationTime;     /* Unix milliseconds; 0 when the stored time cannot be read */
    uint64_t bodySize;        /* bytes */
    int32_t lastStatus;       /* as PNQueueState's headLastStatus */
    uint32_t reserved;        /* 0 */
    int64_t lastTime;         /* as headLastTime */
    const char* lastDetail;   /* "" when none */
    /* Fields below are filled when size covers them (a library that
       predates one gives a smaller size). */
    const char* headers;      /* the request's headers as the file keeps them: JSON text, of an object of
                                 names to values (of null when it has none) as PNQueueRequest stored them, or
                                 what another program wrote there ("" when NULL). Values may be secrets
                                 (credentials, tokens): show them to no one who may not see the request */
} PNRequestInfo;

/* Result of PNListRequests; release it with PNRequestsFree. */
typedef struct PNRequestList {
    PNRequestInfo** items; /* count pointers; null when count is 0 */
    uint32_t count;
} PNRequestList;

/* *list = a new list of at most limit requests of the queue, pending and
 * parked, in the queue's order (the order of their submissions), skipping
 * the first offset of them. A row that cannot be read is listed with what
 * can be read of it. Reads the file, no write. Release the list with
 * PNRequestsFree.
 * - queue, list: required (else 4). Returns 0, or 16 with *list untouched. */
int32_t PNListRequests(PNManager* manager, const char* queue, uint32_t offset, uint32_t limit,
                       PNRequestList** list);

/* Releases a list made by PNListRequests. A null list is accepted. Returns 0. */
int32_t PNRequestsFree(PNRequestList* list);

/* Removes one request of the queue, pending or parked, from the file and
 * from memory. When it is being sent, that send completes, its outcome is
 * not recorded, and it is never sent again; the queue goes on with the next.
 * Removing the parked request that holds a PN_QUEUE_HOLD queue lets the
 * requests behind it go (up to its next parked one, if any).
 * Its waiters are told when the queue drains.
 * - queue, id: required (else 4); id is GUID text in either case.
 * Returns 0; 17 when the queue holds no such request; else 18. */
int32_t PNRemoveRequest(PNManager* manager, const char* queue, const char* id);

/* Puts parked requests of the queue back in its order, at their own places
 * (a request already being sent, or whose retry is awaited, stays ahead of
 * them), with no attempt counted. id null requeues every parked request of
 * the queue (0 even when there is none). In a PN_QUEUE_HOLD queue nothing
 * behind the request that held it was sent, so it is the next one sent, and
 * those behind it follow in their order.
 * Returns 0; 17 when id names no parked request of the queue; else 19. */
int32_t PNRequeueRequest(PNManager* manager, const char* queue, const char* id);

/* Stores mode (a PNQueueMode) as the queue's mode, durably before it
 * returns; every manager on the file obeys it from then on. A queue with no
 * stored request gets the mode too, so that a host can choose it before its
 * first submission; PNCleanupQueue forgets it. Switching a held queue to
 * PN_QUEUE_SKIP lets the requests behind its parked ones go; switching a
 * queue to PN_QUEUE_HOLD holds it at its earliest parked request.
 * - queue: required (else 4). Returns 0; 22 for a mode that is not a
 *   PNQueueMode, or when the mode could not be stored (it is then
 *   unchanged). */
int32_t PNSetQueueMode(PNManager* manager, const char* queue, int32_t mode);

/* Ends the queue's wait for its retry delay now: its head is tried at once
 * (or its read of the file made again). Nothing happens to a queue that is
 * not waiting, or that the manager does not know. Returns 0, or 20. */
int32_t PNRetryQueue(PNManager* manager, const char* queue);

/* The running library's version, as PENDRA_VERSION_NUMBER and
 * PENDRA_VERSION_STRING give the header's: a host that needs a function of
 * a later version checks the number before it calls it. The text is the
 * library's own, valid for as long as the library is loaded; never free it.
 * Threads: any, at any time, before, without or alongside a manager. */
uint32_t PNVersionNumber(void);
const char* PNVersionString(void);

#ifdef __cplusplus
}
#endif

#endif /* PENDRA_PENDRA_H */
