#include "http/pendra/queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "common/safe_assert.h"
#include "strings/to_guid.h"

namespace Pendra {
namespace {

using State = DeliveryManager::Queue::State;

// Made before the queue's lock is taken: a failure leaves memory as it was.
std::deque<std::shared_ptr<const Request>> Shared(RequestBatch batch) {
    std::deque<std::shared_ptr<const Request>> shared;
    for (Request& request : batch) shared.push_back(std::make_shared<const Request>(std::move(request)));
    return shared;
}

// True when the stored id text is the GUID, in either case.
bool NamesId(const std::string& text, const Common::Guid& id) {
    try {
        return Strings::ToGuid(text) == id;
    } catch (const Common::Error&) {
        return false;
    }
}

constexpr unsigned Bit(State state) { return 1u << static_cast<unsigned>(state); }

// The states each state may move to; Retired may be reached from any.
constexpr unsigned kMovesFrom[] = {
    /* kIdle       */ Bit(State::kReady) | Bit(State::kReadWait) | Bit(State::kHeld),
    /* kReady      */ Bit(State::kSending) | Bit(State::kIdle),
    /* kSending    */ Bit(State::kDeleting) | Bit(State::kRetryWait) | Bit(State::kIdle) | Bit(State::kHeld) |
        Bit(State::kAbandoned),
    /* kAbandoned  */ Bit(State::kIdle),
    /* kDeleting   */ Bit(State::kIdle) | Bit(State::kDeleteWait),
    /* kDeleteWait */ Bit(State::kDeleting) | Bit(State::kIdle),
    /* kRetryWait  */ Bit(State::kIdle),
    /* kReadWait   */ Bit(State::kIdle),
    /* kHeld       */ Bit(State::kIdle),
    /* kRetired    */ 0,
};

bool IsLegal(State from, State to) {
    if (to == State::kRetired) return from != State::kRetired;
    return (kMovesFrom[static_cast<unsigned>(from)] & Bit(to)) != 0;
}

bool HoldsFront(State state) {
    return state == State::kReady || state == State::kSending || state == State::kDeleting ||
           state == State::kDeleteWait || state == State::kRetryWait;
}

}  // namespace

const char* DeliveryManager::Queue::StateName(State state) noexcept {
    static constexpr const char* kNames[] = {"idle",
                                             "ready",
                                             "sending",
                                             "abandoned",
                                             "deleting",
                                             "waiting to delete",
                                             "waiting to retry",
                                             "waiting to read",
                                             "held",
                                             "retired"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "?";
}

struct DeliveryManager::Queue::SendTask {
    std::shared_ptr<Queue> queue;
    std::shared_ptr<const Request> request;  // the queue's front when the task was posted
};

struct DeliveryManager::Queue::PostedTask {
    std::shared_ptr<Queue> queue;
    std::function<void()> work;
};

DeliveryManager::Queue::Queue(DeliveryManager* manager, std::u16string name, std::shared_ptr<WorkQueueHandle> workQueue,
                              uint32_t batchSize, RequestBatch&& batch, bool cut)
    : name(std::move(name)),
      workQueue(std::move(workQueue)),
      manager(manager),
      batchSize(batchSize),
      loadedRequests(Shared(std::move(batch))) {
    for (const auto& request : loadedRequests) heldBytes += HeldBytes(*request);
    overflow = cut || loadedRequests.size() >= batchSize;
}

DeliveryManager::Queue::~Queue() = default;

void DeliveryManager::Queue::Move(State to) {
    if (!IsLegal(state, to)) {
#ifdef PENDRA_CHECK_TRANSITIONS
        std::fprintf(stderr, "pendra: illegal move of a queue from %s to %s\n", StateName(state), StateName(to));
        std::abort();
#else
        PN_SAFE_ASSERT(!"illegal move of a queue's state");
#endif
    }
    state = to;
}

bool DeliveryManager::Queue::Takes(size_t bytes) {
    Common::MutexLock guard(&lock);
    if (overflow || state == State::kRetired) return false;
    if (loadedRequests.size() >= batchSize ||
        (!loadedRequests.empty() && bytes > kByteBudget - std::min(heldBytes, kByteBudget))) {
        overflow = true;
        return false;
    }
    return true;
}

void DeliveryManager::Queue::Push(const Request& request) {
    auto held = std::make_shared<const Request>(request);
    Common::MutexLock guard(&lock);
    loadedRequests.push_back(std::move(held));
    heldBytes += HeldBytes(request);
    if (!CanStart()) return;
    try {
        PostSendOf(loadedRequests.front());
        Move(State::kReady);
    } catch (...) {
        // No memory to post the send: the request is stored and held, and
        // the next submission, wake or start of a manager starts it.
    }
}

// All or nothing: the store counts the batch as read only once this returns.
void DeliveryManager::Queue::Refill(RequestBatch batch, bool cut) {
    std::deque<std::shared_ptr<const Request>> shared = Shared(std::move(batch));
    uint64_t bytes = 0;
    for (const auto& request : shared) bytes += HeldBytes(*request);
    Common::MutexLock guard(&lock);
    if (loadedRequests.empty()) {
        loadedRequests.swap(shared);
    } else {
        const size_t before = loadedRequests.size();
        try {
            for (const auto& request : shared) loadedRequests.push_back(request);
        } catch (...) {
            loadedRequests.erase(loadedRequests.begin() + static_cast<std::ptrdiff_t>(before), loadedRequests.end());
            throw;
        }
    }
    heldBytes += bytes;
    overflow = cut || loadedRequests.size() >= batchSize;
}

void DeliveryManager::Queue::DropFront() {
    heldBytes -= HeldBytes(*loadedRequests.front());
    loadedRequests.pop_front();
    frontAttempts.reset();
    setbacks = 0;
}

bool DeliveryManager::Queue::PopFront(const Request& request, std::string parkedId) {
    Common::MutexLock guard(&lock);
    if (state == State::kAbandoned) {
        Move(State::kIdle);  // removed already, during its send
        return false;
    }
    if (state == State::kRetired || loadedRequests.empty() || loadedRequests.front().get() != &request) return false;
    DropFront();
    if (parkedId.empty()) {
        Move(State::kIdle);
    } else {
        Move(State::kHeld);
        heldBy = std::move(parkedId);
    }
    return true;
}

DeliveryManager::Queue::Forgotten DeliveryManager::Queue::Forget(const Common::Guid& id) {
    Common::MutexLock guard(&lock);
    if (state == State::kHeld && NamesId(heldBy, id)) {
        heldBy.clear();
        Move(State::kIdle);  // the rest may go
        return Forgotten::kFront;
    }
    auto held = std::find_if(loadedRequests.begin(), loadedRequests.end(),
                             [&](const auto& request) { return request->id == id; });
    if (held == loadedRequests.end()) return Forgotten::kNotHeld;
    if (held != loadedRequests.begin()) {
        heldBytes -= HeldBytes(**held);
        loadedRequests.erase(held);
        return Forgotten::kBehind;
    }
    switch (state) {
        case State::kSending:
            DropFront();
            Move(State::kAbandoned);
            return Forgotten::kUnderWay;
        case State::kDeleting:
            return Forgotten::kUnderWay;  // its delete commits; its outcome takes it out
        case State::kReady:               // the send posted for it finds another front, and does nothing
        case State::kRetryWait:
        case State::kDeleteWait:
            ++waitNumber;  // the armed wake finds the wait ended
            due.reset();
            DropFront();
            Move(State::kIdle);
            return Forgotten::kFront;
        default:  // not being sent: idle while the manager closes, abandoned or held with it behind
            DropFront();
            return Forgotten::kFront;
    }
}

void DeliveryManager::Queue::Retire() {
    Common::MutexLock guard(&lock);
    if (state == State::kRetired) return;
    Move(State::kRetired);
    loadedRequests.clear();
    heldBytes = 0;
    frontAttempts.reset();
    heldBy.clear();
    ++waitNumber;
    due.reset();
}

std::optional<Common::Guid> DeliveryManager::Queue::KeptFront() {
    Common::MutexLock guard(&lock);
    if (loadedRequests.empty()) return std::nullopt;
    const Common::Guid& front = loadedRequests.front()->id;
    if (HoldsFront(state) || (frontAttempts && frontAttemptsId == front)) return front;
    return std::nullopt;
}

void DeliveryManager::Queue::Rebuild(const std::optional<Common::Guid>& kept, RequestBatch behind) {
    std::deque<std::shared_ptr<const Request>> shared = Shared(std::move(behind));
    Common::MutexLock guard(&lock);
    const bool keepFront = kept && !loadedRequests.empty() && loadedRequests.front()->id == *kept;
    loadedRequests.erase(loadedRequests.begin() + (keepFront ? 1 : 0), loadedRequests.end());
    if (!keepFront) frontAttempts.reset();
    heldBytes = loadedRequests.empty() ? 0 : HeldBytes(*loadedRequests.front());
    for (auto& request : shared) {
        heldBytes += HeldBytes(*request);
        loadedRequests.push_back(std::move(request));
    }
    overflow = true;
    if (state == State::kHeld) {
        heldBy.clear();
        Move(State::kIdle);  // read again from the start: the head may be pending now
    }
}

void DeliveryManager::Queue::Hold(std::string id) {
    Common::MutexLock guard(&lock);
    if (state != State::kIdle) return;
    Move(State::kHeld);
    heldBy = std::move(id);
    overflow = true;
}

bool DeliveryManager::Queue::Unhold() {
    Common::MutexLock guard(&lock);
    if (state != State::kHeld) return false;
    heldBy.clear();
    Move(State::kIdle);
    return true;
}

DeliveryManager::Queue::State DeliveryManager::Queue::GetState() {
    Common::MutexLock guard(&lock);
    return state;
}

bool DeliveryManager::Queue::CanStart() {
    return state == State::kIdle && !loadedRequests.empty() && manager->IsSending();
}

bool DeliveryManager::Queue::StartNext() {
    Common::MutexLock guard(&lock);
    if (!CanStart()) return false;
    PostSendOf(loadedRequests.front());
    Move(State::kReady);
    return true;
}

std::shared_ptr<const Request> DeliveryManager::Queue::StartHere() {
    Common::MutexLock guard(&lock);
    if (!CanStart()) return nullptr;
    Move(State::kReady);
    return loadedRequests.front();
}

void DeliveryManager::Queue::PostSend(std::shared_ptr<const Request> request) {
    Common::MutexLock guard(&lock);
    PostSendOf(std::move(request));
}

void DeliveryManager::Queue::PostSendOf(std::shared_ptr<const Request> request) {
    auto send = std::make_unique<SendTask>(SendTask{shared_from_this(), std::move(request)});
    // The handle may go at once: an executed task runs all the same.
    TaskHandle task(wrk_concurrent_queue_task_alloc(workQueue->Get(), RunSendTask, send.get()));
    send.release();  // the task frees it
    // Only schedules: the task never runs on this thread, so holding the lock is safe.
    wrk_task_exec(task.Get());
}

int DeliveryManager::Queue::RunSendTask(void* argument) {
    std::unique_ptr<SendTask> task(static_cast<SendTask*>(argument));
    try {
        task->queue->manager->Run(task->queue, std::move(task->request));
    } catch (...) {
        // Deliver records every outcome itself; nothing may escape into the
        // task-queue layer.
    }
    return 0;  // `task` goes here; with it, possibly the last share of the queue
}

bool DeliveryManager::Queue::BeginSend(const std::shared_ptr<const Request>& request,
                                       std::optional<AttemptRecord>& attempts) {
    Common::MutexLock guard(&lock);
    // A send posted for a front that has left since finds the queue moved on.
    if (state != State::kReady || loadedRequests.empty() || loadedRequests.front() != request) return false;
    if (manager->IsClosing()) {
        Move(State::kIdle);
        return false;
    }
    Move(State::kSending);
    if (frontAttempts && frontAttemptsId == request->id) attempts = frontAttempts;
    return true;
}

bool DeliveryManager::Queue::Accept() {
    Common::MutexLock guard(&lock);
    if (state == State::kSending) {
        Move(State::kDeleting);
        return true;
    }
    if (state == State::kAbandoned) Move(State::kIdle);
    return false;
}

bool DeliveryManager::Queue::SendReturned() {
    Common::MutexLock guard(&lock);
    if (state == State::kSending) return true;
    if (state == State::kAbandoned) Move(State::kIdle);
    return false;
}

DeliveryManager::Queue::Wait DeliveryManager::Queue::EnterWait(State to, std::chrono::milliseconds delay) {
    Move(to);
    due = std::chrono::steady_clock::now() + delay;
    return Wait{++waitNumber, delay};
}

DeliveryManager::Queue::Wait DeliveryManager::Queue::WaitForRetry(const AttemptRecord& attempts,
                                                                  std::chrono::milliseconds delay, bool declined,
                                                                  const Pause& pause) {
    Common::MutexLock guard(&lock);
    if (!loadedRequests.empty()) {
        frontAttemptsId = loadedRequests.front()->id;
        frontAttempts = attempts;
    }
    if (declined) {
        if (setbacks < UINT32_MAX) ++setbacks;
        delay = std::max(delay, pause(setbacks));
    } else {
        setbacks = 0;
    }
    return EnterWait(State::kRetryWait, delay);
}

DeliveryManager::Queue::Wait DeliveryManager::Queue::WaitForDelete(const Pause& pause) {
    Common::MutexLock guard(&lock);
    if (state != State::kDeleting) return Wait{};  // retired meanwhile: a wake finds nothing to do
    if (setbacks < UINT32_MAX) ++setbacks;
    return EnterWait(State::kDeleteWait, pause(setbacks));
}

DeliveryManager::Queue::Wait DeliveryManager::Queue::WaitForRead(const Pause& pause) {
    Common::MutexLock guard(&lock);
    if (setbacks < UINT32_MAX) ++setbacks;
    return EnterWait(State::kReadWait, pause(setbacks));
}

void DeliveryManager::Queue::ReadSucceeded() {
    Common::MutexLock guard(&lock);
    setbacks = 0;
}

std::optional<DeliveryManager::Queue::State> DeliveryManager::Queue::Wake(uint64_t number) {
    Common::MutexLock guard(&lock);
    if (number != waitNumber) return std::nullopt;
    switch (state) {
        case State::kRetryWait:
        case State::kReadWait:
            Move(State::kIdle);
            break;
        case State::kDeleteWait:
            Move(State::kDeleting);
            break;
        default:
            return std::nullopt;
    }
    ++waitNumber;
    due.reset();
    return state;
}

std::optional<DeliveryManager::Queue::State> DeliveryManager::Queue::WakeNow() {
    uint64_t current;
    {
        Common::MutexLock guard(&lock);
        current = waitNumber;
    }
    return Wake(current);
}

DeliveryManager::Queue::Snapshot DeliveryManager::Queue::TakeSnapshot() {
    Common::MutexLock guard(&lock);
    Snapshot snapshot;
    snapshot.state = state;
    if (!loadedRequests.empty()) {
        snapshot.front = loadedRequests.front()->id;
        if (frontAttempts && frontAttemptsId == loadedRequests.front()->id) snapshot.frontAttempts = frontAttempts;
    }
    snapshot.due = due;
    return snapshot;
}

std::shared_ptr<const Request> DeliveryManager::Queue::Front() {
    Common::MutexLock guard(&lock);
    return loadedRequests.empty() ? nullptr : loadedRequests.front();
}

// Independent of `task`: posted work is scheduled even while the queue is suspended, retired or
// rebuilding.
void DeliveryManager::Queue::Post(std::function<void()> work) {
    auto posted = std::make_unique<PostedTask>(PostedTask{shared_from_this(), std::move(work)});
    // The handle may go at once: an executed task runs all the same.
    TaskHandle handle(wrk_concurrent_queue_task_alloc(workQueue->Get(), RunPostedTask, posted.get()));
    posted.release();  // the task frees it
    wrk_task_exec(handle.Get());
}

int DeliveryManager::Queue::RunPostedTask(void* argument) {
    std::unique_ptr<PostedTask> posted(static_cast<PostedTask*>(argument));
    try {
        posted->work();
    } catch (...) {
        // The work reports its own failures; nothing may reach the task-queue layer.
    }
    return 0;
}

bool DeliveryManager::Queue::NeedsRefill() {
    Common::MutexLock guard(&lock);
    return overflow && loadedRequests.empty() && state == State::kIdle;
}

bool DeliveryManager::Queue::IsDrained() {
    Common::MutexLock guard(&lock);
    return !overflow && loadedRequests.empty() && state != State::kHeld && state != State::kRetired;
}

bool DeliveryManager::Queue::IsOverflow() {
    Common::MutexLock guard(&lock);
    return overflow;
}

void DeliveryManager::Queue::SetOverflow() {
    Common::MutexLock guard(&lock);
    overflow = true;
}

size_t DeliveryManager::Queue::Size() {
    Common::MutexLock guard(&lock);
    return loadedRequests.size();
}

}  // namespace Pendra
