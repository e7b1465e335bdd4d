#include "run.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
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
#include <vector>

#include "add_journal.h"
#include "command_server.h"
#include "http_rules.h"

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
    return "failed (" + Printable(attempt.failure) + ")";
}

// What the run tells its user: one line per attempt, or on a terminal one
// line that keeps being redrawn.
class Reporter {
public:
    explicit Reporter(bool terminal) : terminal(terminal) {}

    // Called on worker threads.
    void Attempted(const char* queue, const char* url, const Attempt& attempt, bool parked) {
        std::lock_guard<std::mutex> guard(mutex);
        failing[queue] = !attempt.accepted;
        delivered += attempt.accepted ? 1 : 0;
        last = Printable(queue) + " " + Result(attempt);
        if (!terminal) {
            std::printf("%s %s %s %s %s %.3fs%s\n", Now().c_str(), Printable(queue).c_str(),
                        attempt.method.empty() ? "-" : attempt.method.c_str(), Printable(url).c_str(),
                        Result(attempt).c_str(), attempt.seconds, parked ? " parked" : "");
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
    // unmade (the run is stopping). After a failed attempt the queue's next
    // one waits until kAttemptFloor after the failed one ended, whatever
    // the retry delay: a receiver sees two attempts of one queue at least
    // that far apart.
    bool Begin(const std::string& queue) {
        {
            std::unique_lock<std::mutex> guard(mutex);
            unrecorded.erase(queue);
            bool go = changed.wait_for(guard, kManagerBound, [this] { return managerSet; }) && manager != nullptr;
            if (const auto failed = failedEnd.find(queue); go && failed != failedEnd.end()) {
                changed.wait_until(guard, failed->second + kAttemptFloor, [this] { return stopping; });
            }
            if (!go || stopping) {
                changed.notify_all();
                guard.unlock();
                wakeup.Poke();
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
        if (delivered) {
            unrecorded.insert(queue);
            failedEnd.erase(queue);
        } else {
            failedEnd[queue] = Clock::now();
        }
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

    // Refuses every attempt from now on; the wakeup is poked as those under
    // way end and are recorded.
    void BeginStop() {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        changed.notify_all();
    }
    // No attempt is under way and every delivered one is recorded (unless
    // recording is not awaited: the file is gone).
    bool Settled(bool awaitRecords) {
        std::lock_guard<std::mutex> guard(mutex);
        return sending == 0 && (unrecorded.empty() || !awaitRecords);
    }
    int Sending() {
        std::lock_guard<std::mutex> guard(mutex);
        return sending;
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
    static constexpr auto kAttemptFloor = 100ms;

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
    std::map<std::string, Clock::time_point> failedEnd;  // queue -> end of its last attempt, which failed
    std::map<std::string, std::unique_ptr<Watched>> watched;
};

// How the run judges a failed attempt, as curl's --retry does: a transport
// failure, a time-out and the statuses below are retried, honouring the
// answer's Retry-After up to the longest delay; any other status parks the
// request, unless every failure is to be retried.
struct Judgement {
    bool retryAllErrors = false;
    uint64_t longestDelayMs = 0;

    static bool Retried(int32_t status) {
        static constexpr int32_t kRetried[] = {408, 429, 500, 502, 503, 504};
        return std::find(std::begin(kRetried), std::end(kRetried), status) != std::end(kRetried);
    }

    // Fills the outcome of an attempt that did not deliver; true when it parks the request.
    bool Judge(const Attempt& attempt, PNSendOutcome& outcome) const {
        if (attempt.accepted || outcome.size < sizeof(PNSendOutcome)) return false;
        std::snprintf(outcome.detail, sizeof outcome.detail, "%s", attempt.failure.c_str());
        if (attempt.unsendable || (attempt.failure.empty() && !Retried(attempt.status) && !retryAllErrors)) {
            outcome.action = PN_OUTCOME_PARK;
            return true;
        }
        if (attempt.retryAfterSeconds >= 0) {
            outcome.action = PN_OUTCOME_RETRY_AFTER;
            const uint64_t wanted = static_cast<uint64_t>(std::min<int64_t>(attempt.retryAfterSeconds, INT32_MAX)) * 1000;
            outcome.retryAfterMs = static_cast<uint32_t>(std::min<uint64_t>({wanted, longestDelayMs, UINT32_MAX}));
        }
        return false;
    }
};

// Shared by the send callback, the command server and the main loop.
struct RunState {
    RunState(const RunOptions& options, bool terminal, AddJournal& journal)
        : sender(options.limits),
          judgement{options.retryAllErrors, std::max<uint64_t>(options.retryDelay, options.retryMaxDelay) * 1000},
          reporter(terminal),
          deliveries(wakeup),
          journal(journal) {}

    const CurlSender sender;
    const Judgement judgement;
    Reporter reporter;
    Wakeup wakeup;
    Deliveries deliveries;
    AddJournal& journal;
    std::atomic<bool> fileChanged{false};  // an add failed on a database no longer at its path
};

int32_t Send(void* context, const PNHttpRequest* request, const char* queue, const char*, PNSendOutcome* outcome) {
    auto& state = *static_cast<RunState*>(context);
    if (!state.deliveries.Begin(queue)) {
        // Refused unmade: nothing reached the receiver, so the library
        // counts nothing against the request (no attempt, no limit, no park).
        // The run makes no attempt any more: the queue is offered again no
        // sooner than the longest delay, not at once (--retry-delay 0).
        outcome->action = PN_OUTCOME_NOT_ATTEMPTED;
        outcome->retryAfterMs = UINT32_MAX;
        return -1;
    }
    // The name of the add stays home. It is in the journal before its
    // request can be delivered and its row deleted (see add_journal.h).
    std::vector<PNHeader> headers;
    std::string addName;
    for (uint32_t i = 0; i < request->headers.count; ++i) {
        if (SameName(request->headers.items[i].name, kAddNameHeader)) {
            addName = request->headers.items[i].value;
        } else {
            headers.push_back(request->headers.items[i]);
        }
    }
    PNHttpRequest sent = *request;
    sent.headers = {headers.empty() ? nullptr : headers.data(), static_cast<uint32_t>(headers.size())};
    Attempt attempt;
    if (!addName.empty() && state.journal.Lookup(addName) != AddJournal::Known::kStored &&
        !state.journal.Record(addName)) {
        attempt.failure = "cannot record the name of its add in " + state.journal.Path();
    } else {
        attempt = state.sender.Send(sent);
    }
    state.deliveries.End(queue, attempt.accepted);
    if (attempt.url.empty()) attempt.url = UrlForLog(request->url, state.sender.LogsQuery());
    const bool parked = state.judgement.Judge(attempt, *outcome);
    state.reporter.Attempted(queue, attempt.url.c_str(), attempt, parked);
    state.wakeup.Poke();
    return attempt.Status();
}

// The file at a path, as the kernel names it.
struct FileIdentity {
    bool found = false;
    dev_t device = 0;
    ino_t inode = 0;

    static FileIdentity Of(const std::string& path) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) return {};
        return {true, info.st_dev, info.st_ino};
    }
    bool operator==(const FileIdentity&) const = default;
};

// The queues as the manager knows them now; watches each, so that the main
// loop wakes when a queue empties.
struct Census {
    bool ok = false;
    int64_t total = 0;
    int64_t held = 0;  // of those, waiting behind a parked request that holds its queue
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
        if (size > 0) {
            census.nonEmpty.insert(name);
            PNQueueState queue{};
            queue.size = sizeof queue;
            if (PNGetQueueState(manager, name.c_str(), &queue) != PN_OK) {
                census.ok = false;
            } else if (queue.held != 0) {
                census.held += size;  // nothing of it goes until its parked head is requeued or removed
            }
        }
        state.deliveries.Watch(name);
    }
    PNQueuesFree(list);
    return census;
}

// Once the run's manager is gone: lists the parked requests of the file, one
// line each, through a store-only manager; returns how many (-1 when the
// file could not be read).
int64_t ListParked(const DatabaseFiles& files, bool showQuery) {
    PNManagerOptions storeOnly{};
    storeOnly.size = sizeof storeOnly;
    storeOnly.flags = PN_MANAGER_STORE_ONLY | ManagerFlags(files);
    PNManager* manager = nullptr;
    if (PNManagerOpen(&storeOnly, files.database.c_str(), nullptr, nullptr, &manager, nullptr, nullptr) != PN_OK) {
        return -1;
    }
    int64_t parked = 0;
    PNQueueList* queues = nullptr;
    bool ok = PNListQueues(manager, &queues) == PN_OK;
    for (uint32_t i = 0; ok && i < queues->count; ++i) {
        constexpr uint32_t kPage = 1000;
        for (uint32_t offset = 0;; offset += kPage) {
            PNRequestList* page = nullptr;
            if (PNListRequests(manager, queues->names[i], offset, kPage, &page) != PN_OK) {
                ok = false;
                break;
            }
            for (uint32_t j = 0; j < page->count; ++j) {
                const PNRequestInfo& info = *page->items[j];
                if (info.state != PN_REQUEST_PARKED) continue;
                ++parked;
                const std::string last = info.lastStatus < 0 ? "failed (" + Printable(info.lastDetail) + ")"
                                                             : std::to_string(info.lastStatus);
                std::printf("parked %s %s %s after %u attempts, last %s\n", Printable(queues->names[i]).c_str(),
                            Printable(info.id).c_str(), Printable(UrlForLog(info.url, showQuery)).c_str(),
                            info.attempts, last.c_str());
            }
            const uint32_t count = page->count;
            PNRequestsFree(page);
            if (count < kPage) break;
        }
    }
    PNQueuesFree(queues);
    PNManagerFree(&manager);
    std::fflush(stdout);
    return ok ? parked : -1;
}

}  // namespace

int Run(const DatabaseFiles& files, const RunOptions& options) {
    OwnerLock lock(files);
    std::string error;
    if (!TakeOwnership(files, lock, &error)) {
        std::fprintf(stderr, "pendra: %s\n", error.c_str());
        return kExitFailure;
    }
    // Before any manager opens the file (see add_journal.h).
    AddJournal journal(files);
    if (!journal.Open(&error)) {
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

    // A server's share of descriptors: up to the hard limit (often far above
    // the soft one), so that exchanges, files and commands all have room.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < std::min<rlim_t>(files.rlim_max, 65536)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const CurlGlobal curl;
    RunState state(options, isatty(STDOUT_FILENO) == 1, journal);
    PNManagerOptions policy{};
    policy.size = sizeof policy;
    policy.flags = PN_MANAGER_RETRY_JITTER | ManagerFlags(files);
    policy.config = {options.threads, options.batch, options.retryDelay};
    policy.sendEx = Send;
    policy.firstDelayMs = options.retryDelay * 1000;
    policy.maxDelayMs = std::max(options.retryDelay, options.retryMaxDelay) * 1000;
    policy.maxAttempts = options.maxAttempts;
    policy.maxAgeMs = options.maxAgeMs;
    PNManager* manager = nullptr;
    void* allocError = nullptr;
    uint32_t allocErrorSize = 0;
    const int32_t rc =
        PNManagerOpen(&policy, files.database.c_str(), nullptr, &state, &manager, &allocError, &allocErrorSize);
    state.deliveries.SetManager(manager);
    if (rc != PN_OK) {
        std::fprintf(stderr, "pendra: %s\n", DescribeAllocFailure(rc, allocError, allocErrorSize).c_str());
        return kExitFailure;
    }
    // The file the manager opened; a file removed or put in its place is
    // noticed on a failed add and once a second.
    const FileIdentity opened = FileIdentity::Of(files.database);
    const auto fileMoved = [&] { return !(FileIdentity::Of(files.database) == opened); };

    CommandServer server(
        listener,
        [&](const Command& command) {
            Outcome outcome = ExecuteOwned(manager, journal, command);
            if (outcome.exitCode != kExitOk && command.verb == "add" && fileMoved()) {
                state.fileChanged = true;
                state.wakeup.Poke();
            }
            return outcome;
        },
        [&] { state.wakeup.Poke(); });
    int exitCode = kExitFailure;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "pendra: %s\n", error.c_str());
        listener.Close();
        state.deliveries.BeginStop();
        state.deliveries.CancelWaits();
        PNManagerFree(&manager);
        journal.Close();
        return kExitFailure;
    }

    const Census start = Count(manager, state);
    state.reporter.Say("pendra run: delivering " + std::to_string(start.total) + " stored requests in " +
                       std::to_string(start.nonEmpty.size()) + " queues of " + files.database);
    bool moved = false;
    bool drained = false;
    auto lastCount = Clock::now() - 1s;
    auto lastLook = Clock::now();
    bool countDue = true;
    for (;;) {
        moved = state.fileChanged;
        if (!moved && Clock::now() - lastLook >= 1s) {
            lastLook = Clock::now();
            moved = fileMoved();
        }
        if (moved) {
            state.reporter.Say("pendra run: " + files.database +
                               " was removed or replaced while this run had it open; stopping (started again, "
                               "a run opens the file now at that path)");
            break;
        }
        const auto sinceCount = Clock::now() - lastCount;
        if (countDue && sinceCount >= 100ms) {
            const Census census = Count(manager, state);
            lastCount = Clock::now();
            countDue = false;
            state.reporter.Show(census.total, census.nonEmpty);
            if (options.untilDrained && census.ok && census.total == census.held) {
                drained = true;
                exitCode = kExitOk;
                break;
            }
        }
        int timeout = 1000;
        if (countDue) timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(100ms - sinceCount).count()) + 1;
        pollfd items[] = {{signals.get(), POLLIN, 0}, {state.wakeup.get(), POLLIN, 0}};
        const int ready = poll(items, 2, timeout);
        if (ready == 0) countDue = true;
        if (ready <= 0) continue;
        if (items[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(signals.get(), &info, sizeof info) == sizeof info) {
                // Attempts are refused from here on, before the line says so.
                state.deliveries.BeginStop();
                state.reporter.Say(std::string("pendra run: SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)) +
                                   " received, finishing the exchanges under way (again to stop at once)");
                exitCode = 128 + static_cast<int>(info.ssi_signo);
                break;
            }
        }
        if (items[1].revents != 0) {
            state.wakeup.Clear();
            countDue = true;
        }
    }
    // New commands find the file's next owner; those read already are answered.
    listener.Close();
    server.BeginStop();
    state.deliveries.BeginStop();
    const auto attemptBound = std::chrono::milliseconds(options.limits.connectTimeoutMs + options.limits.maxTimeMs) + 10s;
    const auto stopBy = Clock::now() + attemptBound;
    for (;;) {
        if (server.Finished() && state.deliveries.Settled(!moved)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - Clock::now()).count();
        signalfd_siginfo info{};
        pollfd items[] = {{signals.get(), POLLIN, 0}, {state.wakeup.get(), POLLIN, 0}};
        if (left > 0 && poll(items, 2, static_cast<int>(std::min<int64_t>(left, 1000)) + 1) > 0 &&
            items[1].revents != 0) {
            state.wakeup.Clear();
        }
        const bool again = items[0].revents != 0 && read(signals.get(), &info, sizeof info) == sizeof info;
        if (!again && left > 0) continue;
        // Nothing the library holds is waited for any longer: a request
        // whose exchange is cut here stays stored, and the next run sends it
        // again (at least once). The journal stays open, so the next owner
        // reads the stored names again.
        const int sending = state.deliveries.Sending();
        state.reporter.Say(
            (again ? std::string("pendra run: SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)) + " again, stopping now"
                   : std::string("pendra run: the exchanges did not end in time, stopping now")) +
            "; " + std::to_string(sending) + (sending == 1 ? " exchange" : " exchanges") +
            " under way left unrecorded: the next run sends them again");
        state.reporter.End();
        std::fflush(nullptr);
        _exit(again ? 128 + static_cast<int>(info.ssi_signo) : exitCode);
    }
    server.Join();
    state.deliveries.CancelWaits();
    PNManagerFree(&manager);
    journal.Close();
    if (drained) {
        // Nothing deliverable is left; what is parked stays for a person.
        const int64_t parked = ListParked(files, options.limits.logQuery);
        state.reporter.Say(parked == 0  ? "pendra run: every queue is empty"
                           : parked > 0 ? "pendra run: nothing left to deliver; " + std::to_string(parked) +
                                              (parked == 1 ? " request is" : " requests are") +
                                              " parked (pendra parked, requeue, rm)"
                                        : "pendra run: nothing left to deliver; cannot read the parked requests of " +
                                              files.database);
        exitCode = parked == 0 ? kExitOk : parked > 0 ? kExitParked : kExitFailure;
    }
    state.reporter.End();
    if (moved) {
        std::printf("pendra run: stopped; %s was not there as opened\n", files.database.c_str());
    } else if (exitCode != kExitOk && !drained) {
        std::printf("pendra run: stopped; undelivered requests stay in %s\n", files.database.c_str());
    }
    return exitCode;
}

}  // namespace PendraTool
