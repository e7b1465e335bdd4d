// StoreOnlyManager: a PNManager that keeps the file and never delivers,
// for a program that only submits, counts, lists and cleans (a command that
// runs for a moment while no delivering manager is alive).
//
// Owns the request store (and so the file's lock: no other manager opens
// the file while it lives) and the drain waiters. It starts no thread and
// reads nothing at construction beyond what opening the store does; every
// operation goes to the file. Requests it stores stay pending, for the
// next delivering manager on the file.
//
// Threads: host threads only. namesMutex orders a wait's look-up and
// registration against a cleanup's delete; it is taken before the store's
// locks and the waiter table's, and never held while a host callback runs.
#pragma once

#include <string>
#include <vector>

#include "common/mutex.h"
#include "http/pendra/pn_manager.h"
#include "http/pendra/sqlite_storage.h"
#include "http/pendra/waiter_table.h"

namespace Pendra {

class StoreOnlyManager final : public PNManager {
public:
    // Queues it creates get `creationMode`; `trust`, `freedPages` and `newFile` as the store's.
    StoreOnlyManager(const std::string& databasePath, QueueMode creationMode, Sqlite::FileTrust trust = {},
                     Sqlite::FreedPages freedPages = Sqlite::FreedPages::Zeroed,
                     Sqlite::NewFileJournal newFile = Sqlite::NewFileJournal::Rollback);
    ~StoreOnlyManager() override;

    void QueueRequest(const Request& request) override;
    // Deletes the queue's rows, then calls its waiters.
    void CleanupQueue(const std::string& name) override EXCLUDES(namesMutex);
    // The queue's stored rows, at most INT32_MAX.
    int GetQueueSize(const std::string& name) override;
    // The names of the queues with stored rows, in UTF-16 code unit order.
    std::vector<std::u16string> ListQueues() override;
    // A queue with no stored row is unknown: the callback is called once,
    // now. Otherwise it is registered; only a cleanup drains the queue here,
    // so `checkNow` finds nothing drained.
    void WaitQueue(const std::string& name, PNWaitCallback callback, void* context, bool checkNow) override
        EXCLUDES(namesMutex);
    void CancelWait(const std::string& name, void* context) override;
    // What the file tells: nothing is being sent, and no attempt is
    // scheduled (nextAttemptMs -1).
    void GetQueueState(const std::string& name, PNQueueState& state) override;
    std::vector<StoredRequestInfo> ListRequests(const std::string& name, uint32_t offset, uint32_t limit) override;
    bool RemoveRequest(const std::string& name, const Common::Guid& id) override;
    bool RequeueRequest(const std::string& name, const std::optional<Common::Guid>& id) override;
    // Nothing waits for a retry here.
    void RetryQueue(const std::string& name) override;
    void SetQueueMode(const std::string& name, int32_t mode) override;

private:
    Common::Mutex namesMutex;
    SqliteStorage storage;
    WaiterTable waiters;
};

}  // namespace Pendra
