#include "run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace PendraTool {

namespace {

using namespace std::chrono_literals;

// Wakes the main loop from any thread.
class Wakeup {
public:
    Wakeup() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    void Poke() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(fd.get(), &one, sizeof one);
    }
    void Clear() const {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(fd.get(), &count, sizeof count);
    }
    int get() const { return fd.get(); }

private:
    FileDescriptor fd;
};

std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
    return text;
}

std::string Result(const Attempt& attempt) {
    if (attempt.failure.empty()) return std::to_string(attempt.status);
    return "failed (" + attempt.failure + ")";
}

// What the run tells its user: one line per attempt, or on a terminal one
// line that keeps being redrawn.
class Reporter {
public:
    explicit Reporter(bool terminal) : terminal(terminal) {}

    // Called on worker threads.
    void Attempted(const char* queue, const char* url, const Attempt& attempt) {
        std::lock_guard<std::mutex> guard(mutex);
        failing[queue] = !attempt.accepted;
        delivered += attempt.accepted ? 1 : 0;
        last = std::string(queue) + " " + Result(attempt);
        if (!terminal) {
            std::printf("%s %s %s %s %s %.3fs\n", Now().c_str(), queue,
                        attempt.method.empty() ? "-" : attempt.method.c_str(), url, Result(attempt).c_str(),
                        attempt.seconds);
            std::fflush(stdout);
        }
    }

    void Say(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        if (terminal) std::fputs("\r\033[K", stdout);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (terminal) Draw();
    }

    void Show(int64_t waiting, const std::set<std::string>& nonEmpty) {
        std::lock_guard<std::mutex> guard(mutex);
        this->waiting = waiting;
        retrying = 0;
        for (const auto& [queue, failed] : failing) retrying += failed && nonEmpty.count(queue) > 0;
        if (terminal) Draw();
    }

    void End() {
        std::lock_guard<std::mutex> guard(mutex);
        if (terminal) std::fputs("\n", stdout);
        std::fflush(stdout);
    }

private:
    void Draw() {
        std::string line = "delivered " + std::to_string(delivered) + ", waiting " + std::to_string(waiting) +
                           ", retrying " + std::to_string(retrying) + (retrying == 1 ? " queue" : " queues");
        if (!last.empty()) line += ", last: " + last;
        if (line.size() > 150) line.resize(150);
        std::printf("\r\033[K%s", line.c_str());
        std::fflush(stdout);
    }

    const bool terminal;
    std::mutex mutex;
    std::map<std::string, bool> failing;  // queue -> its last attempt did not deliver
    std::string last;
    int64_t delivered = 0;  // attempts that delivered their request
    int64_t waiting = 0;
    int retrying = 0;
};

// The attempts of a run, for a stop that the run can report on. Once it is
// stopping, no new attempt is made; it then waits, within a bound it can
// name to its user, until no attempt is under way and every delivered one
// is visibly recorded: its queue has begun its next attempt, or has told
// its waiter that it drained, and both come after the delivered row is
// deleted. PNManagerFree, which also waits for sends in progress and records
// them, then has nothing left to wait for.
class Deliveries {
public:
    explicit Deliveries(const Wakeup& wakeup) : wakeup(wakeup) {}
    Deliveries(const Deliveries&) = delete;
    Deliveries& operator=(const Deliveries&) = delete;

    // After PNManagerAlloc returned (null when it failed). Attempts wait for
    // it: the drain waiter of a queue must be in place before its first
    // attempt returns.
    void SetManager(PNManager* value) {
        std::lock_guard<std::mutex> guard(mutex);
        manager = value;
        managerSet = true;
        changed.notify_all();
    }

    // At the start of each attempt; false when the attempt is to be refused
    // unmade (the run is stopping).
    bool Begin(const std::string& queue) {
        {
            std::unique_lock<std::mutex> guard(mutex);
            unrecorded.erase(queue);
            if (!changed.wait_for(guard, kManagerBound, [this] { return managerSet; }) || manager == nullptr ||
                stopping) {
                changed.notify_all();
                return false;
            }
            ++sending;
        }
        Watch(queue);
        return true;
    }

    void End(const std::string& queue, bool delivered) {
        std::lock_guard<std::mutex> guard(mutex);
        --sending;
        if (delivered) unrecorded.insert(queue);
        changed.notify_all();
    }

    // Registers the queue's drain waiter, once per name (the library keeps
    // waiters by name, across a drop of the queue).
    void Watch(const std::string& queue) {
        Watched* watch = nullptr;
        PNManager* target = nullptr;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (manager == nullptr || watched.count(queue) > 0) return;
            target = manager;
            watch = watched.emplace(queue, std::make_unique<Watched>(Watched{this, queue})).first->second.get();
        }
        PNWaitQueue(target, queue.c_str(), Drained, watch, 0);
    }

    // Refuses every attempt from now on, and waits up to `bound` for those
    // under way to end and be recorded; false when the bound passed first.
    bool Stop(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> guard(mutex);
        stopping = true;
        return changed.wait_for(guard, bound, [this] { return sending == 0 && unrecorded.empty(); });
    }

    // Before PNManagerFree.
    void CancelWaits() {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& [queue, watch] : watched) PNCancelWait(manager, queue.c_str(), watch.get());
    }

private:
    struct Watched {
        Deliveries* owner;
        std::string queue;
    };

    static constexpr auto kManagerBound = 60s;

    static void Drained(void* context) {
        const auto* watch = static_cast<const Watched*>(context);
        Deliveries& owner = *watch->owner;
        {
            std::lock_guard<std::mutex> guard(owner.mutex);
            owner.unrecorded.erase(watch->queue);
            owner.changed.notify_all();
        }
        owner.wakeup.Poke();
    }

    const Wakeup& wakeup;
    std::mutex mutex;
    std::condition_variable changed;
    PNManager* manager = nullptr;  // guarded by mutex, as are the members below
    bool managerSet = false;
    bool stopping = false;
    int sending = 0;                   // attempts under way
    std::set<std::string> unrecorded;  // queues whose delivered request may not be deleted yet
    std::map<std::string, std::unique_ptr<Watched>> watched;
};

// Shared by the send callback, the connection threads and the main loop.
struct RunState {
    RunState(const RunOptions& options, bool terminal)
        : sender(options.limits), reporter(terminal), deliveries(wakeup) {}

    const CurlSender sender;
    Reporter reporter;
    Wakeup wakeup;
    Deliveries deliveries;
};

int32_t Send(void* context, const PNHttpRequest* request, const char* queue) {
    auto& state = *static_cast<RunState*>(context);
    if (!state.deliveries.Begin(queue)) return -1;
    const Attempt attempt = state.sender.Send(*request);
    state.deliveries.End(queue, attempt.accepted);
    state.reporter.Attempted(queue, attempt.url.c_str(), attempt);
    state.wakeup.Poke();
    return attempt.Status();
}

// Connections being served, each on its own thread until it has answered.
class Connections {
public:
    Connections(PNManager* manager, RunState& state) : manager(manager), state(state) {}
    ~Connections() { JoinAll(); }

    void Serve(FileDescriptor connection) {
        Entry& entry = entries.emplace_back();
        entry.thread = std::thread([this, &entry, fd = std::move(connection)] {
            ServeConnection(fd, manager);
            entry.done = true;
            state.wakeup.Poke();
        });
    }

    void JoinFinished() {
        for (auto it = entries.begin(); it != entries.end();) {
            if (!it->done.load()) {
                ++it;
                continue;
            }
            it->thread.join();
            it = entries.erase(it);
        }
    }

    void JoinAll() {
        for (Entry& entry : entries) entry.thread.join();
        entries.clear();
    }

private:
    struct Entry {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    PNManager* const manager;
    RunState& state;
    std::list<Entry> entries;  // only the main loop's thread touches the list
};

// The queues as the manager knows them now; watches each, so that the main
// loop wakes when a queue empties.
struct Census {
    bool ok = false;
    int64_t total = 0;
    std::set<std::string> nonEmpty;
};

Census Count(PNManager* manager, RunState& state) {
    Census census;
    PNQueueList* list = nullptr;
    if (PNListQueues(manager, &list) != PN_OK) return census;
    census.ok = true;
    for (uint32_t i = 0; i < list->count; ++i) {
        const std::string name = list->names[i];
        int32_t size = 0;
        if (PNGetQueueSize(manager, name.c_str(), &size) != PN_OK) census.ok = false;
        census.total += size;
        if (size > 0) census.nonEmpty.insert(name);
        state.deliveries.Watch(name);
    }
    PNQueuesFree(list);
    return census;
}

}  // namespace

int Run(const DatabaseFiles& files, const RunOptions& options) {
    OwnerLock lock(files);
    std::string error;
    if (!TakeOwnership(files, lock, &error)) {
        std::fprintf(stderr, "pendra: %s\n", error.c_str());
        return kExitFailure;
    }
    // The signals that stop the run reach the main loop only, through a
    // descriptor; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const FileDescriptor signals(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    CommandListener listener(files);
    if (!signals.valid() || !listener.Listen(&error)) {
        std::fprintf(stderr, "pendra: %s\n", error.empty() ? "cannot receive signals" : error.c_str());
        return kExitFailure;
    }

    const CurlGlobal curl;
    RunState state(options, isatty(STDOUT_FILENO) == 1);
    const PNManagerConfig config = {options.threads, options.batch, options.retryDelay};
    PNManager* manager = nullptr;
    void* allocError = nullptr;
    uint32_t allocErrorSize = 0;
    const int32_t rc =
        PNManagerAlloc(&config, files.database.c_str(), Send, &state, &manager, &allocError, &allocErrorSize);
    state.deliveries.SetManager(manager);
    if (rc != PN_OK) {
        std::fprintf(stderr, "pendra: %s\n", DescribeAllocFailure(rc, allocError, allocErrorSize).c_str());
        return kExitFailure;
    }

    const Census start = Count(manager, state);
    state.reporter.Say("pendra run: delivering " + std::to_string(start.total) + " stored requests in " +
                       std::to_string(start.nonEmpty.size()) + " queues of " + files.database);
    int exitCode = kExitFailure;
    {
        Connections connections(manager, state);
        auto lastCount = Clock::now() - 1s;
        bool countDue = true;
        for (;;) {
            const auto sinceCount = Clock::now() - lastCount;
            if (countDue && sinceCount >= 100ms) {
                const Census census = Count(manager, state);
                lastCount = Clock::now();
                countDue = false;
                state.reporter.Show(census.total, census.nonEmpty);
                if (options.untilDrained && census.ok && census.total == 0) {
                    state.reporter.Say("pendra run: every queue is empty");
                    exitCode = kExitOk;
                    break;
                }
            }
            int timeout = 1000;
            if (countDue) timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(100ms - sinceCount).count()) + 1;
            pollfd items[] = {{signals.get(), POLLIN, 0}, {listener.fd(), POLLIN, 0}, {state.wakeup.get(), POLLIN, 0}};
            const int ready = poll(items, 3, timeout);
            if (ready == 0) countDue = true;
            if (ready <= 0) continue;
            if (items[0].revents != 0) {
                signalfd_siginfo info{};
                if (read(signals.get(), &info, sizeof info) == sizeof info) {
                    state.reporter.Say(std::string("pendra run: SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)) +
                                       " received, finishing the exchanges under way");
                    exitCode = 128 + static_cast<int>(info.ssi_signo);
                    break;
                }
            }
            if (items[1].revents != 0) {
                for (FileDescriptor connection = listener.Accept(); connection.valid(); connection = listener.Accept()) {
                    connections.Serve(std::move(connection));
                }
            }
            if (items[2].revents != 0) {
                state.wakeup.Clear();
                connections.JoinFinished();
                countDue = true;
            }
        }
        // New commands find the file's next owner; those accepted are answered.
        listener.Close();
    }
    const auto attemptBound = std::chrono::milliseconds(options.limits.connectTimeoutMs + options.limits.maxTimeMs) + 10s;
    if (!state.deliveries.Stop(attemptBound)) {
        state.reporter.Say("pendra run: an attempt did not end in time; its request stays and is sent again later");
    }
    state.deliveries.CancelWaits();
    PNManagerFree(&manager);
    state.reporter.End();
    if (exitCode != kExitOk) {
        std::printf("pendra run: stopped; undelivered requests stay in %s\n", files.database.c_str());
    }
    return exitCode;
}

}  // namespace PendraTool
