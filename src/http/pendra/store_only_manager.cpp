#include "http/pendra/store_only_manager.h"

#include <algorithm>
#include <cstdint>

#include "strings/utf8.h"

namespace Pendra {

StoreOnlyManager::StoreOnlyManager(const std::string& databasePath, QueueMode creationMode, Sqlite::FileTrust trust,
                                   Sqlite::FreedPages freedPages, Sqlite::NewFileJournal newFile)
    : storage(Strings::ToUtf16(databasePath), trust, freedPages, newFile) {
    storage.SetCreationMode(creationMode);
}

// Registrations still standing are dropped uncalled, as a delivering
// manager drops them when it is freed.
StoreOnlyManager::~StoreOnlyManager() { waiters.Close(); }

void StoreOnlyManager::QueueRequest(const Request& request) { storage.StoreRequest(request); }

void StoreOnlyManager::CleanupQueue(const std::string& utf8Name) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    {
        Common::MutexLock guard(&namesMutex);
        storage.DeleteQueue(name);
    }
    waiters.NotifyWaiters(name);
}

int StoreOnlyManager::GetQueueSize(const std::string& name) {
    const int64_t count = storage.CountRequests(Strings::ToUtf16(name));
    return static_cast<int>(std::min<int64_t>(count, INT32_MAX));
}

std::vector<std::u16string> StoreOnlyManager::ListQueues() {
    // The store gives them in an order of its own.
    std::vector<std::u16string> names = storage.ListQueueNames();
    std::sort(names.begin(), names.end());
    return names;
}

void StoreOnlyManager::WaitQueue(const std::string& utf8Name, PNWaitCallback callback, void* context, bool) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    {
        // A cleanup deletes either before the count, and the queue is
        // unknown, or after the registration, and calls it.
        Common::MutexLock guard(&namesMutex);
        if (storage.CountRequests(name) != 0) {
            waiters.AddWaiter(name, callback, context);
            return;
        }
    }
    waiters.CallUnregistered(callback, context);
}

void StoreOnlyManager::CancelWait(const std::string& name, void* context) {
    waiters.RemoveWaiter(Strings::ToUtf16(name), context);
}

void StoreOnlyManager::GetQueueState(const std::string& utf8Name, PNQueueState& state) {
    const std::u16string name = Strings::ToUtf16(utf8Name);
    // Nothing else reads the queue's rows here: its head tells whether a
    // delivering manager would stop at it.
    storage.ReadHead(name);
    FillStoredState(storage.CountQueue(name), storage.UnreadableRowOf(name), state);
}

std::vector<StoredRequestInfo> StoreOnlyManager::ListRequests(const std::string& name, uint32_t offset,
                                                              uint32_t limit) {
    return storage.ListQueueRequests(Strings::ToUtf16(name), offset, limit);
}

bool StoreOnlyManager::RemoveRequest(const std::string& name, const Common::Guid& id) {
    return storage.RemoveQueueRequest(Strings::ToUtf16(name), id);
}

bool StoreOnlyManager::RequeueRequest(const std::string& name, const std::optional<Common::Guid>& id) {
    // Nothing is held in memory here, so nothing is kept ahead.
    return storage.RequeueParked(Strings::ToUtf16(name), id, std::nullopt).count != 0 || !id;
}

void StoreOnlyManager::RetryQueue(const std::string&) {}

void StoreOnlyManager::SetQueueMode(const std::string& name, int32_t mode) {
    storage.SetQueueMode(Strings::ToUtf16(name), mode == PN_QUEUE_SKIP ? QueueMode::Skip : QueueMode::Hold);
}

}  // namespace Pendra
