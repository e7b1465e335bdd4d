// The exported functions of the manager. Each checks its arguments in a
// fixed order, converts, calls one PNManager operation and turns every
// failure into its result code: nothing thrown inside ever crosses this
// boundary.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/serialized_error.h"
#include "http/pendra/delivery_manager.h"
#include "http/pendra/manager_options.h"
#include "http/pendra/pn_manager.h"
#include "http/pendra/store_only_manager.h"
#include "http/pendra/submission.h"
#include "pendra/pendra.h"
#include "strings/to_guid.h"
#include "strings/utf8.h"

#define PN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The record of the first header that had PNQueueState: it ends with
// stoppedReason.
constexpr size_t kFirstQueueStateBytes = offsetof(PNQueueState, mode);
static_assert(kFirstQueueStateBytes == 488);
static_assert(sizeof(PNQueueState) == 672, "no implicit padding in PNQueueState");

// Runs `operation`; any failure, Common::Error or other, becomes `failure`.
template <typename Operation>
int32_t Guarded(int32_t failure, Operation&& operation) noexcept {
    try {
        operation();
        return PN_OK;
    } catch (...) {
        return failure;
    }
}

// `size` is used only when `bytes` is non-null; Create has by then refused an error pointer that
// comes without a size pointer.
void HandOff(const Common::Error& error, void** bytes, uint32_t* size) noexcept {
    if (bytes == nullptr) return;
    try {
        *bytes = Common::HandOffSerializedError(error, *size);
    } catch (...) {
        *bytes = nullptr;  // no memory left to describe the failure
    }
}

// A request id as the host names it: GUID text in either case.
std::optional<Common::Guid> ParseId(const char* text) {
    try {
        return Strings::ToGuid(std::string(text));
    } catch (const Common::Error&) {
        return std::nullopt;
    }
}

// Copies the text with its terminating null to `cursor` and moves the cursor past it, so that
// successive calls lay texts end to end. No bound is checked here: NewInfo must have counted each
// text and its terminator.
char* CopyText(const std::string& text, char*& cursor) {
    char* copy = cursor;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    cursor += text.size() + 1;
    return copy;
}

// One block per item: the record, then its texts.
PNRequestInfo* NewInfo(const Pendra::StoredRequestInfo& stored) {
    // The 4 is one terminating null for each of the four texts. Texts of 36, 20, 0 and 10 bytes
    // need 66 + 4 = 70 bytes after the record. A text added below must be counted here too, or
    // CopyText writes past the block.
    const size_t bytes = sizeof(PNRequestInfo) + stored.id.size() + stored.url.size() +
                         stored.attempts.lastDetail.size() + stored.headers.size() + 4;
    // Allocated with an explicit alignment, so FreeInfo must release it through the operator
    // delete[] that takes the same alignment.
    auto* block = new (std::align_val_t(alignof(PNRequestInfo))) unsigned char[bytes];
    auto* info = new (block) PNRequestInfo{};
    char* cursor = reinterpret_cast<char*>(block + sizeof(PNRequestInfo));
    info->size = sizeof(PNRequestInfo);
    info->state = stored.parked ? PN_REQUEST_PARKED : PN_REQUEST_PENDING;
    info->id = CopyText(stored.id, cursor);
    info->type = stored.type;
    info->attempts = stored.attempts.attempts;
    info->url = CopyText(stored.url, cursor);
    info->creationTime = stored.creationTime;
    info->bodySize = stored.bodySize;
    info->lastStatus = stored.attempts.lastStatus;
    info->lastTime = stored.attempts.lastTime;
    info->lastDetail = CopyText(stored.attempts.lastDetail, cursor);
    info->headers = CopyText(stored.headers, cursor);
    return info;
}

// The texts lie in the same block as the record, so this one release frees them too; their
// pointers must not be freed separately.
void FreeInfo(PNRequestInfo* info) noexcept {
    if (info == nullptr) return;
    info->~PNRequestInfo();
    operator delete[](reinterpret_cast<unsigned char*>(info), std::align_val_t(alignof(PNRequestInfo)));
}

// The checks PNManagerAlloc and PNManagerOpen share, then the construction
// of `make()`'s manager, whose failure is handed to the caller.
template <typename Make>
int32_t Create(bool sends, PNSendCallback send, PNManager** manager, void** error, uint32_t* errorSize,
               const char* databasePath, Make&& make) noexcept {
    if (sends && send == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    if (manager == nullptr || *manager != nullptr) return PN_ERROR_NO_MANAGER;
    if (error != nullptr && errorSize == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    if (error != nullptr) *error = nullptr;
    if (databasePath == nullptr) return PN_ERROR_MISSING_ARGUMENT;

    try {
        // A half-built manager is released by the new-expression itself.
        PNManager* created = make();
        if (created == nullptr) return PN_ERROR_CREATE;
        *manager = created;
        created->Start();  // the host holds the handle before any send can use it
        return PN_OK;
    } catch (const Common::Error& e) {
        HandOff(e, error, errorSize);
    } catch (...) {
    }
    return PN_ERROR_CREATE;
}

}  // namespace

// Takes the bare configuration instead of a sized record, so neither store-only operation nor
// sendEx can be asked for here, and `send` is mandatory.
PN_EXPORT int32_t PNManagerAlloc(const PNManagerConfig* config, const char* databasePath, PNSendCallback send,
                                 void* context, PNManager** manager, void** error, uint32_t* errorSize) {
    if (config == nullptr) return PN_ERROR_NO_CONFIG;
    return Create(true, send, manager, error, errorSize, databasePath, [&]() -> PNManager* {
        return new (std::nothrow) Pendra::DeliveryManager(*config, databasePath, send, context);
    });
}

PN_EXPORT int32_t PNManagerOpen(const PNManagerOptions* options, const char* databasePath, PNSendCallback send,
                                void* context, PNManager** manager, void** error, uint32_t* errorSize) {
    if (options == nullptr) return PN_ERROR_NO_CONFIG;
    const std::optional<PNManagerOptions> read = Pendra::ReadManagerOptions(*options);
    if (!read) return PN_ERROR_BAD_OPTIONS;
    const bool storeOnly = (read->flags & PN_MANAGER_STORE_ONLY) != 0;
    const bool sends = !storeOnly && read->sendEx == nullptr;
    const Pendra::QueueMode creationMode =
        (read->flags & PN_MANAGER_QUEUES_SKIP) != 0 ? Pendra::QueueMode::Skip : Pendra::QueueMode::Hold;
    const Sqlite::FileTrust trust{(read->flags & PN_MANAGER_TRUST_FOLDER) != 0};
    const Sqlite::FreedPages freedPages =
        (read->flags & PN_MANAGER_FAST_DELETE) != 0 ? Sqlite::FreedPages::Fast : Sqlite::FreedPages::Zeroed;
    const Sqlite::NewFileJournal newFile =
        (read->flags & PN_MANAGER_CREATE_WAL) != 0 ? Sqlite::NewFileJournal::Wal : Sqlite::NewFileJournal::Rollback;
    return Create(sends, send, manager, error, errorSize, databasePath, [&]() -> PNManager* {
        if (storeOnly) {
            return new (std::nothrow) Pendra::StoreOnlyManager(databasePath, creationMode, trust, freedPages, newFile);
        }
        auto* delivering = new (std::nothrow)
            Pendra::DeliveryManager(read->config, databasePath, send, read->sendEx, context,
                                    Pendra::RetryPolicy::FromOptions(*read), trust, freedPages, newFile);
        if (delivering != nullptr) delivering->SetCreationMode(creationMode);
        return delivering;
    });
}

// A handle that holds null is accepted, since deleting null does nothing. Clearing the handle
// makes a second call do nothing and lets the same variable be passed to PNManagerAlloc or
// PNManagerOpen again.
PN_EXPORT int32_t PNManagerFree(PNManager** manager) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    // Waits for deliveries in progress; never throws.
    delete *manager;
    *manager = nullptr;
    return PN_OK;
}

// Headers, body and allowed statuses go on as given, null included; the result code is the one
// SubmitRequest returns.
PN_EXPORT int32_t PNQueueRequest(PNManager* manager, const char* queue, int32_t type, const char* url,
                                 const PNHeaderList* headers, const PNBody* body,
                                 const PNStatusList* allowedStatus) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr || url == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    return Pendra::SubmitRequest(*manager, queue, type, url, headers, body, allowedStatus);
}

PN_EXPORT int32_t PNCleanupQueue(PNManager* manager, const char* queue) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    return Guarded(PN_ERROR_CLEANUP, [&] { manager->CleanupQueue(std::string(queue)); });
}

PN_EXPORT int32_t PNGetQueueSize(PNManager* manager, const char* queue, int32_t* size) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (size == nullptr || queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    // *size is assigned only once GetQueueSize has returned, so a failure leaves the caller's
    // value as it was.
    return Guarded(PN_ERROR_QUEUE_SIZE, [&] { *size = manager->GetQueueSize(std::string(queue)); });
}

// The list is built in a local and handed over only when complete, so *list is unchanged on
// failure. The caller releases it with PNQueuesFree. No queues gives a list with null names and
// count 0, not a null list.
PN_EXPORT int32_t PNListQueues(PNManager* manager, PNQueueList** list) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (list == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    PNQueueList* result = nullptr;
    const int32_t code = Guarded(PN_ERROR_LIST, [&] {
        const std::vector<std::u16string> names = manager->ListQueues();
        result = new PNQueueList{nullptr, 0};
        try {
            if (!names.empty()) {
                result->names = new char*[names.size()]();
                for (const std::u16string& name : names) {
                    const std::string text = Strings::ToUtf8(name);
                    char* copy = new char[text.size() + 1];
                    std::memcpy(copy, text.c_str(), text.size() + 1);
                    // The count rises only after a copy is complete. If the third allocation
                    // throws, count is 2 and PNQueuesFree deletes exactly the two finished names.
                    result->names[result->count++] = copy;
                }
            }
        } catch (...) {
            // Frees the partial list, then rethrows so that Guarded turns the failure into
            // PN_ERROR_LIST.
            PNQueuesFree(result);
            result = nullptr;
            throw;
        }
    });
    if (code == PN_OK) *list = result;
    return code;
}

// Also takes the partial list of a failed PNListQueues, whose array may still be null. It relies
// on `names` and `count` as they were handed out, so a host must not change them.
PN_EXPORT int32_t PNQueuesFree(PNQueueList* list) {
    if (list == nullptr) return PN_OK;
    if (list->names != nullptr) {
        for (uint32_t i = 0; i < list->count; ++i) delete[] list->names[i];
        delete[] list->names;
    }
    delete list;
    return PN_OK;
}

// Any non-zero checkNow counts as true. The context may be null.
PN_EXPORT int32_t PNWaitQueue(PNManager* manager, const char* queue, PNWaitCallback callback, void* context,
                              uint8_t checkNow) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr || callback == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    return Guarded(PN_ERROR_WAIT,
                   [&] { manager->WaitQueue(std::string(queue), callback, context, checkNow != 0); });
}

// The wait is named by its queue and context together. A null context is passed on, because
// PNWaitQueue accepts one too.
PN_EXPORT int32_t PNCancelWait(PNManager* manager, const char* queue, void* context) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    return Guarded(PN_ERROR_CANCEL_WAIT, [&] { manager->CancelWait(std::string(queue), context); });
}

PN_EXPORT int32_t PNGetQueueState(PNManager* manager, const char* queue, PNQueueState* state) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr || state == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    const uint32_t size = state->size;
    if (size < kFirstQueueStateBytes || size > Pendra::kMostOptionsBytes) return PN_ERROR_BAD_RECORD_SIZE;
    PNQueueState filled{};
    const int32_t code = Guarded(PN_ERROR_QUEUE_STATE, [&] { manager->GetQueueState(std::string(queue), filled); });
    if (code != PN_OK) return code;
    // A caller's older record gets the fields it has; a larger one its
    // unknown fields as 0.
    const size_t copied = std::min<size_t>(size, sizeof filled);
    std::memset(reinterpret_cast<unsigned char*>(state) + copied, 0, size - copied);
    filled.size = size;
    std::memcpy(state, &filled, copied);
    return PN_OK;
}

// As in PNListQueues, the list reaches the caller only when complete, and an empty page is a list
// with count 0. PNRequestsFree releases it.
PN_EXPORT int32_t PNListRequests(PNManager* manager, const char* queue, uint32_t offset, uint32_t limit,
                                 PNRequestList** list) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr || list == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    PNRequestList* result = nullptr;
    const int32_t code = Guarded(PN_ERROR_LIST_REQUESTS, [&] {
        const std::vector<Pendra::StoredRequestInfo> infos = manager->ListRequests(std::string(queue), offset, limit);
        result = new PNRequestList{nullptr, 0};
        try {
            if (!infos.empty()) {
                result->items = new PNRequestInfo*[infos.size()]();
                // The right side of an assignment is evaluated first in C++17, so when NewInfo
                // throws, count still covers only the finished items.
                for (const Pendra::StoredRequestInfo& info : infos) result->items[result->count++] = NewInfo(info);
            }
        } catch (...) {
            PNRequestsFree(result);
            result = nullptr;
            throw;
        }
    });
    if (code == PN_OK) *list = result;
    return code;
}

PN_EXPORT int32_t PNRequestsFree(PNRequestList* list) {
    if (list == nullptr) return PN_OK;
    if (list->items != nullptr) {
        // Items have to go through FreeInfo: a plain delete[] would not match their aligned
        // allocation.
        for (uint32_t i = 0; i < list->count; ++i) FreeInfo(list->items[i]);
        delete[] list->items;
    }
    delete list;
    return PN_OK;
}

PN_EXPORT int32_t PNRemoveRequest(PNManager* manager, const char* queue, const char* id) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr || id == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    const std::optional<Common::Guid> guid = ParseId(id);
    // Text that is no GUID cannot name a stored request, so it gets the same answer as an unknown
    // id.
    if (!guid) return PN_ERROR_NOT_FOUND;
    bool removed = false;
    const int32_t code =
        Guarded(PN_ERROR_REMOVE, [&] { removed = manager->RemoveRequest(std::string(queue), *guid); });
    if (code != PN_OK) return code;
    // Guarded reports only whether the call threw. That the queue had no such request comes back
    // separately, through `removed`.
    return removed ? PN_OK : PN_ERROR_NOT_FOUND;
}

PN_EXPORT int32_t PNRequeueRequest(PNManager* manager, const char* queue, const char* id) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    std::optional<Common::Guid> guid;
    if (id != nullptr) {
        guid = ParseId(id);
        // An unreadable id must stop here. Passed on as an empty optional it would mean a null id,
        // and so requeue every parked request of the queue.
        if (!guid) return PN_ERROR_NOT_FOUND;
    }
    bool requeued = false;
    const int32_t code =
        Guarded(PN_ERROR_REQUEUE, [&] { requeued = manager->RequeueRequest(std::string(queue), guid); });
    if (code != PN_OK) return code;
    return requeued ? PN_OK : PN_ERROR_NOT_FOUND;
}

PN_EXPORT int32_t PNSetQueueMode(PNManager* manager, const char* queue, int32_t mode) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    if (mode != PN_QUEUE_HOLD && mode != PN_QUEUE_SKIP) return PN_ERROR_QUEUE_MODE;
    return Guarded(PN_ERROR_QUEUE_MODE, [&] { manager->SetQueueMode(std::string(queue), mode); });
}

PN_EXPORT int32_t PNRetryQueue(PNManager* manager, const char* queue) {
    if (manager == nullptr) return PN_ERROR_NO_MANAGER;
    if (queue == nullptr) return PN_ERROR_MISSING_ARGUMENT;
    return Guarded(PN_ERROR_RETRY, [&] { manager->RetryQueue(std::string(queue)); });
}
