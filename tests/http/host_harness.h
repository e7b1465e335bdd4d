// A host for engine tests: a send callback under the test's control, drain
// waiters that can be awaited, and direct reads of the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "pendra/pendra.h"
#include "support/temp_path.h"

namespace TestHost {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;  // every wait in these tests is bounded by this

// One call of the send callback, copied out of the library's record.
struct Call {
    std::string queue;
    std::string id;  // the request's id, given to PNSendCallbackEx only
    int32_t method = 0;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool headersNull = false;
    bool bodyNull = false;
    std::thread::id thread;
    std::chrono::steady_clock::time_point started;   // the callback was entered
    std::chrono::steady_clock::time_point returned;  // it returned (unset while running)
};

class Host {
public:
    // Decides the status of each call; the default accepts everything.
    std::function<int32_t(const Call&)> decide = [](const Call&) { return 200; };

    // With the richer callback: when set, decides in place of `decide` and
    // may fill the outcome (null when the manager calls PNSendCallback).
    std::function<int32_t(const Call&, PNSendOutcome*)> decideEx;

    static int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
        return static_cast<Host*>(context)->OnSend(request, queueName, nullptr, nullptr);
    }
    static int32_t SendEx(void* context, const PNHttpRequest* request, const char* queueName, const char* id,
                          PNSendOutcome* outcome) {
        return static_cast<Host*>(context)->OnSend(request, queueName, id, outcome);
    }

    // While held, calls block inside the callback until Release().
    void Hold() {
        std::lock_guard<std::mutex> guard(mutex);
        held = true;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex);
        held = false;
        changed.notify_all();
    }

    // Waits until at least `n` calls have started.
    bool WaitForCalls(size_t n, std::chrono::milliseconds bound = kBound) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, bound, [&] { return calls.size() >= n; });
    }
    // Waits until `n` calls have returned.
    bool WaitForFinished(size_t n) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kBound, [&] { return finished >= n; });
    }
    // Waits for `pred` over the calls, under the lock.
    bool WaitUntil(const std::function<bool(const std::vector<Call>&)>& pred) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kBound, [&] { return pred(calls); });
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    size_t Running() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls.size() - finished;
    }

private:
    int32_t OnSend(const PNHttpRequest* request, const char* queueName, const char* id, PNSendOutcome* outcome) {
        Call call;
        call.queue = queueName;
        if (id != nullptr) call.id = id;
        call.method = request->method;
        call.url = request->url;
        call.headersNull = request->headers.items == nullptr;
        for (uint32_t i = 0; i < request->headers.count; ++i) {
            call.headers.emplace_back(request->headers.items[i].name, request->headers.items[i].value);
        }
        call.bodyNull = request->body.data == nullptr;
        if (request->body.data != nullptr) {
            call.body.assign(static_cast<const char*>(request->body.data), request->body.size);
        }
        call.thread = std::this_thread::get_id();
        call.started = std::chrono::steady_clock::now();
        size_t index = 0;
        {
            std::unique_lock<std::mutex> guard(mutex);
            index = calls.size();
            calls.push_back(call);
            changed.notify_all();
            changed.wait_for(guard, kBound, [this] { return !held; });
        }
        const int32_t status = decideEx ? decideEx(call, outcome) : decide(call);
        std::lock_guard<std::mutex> guard(mutex);
        calls[index].returned = std::chrono::steady_clock::now();
        ++finished;
        changed.notify_all();
        return status;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    size_t finished = 0;
    bool held = false;
};

// Counts drain notifications per context.
class Drains {
public:
    static void Callback(void* context) {
        auto* slot = static_cast<Slot*>(context);
        std::lock_guard<std::mutex> guard(slot->owner->mutex);
        ++slot->count;
        slot->owner->order.push_back(slot->id);
        slot->owner->changed.notify_all();
    }

    struct Slot {
        Drains* owner;
        int id;
        int count = 0;
    };

    Slot* NewSlot() {
        std::lock_guard<std::mutex> guard(mutex);
        slots.push_back(std::make_unique<Slot>(Slot{this, static_cast<int>(slots.size())}));
        return slots.back().get();
    }
    int Count(const Slot* slot) {
        std::lock_guard<std::mutex> guard(mutex);
        return slot->count;
    }
    bool WaitCount(const Slot* slot, int n) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kBound, [&] { return slot->count >= n; });
    }
    std::vector<int> Order() {
        std::lock_guard<std::mutex> guard(mutex);
        return order;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<int> order;
};

// A Drains that lives until the process ends: a notification that was on its
// way when a wait was cancelled may still arrive after the test moved on.
inline Drains& LastingDrains() {
    static std::mutex mutex;
    static std::deque<Drains> all;
    std::lock_guard<std::mutex> guard(mutex);
    return all.emplace_back();
}

// Registers a waiter with checkNow and waits for the queue to drain.
inline bool WaitDrained(PNManager* manager, const std::string& queue) {
    Drains& drains = LastingDrains();
    Drains::Slot* slot = drains.NewSlot();
    if (PNWaitQueue(manager, queue.c_str(), Drains::Callback, slot, 1) != PN_OK) return false;
    const bool drained = drains.WaitCount(slot, 1);
    PNCancelWait(manager, queue.c_str(), slot);
    return drained;
}

// Registers a waiter, checkNow clear, on a queue that is not drained now:
// its first call then comes from the delivery that drains the queue, after
// that delivery's row was deleted. (A drain found by checkNow can come a
// moment before that deletion; and polling the file instead would hold read
// locks that make the manager's writes fail, since it sets no busy timeout.)
inline Drains::Slot* WatchDrain(PNManager* manager, const std::string& queue) {
    Drains::Slot* slot = LastingDrains().NewSlot();
    EXPECT_EQ(PNWaitQueue(manager, queue.c_str(), Drains::Callback, slot, 0), PN_OK);
    return slot;
}

inline bool WaitWatched(Drains::Slot* slot) { return slot->owner->WaitCount(slot, 1); }

// Reads and writes the database file beside the manager, as another program
// would.
class Database {
public:
    explicit Database(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void Exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
    }

    // Rows of one column, as text.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        sqlite3_finalize(stmt);
        return values;
    }

    // "status" of every row of the queue, in creation order.
    std::vector<std::string> Statuses(const std::string& queue) {
        return Column("SELECT status FROM requests WHERE queue = '" + queue + "' ORDER BY creationTime, rowid");
    }
    size_t Rows() { return Column("SELECT id FROM requests").size(); }


private:
    sqlite3* db = nullptr;
};

// A manager over a fresh file, freed at the end of the test.
class Manager {
public:
    Manager(Host& host, const std::string& path, PNManagerConfig config = {4, 8, 0}) {
        Open(host, path, config);
    }
    // A manager of PNManagerOpen; its send callback, when the options call
    // for one, is the host's.
    Manager(const std::string& path, const PNManagerOptions& options, Host* host = nullptr) {
        EXPECT_EQ(PNManagerOpen(&options, path.c_str(), host ? Host::Send : nullptr, host, &handle, nullptr, nullptr),
                  PN_OK);
    }
    ~Manager() { Free(); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void Open(Host& host, const std::string& path, PNManagerConfig config) {
        ASSERT_EQ(PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &handle, nullptr, nullptr), PN_OK);
    }
    void Free() { PNManagerFree(&handle); }
    PNManager* get() const { return handle; }

    int32_t Submit(const std::string& queue, const std::string& body = "",
                   const PNStatusList* allowed = nullptr, const std::string& url = "https://example.test/x") {
        const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
        return PNQueueRequest(handle, queue.c_str(), 1, url.c_str(), nullptr, body.empty() ? nullptr : &payload,
                              allowed);
    }
    int32_t Size(const std::string& queue) {
        int32_t size = -1;
        EXPECT_EQ(PNGetQueueSize(handle, queue.c_str(), &size), PN_OK);
        return size;
    }
    std::vector<std::string> Queues() {
        PNQueueList* list = nullptr;
        EXPECT_EQ(PNListQueues(handle, &list), PN_OK);
        std::vector<std::string> names;
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i) names.emplace_back(list->names[i]);
        PNQueuesFree(list);
        return names;
    }

private:
    PNManager* handle = nullptr;
};

// Submits queue + "1" and queue + "2" to each queue with the host held, and
// waits for the first send.
inline void SubmitTwoEachHoldingTheFirstSend(Host& host, Manager& m, const std::vector<std::string>& queues) {
    host.Hold();
    for (const std::string& queue : queues) {
        ASSERT_EQ(m.Submit(queue, queue + "1"), PN_OK);
        ASSERT_EQ(m.Submit(queue, queue + "2"), PN_OK);
    }
    ASSERT_TRUE(host.WaitForCalls(1));
}

// The error chain of an alloc on `path` that must fail with 2, made with a
// host that must not be called.
inline Common::Error FailedAlloc(const std::string& path, PNManagerConfig config = {2, 8, 1}) {
    Host host;
    PNManager* manager = nullptr;
    void* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &manager, &bytes, &size), PN_ERROR_CREATE);
    EXPECT_EQ(manager, nullptr);
    EXPECT_TRUE(host.Calls().empty());
    if (bytes == nullptr) {
        ADD_FAILURE() << "no error record";
        return Common::Error();
    }
    Common::Error error = Common::ParseSerializedError(static_cast<const uint8_t*>(bytes), size);
    delete[] static_cast<uint8_t*>(bytes);
    return error;
}

// The queue's state as PNGetQueueState fills it.
inline PNQueueState QueueState(PNManager* manager, const std::string& queue) {
    PNQueueState state;
    std::memset(&state, 0, sizeof state);
    state.size = sizeof state;
    EXPECT_EQ(PNGetQueueState(manager, queue.c_str(), &state), PN_OK);
    return state;
}

// Bodies of the calls made for one queue, in call order.
inline std::vector<std::string> Bodies(const std::vector<Call>& calls, const std::string& queue) {
    std::vector<std::string> bodies;
    for (const Call& c : calls) {
        if (c.queue == queue) bodies.push_back(c.body);
    }
    return bodies;
}

}  // namespace TestHost
