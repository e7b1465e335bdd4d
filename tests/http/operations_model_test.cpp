// Random operations of several host threads on a few queues, racing the
// deliveries, checked against a model of what the host was told and what
// the send callback saw.
//
// The threads submit, remove and requeue single requests, requeue whole
// queues, end retry waits, clean queues up, hold the file from a second
// connection (a read in the rollback journal, a write in WAL, so that the
// manager's writes are refused meanwhile) and free the manager and open the
// next one. The send callback accepts, refuses, parks, declines to attempt,
// and now and then takes a little while. Every event is stamped from one
// counter; once the operations stop, every parked request is requeued, the
// queues must drain within a bound and the file must hold no request. The
// record is then checked: what was acknowledged was delivered or removed,
// nothing removed was sent after its removal, nothing was delivered twice
// save the one case a manager freed while its delete is refused leaves, and
// each queue kept its order.
//
// Fixed seeds, and one drawn per run and printed: PENDRA_MODEL_SEED=<seed>
// replays that one (the threads' interleaving aside).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <tuple>

#include "host_harness.h"
#include "support/journal_mode.h"
#include "support/thread_state.h"

namespace {

using TestSupport::JournalMode;

using Stamp = uint64_t;           // from one counter: the order in which events were seen
using Key = std::pair<int, int>;  // a submission: its queue's index and its number in the queue

std::string Text(const Key& key) { return "q" + std::to_string(key.first) + "/" + std::to_string(key.second); }

enum class Outcome { Accepted, Refused, Parked, NotAttempted };

// What a parked request does to the requests behind it.
enum class ParkedHead {
    Skip,  // they pass it: the queues skip (PN_MANAGER_QUEUES_SKIP)
    Hold,  // nothing behind it is sent until it is requeued or removed: the queues hold
};

struct Submission {
    Key key;
    Stamp start, end;
    int32_t result;
};

struct Send {
    Key key;
    int instance;  // the manager that made it, counted from 0
    pid_t thread;
    Stamp entry, exit;
    Outcome outcome;
};

// An operation that returned 0, on one request or one queue, in `instance`.
struct Operation {
    int queue;
    std::optional<Key> key;  // a requeue of the whole queue has none
    int instance;
    Stamp start, end;
};

struct Span {
    Stamp start, end;
};

// Everything the host was told and the callback saw; read once every
// thread has stopped.
struct Record {
    std::vector<Submission> submissions;
    std::vector<Send> sends;
    std::vector<Operation> removals, requeues, cleanups;
    std::vector<Span> locks;            // the second connection held the file
    std::map<int, Span> frees;          // PNManagerFree of each manager
    std::map<int, std::string> shapes;  // each manager's threads, batch and policy, for messages
    std::vector<std::string> defects;   // seen as they happened
};

// Checks a record against what the library promises; each violation is
// one line of text.
class Checker {
public:
    Checker(const Record& record, ParkedHead parkedHead) : r(record), parkedHead(parkedHead) {
        for (const Send& s : r.sends) {
            sendsOf[s.key].push_back(&s);
            onThread[{s.instance, s.thread}].push_back(&s);
        }
        for (auto& [key, sends] : sendsOf) std::sort(sends.begin(), sends.end(), ByEntry);
        for (auto& [thread, sends] : onThread) std::sort(sends.begin(), sends.end(), ByEntry);
        for (const Operation& o : r.removals) removalsOf[*o.key].push_back(&o);
    }

    std::vector<std::string> Violations() {
        out = r.defects;
        for (const Submission& s : r.submissions) {
            CheckDelivered(s);
            CheckNotSentAfterRemoval(s);
            CheckSentOnce(s);
            CheckOrder(s);
        }
        CheckNothingStartsAfterFree();
        return out;
    }

private:
    static bool ByEntry(const Send* a, const Send* b) { return a->entry < b->entry; }

    void Fail(const std::string& text) { out.push_back(text); }

    const std::vector<const Send*>& SendsOf(const Key& key) {
        static const std::vector<const Send*> none;
        auto it = sendsOf.find(key);
        return it == sendsOf.end() ? none : it->second;
    }

    // A cleanup of the queue that may have deleted `s`: it ended after the
    // submission began.
    bool MayBeCleanedBy(const Submission& s, const Operation& cleanup) const {
        return cleanup.queue == s.key.first && s.start < cleanup.end;
    }
    // One that surely did: it began after the submission was acknowledged.
    static bool CleanedBy(const Submission& s, const Operation& cleanup) {
        return cleanup.queue == s.key.first && s.end < cleanup.start;
    }

    // True when `send` surely began after the event stamped `when` in
    // manager `instance`. A send is under way, for the library, a moment
    // before its callback is entered; it may be entered just after the
    // event only on a thread that was in no callback then and enters none
    // in between. A later manager's send began after.
    bool StartedAfter(const Send& send, Stamp when, int instance) {
        if (send.entry < when) return false;
        if (send.instance != instance) return true;
        for (const Send* other : onThread[{send.instance, send.thread}]) {
            if (other == &send) continue;
            if (other->entry < when && when < other->exit) return true;         // the thread was busy then
            if (when < other->entry && other->entry < send.entry) return true;  // it sent another first
        }
        return false;
    }

    // Every acknowledged request is delivered at least once, unless it was
    // removed or its queue cleaned up; nothing refused is ever sent.
    void CheckDelivered(const Submission& s) {
        const auto& sends = SendsOf(s.key);
        if (s.result != PN_OK) {
            if (!sends.empty()) Fail(Text(s.key) + ": sent, but its submission returned " + std::to_string(s.result));
            return;
        }
        for (const Send* send : sends) {
            if (send->outcome == Outcome::Accepted) return;
        }
        if (removalsOf.count(s.key) != 0) return;
        for (const Operation& cleanup : r.cleanups) {
            if (MayBeCleanedBy(s, cleanup)) return;
        }
        Fail(Text(s.key) + ": acknowledged and never delivered, removed or cleaned up (" + History(s) + ")");
    }

    // Nothing is sent after its removal returned 0, or after a cleanup of
    // its queue that began once it was stored.
    void CheckNotSentAfterRemoval(const Submission& s) {
        std::vector<const Operation*> ends;
        for (const Operation* removal : removalsOf[s.key]) ends.push_back(removal);
        for (const Operation& cleanup : r.cleanups) {
            if (s.result == PN_OK && CleanedBy(s, cleanup)) ends.push_back(&cleanup);
        }
        for (const Operation* end : ends) {
            for (const Send* send : SendsOf(s.key)) {
                if (StartedAfter(*send, end->end, end->instance)) {
                    Fail(Text(s.key) + ": sent at " + std::to_string(send->entry) + " by manager " +
                         std::to_string(send->instance) + " (" + Shape(send->instance) + ") after its " +
                         (end->key ? "removal" : "queue's cleanup") + " by manager " + std::to_string(end->instance) +
                         " returned at " + std::to_string(end->end) + " (" + History(s) + ")");
                    return;
                }
            }
        }
    }

    // Once delivered, a request is never sent again by its manager. The
    // next manager sends it again only when its delete could still be
    // refused as the manager was freed (another connection held the file),
    // and then at most one request of each queue.
    void CheckSentOnce(const Submission& s) {
        const Send* delivered = nullptr;
        for (const Send* send : SendsOf(s.key)) {
            if (delivered != nullptr && send->entry > delivered->exit) {
                if (send->instance == delivered->instance) {
                    Fail(Text(s.key) + ": sent again at " + std::to_string(send->entry) +
                         " by the manager that delivered it at " + std::to_string(delivered->entry));
                } else if (!DeleteMayBeRefusedUntilFree(*delivered)) {
                    Fail(Text(s.key) + ": delivered at " + std::to_string(delivered->entry) + " by manager " +
                         std::to_string(delivered->instance) + " and sent again by manager " +
                         std::to_string(send->instance) + ", though no lock could refuse its delete");
                } else if (redelivered[{delivered->instance, s.key.first}].insert(s.key).second &&
                           redelivered[{delivered->instance, s.key.first}].size() > 1) {
                    Fail(Text(s.key) + ": a second request of its queue sent again after manager " +
                         std::to_string(delivered->instance) + " was freed");
                }
            }
            if (send->outcome == Outcome::Accepted) delivered = send;
        }
    }

    bool DeleteMayBeRefusedUntilFree(const Send& delivered) const {
        auto free = r.frees.find(delivered.instance);
        if (free == r.frees.end()) return false;
        for (const Span& lock : r.locks) {
            if (lock.start < free->second.end && lock.end > delivered.exit) return true;
        }
        return false;
    }

    // Each send of a request finds every request acknowledged before its
    // submission began out of its way: delivered, removed, cleaned up, or
    // (when parked heads are skipped) possibly parked.
    void CheckOrder(const Submission& later) {
        for (const Send* send : SendsOf(later.key)) {
            for (const Submission& earlier : r.submissions) {
                if (earlier.key.first != later.key.first || earlier.result != PN_OK || !(earlier.end < later.start)) {
                    continue;
                }
                if (!OutOfTheWay(earlier, send->entry, later.key)) {
                    Fail(Text(later.key) + ": sent at " + std::to_string(send->entry) + " ahead of " +
                         Text(earlier.key) + ", acknowledged before it and still in its way (" + History(earlier) +
                         "; and " + Text(later.key) + " " + History(later) + ")");
                    return;
                }
            }
        }
    }

    std::string Shape(int instance) const {
        auto it = r.shapes.find(instance);
        return it == r.shapes.end() ? "" : it->second;
    }

    // What happened to a request, for a message.
    std::string History(const Submission& s) {
        static const char* const kOutcomes[] = {"accepted", "refused", "parked", "not attempted"};
        std::string text = "submitted " + std::to_string(s.start) + "-" + std::to_string(s.end);
        for (const Send* send : SendsOf(s.key)) {
            text += "; manager " + std::to_string(send->instance) + " sent " + std::to_string(send->entry) + "-" +
                    std::to_string(send->exit) + " " + kOutcomes[static_cast<int>(send->outcome)] + " on thread " +
                    std::to_string(send->thread);
        }
        for (const Operation& requeue : r.requeues) {
            if (requeue.queue == s.key.first && (!requeue.key || requeue.key == s.key)) {
                text += std::string("; requeued ") + (requeue.key ? "by id " : "") + std::to_string(requeue.start) +
                        "-" + std::to_string(requeue.end);
            }
        }
        for (const Operation* removal : removalsOf[s.key]) {
            text += "; removed " + std::to_string(removal->start) + "-" + std::to_string(removal->end);
        }
        for (const auto& [instance, free] : r.frees) {
            text += "; manager " + std::to_string(instance) + " freed " + std::to_string(free.start) + "-" +
                    std::to_string(free.end);
        }
        return text;
    }

    bool OutOfTheWay(const Submission& s, Stamp when, const Key& later) {
        for (const Send* send : SendsOf(s.key)) {
            if (send->outcome == Outcome::Accepted && send->exit < when) return true;
        }
        for (const Operation* removal : removalsOf[s.key]) {
            if (removal->start < when) return true;
        }
        for (const Operation& cleanup : r.cleanups) {
            if (cleanup.start < when && MayBeCleanedBy(s, cleanup)) return true;
        }
        // Parked heads: under Hold a parked request stays in the way of the
        // requests behind it until it is requeued and delivered, or removed.
        return parkedHead == ParkedHead::Skip && MayBeParked(s, when, later);
    }

    // True unless the request surely was not parked at `when`, for the
    // request `later` behind it: its last send before then did not park it,
    // or a requeue that surely came after the park ended before then and
    // put it back ahead of `later`. The request being sent or awaiting its
    // retry stays ahead of a requeued one: `later` may have been that one
    // when that manager had sent it already, or when it was the first its
    // queue sent after the requeue (its delivery may have been on its way).
    bool MayBeParked(const Submission& s, Stamp when, const Key& later) {
        const Send* last = nullptr;
        for (const Send* send : SendsOf(s.key)) {
            if (send->entry < when) last = send;
        }
        if (last == nullptr || last->outcome != Outcome::Parked || !(last->exit < when)) return false;
        // The park is written before the queue's next send begins, or before
        // its manager is freed; a requeue of the whole queue found it only
        // when it began after that.
        std::optional<Stamp> written;
        if (auto free = r.frees.find(last->instance); free != r.frees.end()) written = free->second.end;
        for (const Send& send : r.sends) {
            if (send.key.first == s.key.first && send.instance == last->instance && send.entry > last->exit &&
                (!written || send.entry < *written)) {
                written = send.entry;
            }
        }
        for (const Operation& requeue : r.requeues) {
            if (requeue.queue != s.key.first || !(requeue.end < when) ||
                MayStayAhead(later, requeue.instance, requeue.end)) {
                continue;
            }
            // One by its id returned 0: it found the request parked.
            if (requeue.key == s.key && requeue.start > last->exit) return false;
            if (!requeue.key && written && requeue.start > *written) return false;
        }
        return true;
    }

    bool MayStayAhead(const Key& key, int instance, Stamp requeued) {
        const Send* next = nullptr;
        for (const Send& send : r.sends) {
            if (send.key.first != key.first || send.instance != instance) continue;
            if (send.key == key && send.entry < requeued) return true;
            if (send.entry > requeued && (next == nullptr || send.entry < next->entry)) next = &send;
        }
        return next != nullptr && next->key == key;
    }

    // No send begins once PNManagerFree of its manager was called.
    void CheckNothingStartsAfterFree() {
        for (const Send& send : r.sends) {
            auto free = r.frees.find(send.instance);
            if (free != r.frees.end() && StartedAfter(send, free->second.start, send.instance)) {
                Fail(Text(send.key) + ": sent at " + std::to_string(send.entry) + " after PNManagerFree of manager " +
                     std::to_string(send.instance) + " began at " + std::to_string(free->second.start));
            }
        }
    }

    const Record& r;
    const ParkedHead parkedHead;
    std::map<Key, std::vector<const Send*>> sendsOf;
    std::map<std::pair<int, pid_t>, std::vector<const Send*>> onThread;
    std::map<Key, std::vector<const Operation*>> removalsOf;
    std::map<std::pair<int, int>, std::set<Key>> redelivered;  // by manager and queue
    std::vector<std::string> out;
};

struct RunConfig {
    uint32_t seed;
    JournalMode mode;
    ParkedHead parkedHead;
};

std::string QueueName(int queue) { return "q" + std::to_string(queue); }

std::optional<Key> ParseUrl(const std::string& url) {
    int queue = -1, seq = -1;
    char tail = 0;
    if (std::sscanf(url.c_str(), "https://example.test/%d/%d%c", &queue, &seq, &tail) != 2) return std::nullopt;
    return Key{queue, seq};
}

// The host of one run: its threads, the send callback, the second
// connection and the record.
class ModelRun {
public:
    explicit ModelRun(const RunConfig& config)
        : config(config), rng(config.seed), decisions(config.seed ^ 0x5bd1e995u) {
        queues = 2 + static_cast<int>(rng() % 3);
        threads = 3 + static_cast<int>(rng() % 2);
        nextSeq = std::vector<std::atomic<int>>(static_cast<size_t>(queues));
    }

    ~ModelRun() {
        PNManagerFree(&manager);
        sqlite3_close(second);
    }

    void Go() {
        TestSupport::CreateInMode(path.str(), config.mode);
        Open();
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &second, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([this, t] { Operate(config.seed * 31u + static_cast<uint32_t>(t)); });
        }
        for (std::thread& worker : workers) worker.join();
        Settle();
        {
            std::unique_lock<std::shared_mutex> exclusive(managerMutex);
            Free();
        }
        ExpectNoRowLeft();
        std::lock_guard<std::mutex> guard(mutex);
        const std::vector<std::string> violations = Checker(record, config.parkedHead).Violations();
        std::ostringstream shown;
        for (size_t i = 0; i < violations.size() && i < 30; ++i) shown << "\n  " << violations[i];
        EXPECT_TRUE(violations.empty()) << violations.size() << " violations:" << shown.str();
        std::printf("%zu submissions, %zu sends, %zu removals, %zu requeues, %zu cleanups, %zu locks, %zu managers\n",
                    record.submissions.size(), record.sends.size(), record.removals.size(), record.requeues.size(),
                    record.cleanups.size(), record.locks.size(), record.frees.size());
    }

private:
    static constexpr int kStepsPerThread = 100;
    static constexpr int kMostManagers = 4;

    struct Instance {
        ModelRun* run;
        int index;
    };

    Stamp Now() { return ++clock; }

    std::shared_lock<std::shared_mutex> Shared() {
        std::lock_guard<std::mutex> first(gate);
        return std::shared_lock<std::shared_mutex>(managerMutex);
    }

    // A manager with or without a retry policy: a manager of PNManagerAlloc
    // cannot park and is the one whose sends used to skip the file's check.
    void Open() {
        const int index = static_cast<int>(instances.size());
        instances.push_back(Instance{this, index});
        PNManagerOptions options;
        std::memset(&options, 0, sizeof options);
        options.size = sizeof options;
        options.config = PNManagerConfig{1 + static_cast<uint32_t>(rng() % 2), 1 + static_cast<uint32_t>(rng() % 4), 0};
        if (rng() % 3 != 0) {
            options.sendEx = RichSend;
            options.firstDelayMs = 2;
            options.maxDelayMs = 8;
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            record.shapes[index] = std::to_string(options.config.threadCount) + " threads, batches of " +
                                   std::to_string(options.config.batchSize) +
                                   (options.sendEx != nullptr ? ", a policy" : ", no policy");
        }
        // Every manager of a run creates its queues in the run's mode.
        if (config.parkedHead == ParkedHead::Skip) options.flags |= PN_MANAGER_QUEUES_SKIP;
        ASSERT_EQ(PNManagerOpen(&options, path.c_str(), PlainSend, &instances.back(), &manager, nullptr, nullptr),
                  PN_OK);
        instance = index;
    }

    void Free() {
        const Stamp start = Now();
        PNManagerFree(&manager);
        const Stamp end = Now();
        std::lock_guard<std::mutex> guard(mutex);
        record.frees[instance] = Span{start, end};
    }

    static int32_t PlainSend(void* context, const PNHttpRequest* request, const char* queue) {
        auto* at = static_cast<Instance*>(context);
        return at->run->OnSend(at->index, request, queue, nullptr);
    }
    static int32_t RichSend(void* context, const PNHttpRequest* request, const char* queue, const char*,
                            PNSendOutcome* outcome) {
        auto* at = static_cast<Instance*>(context);
        return at->run->OnSend(at->index, request, queue, outcome);
    }

    int32_t OnSend(int index, const PNHttpRequest* request, const char* queue, PNSendOutcome* outcome) {
        const Stamp entry = Now();
        const std::optional<Key> key = ParseUrl(request->url);
        const std::string body(static_cast<const char*>(request->body.data), request->body.size);
        Outcome decided = Outcome::Accepted;
        int slowMs = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (!key || QueueName(key->first) != queue || body != Text(*key)) {
                record.defects.push_back(std::string("a send of queue ") + queue + " for " + request->url +
                                         " carries the body " + body);
                return 200;
            }
            if (!settling) {
                const uint32_t draw = decisions() % 100;
                if (outcome == nullptr) {
                    decided = draw < 80 ? Outcome::Accepted : Outcome::Refused;
                } else {
                    decided = draw < 64   ? Outcome::Accepted
                              : draw < 76 ? Outcome::Refused
                              : draw < 88 ? Outcome::Parked
                                          : Outcome::NotAttempted;
                }
                if (decisions() % 100 < 8) slowMs = 5 + static_cast<int>(decisions() % 20);
            }
        }
        // A send that takes a little while: the other queues' requests wait
        // for a worker meanwhile.
        if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
        {
            // Once the run settles every send is accepted, also one drawn before.
            std::lock_guard<std::mutex> guard(mutex);
            if (settling) decided = Outcome::Accepted;
        }
        int32_t status = 200;
        if (decided == Outcome::Refused) status = 503;
        if (decided == Outcome::Parked) {
            status = 410;
            outcome->action = PN_OUTCOME_PARK;
        }
        if (decided == Outcome::NotAttempted) {
            status = -1;
            outcome->action = PN_OUTCOME_NOT_ATTEMPTED;
        }
        const Stamp exit = Now();
        std::lock_guard<std::mutex> guard(mutex);
        record.sends.push_back(Send{*key, index, TestSupport::CurrentThreadId(), entry, exit, decided});
        return status;
    }

    // One host thread: a bounded number of random operations.
    void Operate(uint32_t seed) {
        std::mt19937 own(seed);
        for (int step = 0; step < kStepsPerThread && !::testing::Test::HasFatalFailure(); ++step) {
            const int queue = static_cast<int>(own() % static_cast<uint32_t>(queues));
            const uint32_t draw = own() % 100;
            if (draw < 2) {
                Reopen(own);
                continue;
            }
            std::shared_lock<std::shared_mutex> shared = Shared();
            if (draw < 45) {
                Submit(queue);
            } else if (draw < 60) {
                RemoveOne(queue, own);
            } else if (draw < 68) {
                RequeueOne(queue, own);
            } else if (draw < 76) {
                Requeue(queue, std::nullopt, std::nullopt);
            } else if (draw < 84) {
                EXPECT_EQ(PNRetryQueue(manager, QueueName(queue).c_str()), PN_OK);
            } else if (draw < 85) {
                Cleanup(queue);
            } else {
                HoldFile(std::chrono::milliseconds(5 + own() % 25));
            }
        }
    }

    void Submit(int queue) {
        const int seq = ++nextSeq[static_cast<size_t>(queue)];
        const Key key{queue, seq};
        const std::string url = "https://example.test/" + std::to_string(queue) + "/" + std::to_string(seq);
        const std::string body = Text(key);
        const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
        const Stamp start = Now();
        const int32_t result =
            PNQueueRequest(manager, QueueName(queue).c_str(), 1, url.c_str(), nullptr, &payload, nullptr);
        const Stamp end = Now();
        EXPECT_TRUE(result == PN_OK || result == PN_ERROR_QUEUE_REQUEST) << result;
        std::lock_guard<std::mutex> guard(mutex);
        record.submissions.push_back(Submission{key, start, end, result});
    }

    struct Listed {
        Key key;
        std::string id;
        bool parked;
    };
    // One stored request of the queue, parked ones first when asked.
    std::optional<Listed> PickStored(int queue, bool preferParked, std::mt19937& own) {
        PNRequestList* list = nullptr;
        const int32_t result = PNListRequests(manager, QueueName(queue).c_str(), 0, 64, &list);
        EXPECT_TRUE(result == PN_OK || result == PN_ERROR_LIST_REQUESTS) << result;
        std::vector<Listed> all, parked;
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
            const PNRequestInfo& info = *list->items[i];
            const std::optional<Key> key = ParseUrl(info.url);
            EXPECT_TRUE(key && key->first == queue) << info.url;
            if (!key) continue;
            all.push_back(Listed{*key, info.id, info.state == PN_REQUEST_PARKED});
            if (all.back().parked) parked.push_back(all.back());
        }
        PNRequestsFree(list);
        const std::vector<Listed>& from = preferParked && !parked.empty() ? parked : all;
        if (from.empty()) return std::nullopt;
        return from[own() % from.size()];
    }

    void RemoveOne(int queue, std::mt19937& own) {
        const std::optional<Listed> chosen = PickStored(queue, false, own);
        if (!chosen) return;
        const Stamp start = Now();
        const int32_t result = PNRemoveRequest(manager, QueueName(queue).c_str(), chosen->id.c_str());
        const Stamp end = Now();
        EXPECT_TRUE(result == PN_OK || result == PN_ERROR_NOT_FOUND || result == PN_ERROR_REMOVE) << result;
        std::lock_guard<std::mutex> guard(mutex);
        if (result == PN_OK) record.removals.push_back(Operation{queue, chosen->key, instance, start, end});
    }

    void RequeueOne(int queue, std::mt19937& own) {
        const std::optional<Listed> chosen = PickStored(queue, true, own);
        if (chosen) Requeue(queue, chosen->key, chosen->id);
    }

    void Requeue(int queue, std::optional<Key> key, const std::optional<std::string>& id) {
        const Stamp start = Now();
        const int32_t result = PNRequeueRequest(manager, QueueName(queue).c_str(), id ? id->c_str() : nullptr);
        const Stamp end = Now();
        EXPECT_TRUE(result == PN_OK || result == PN_ERROR_REQUEUE || (id && result == PN_ERROR_NOT_FOUND)) << result;
        std::lock_guard<std::mutex> guard(mutex);
        if (result == PN_OK) record.requeues.push_back(Operation{queue, key, instance, start, end});
    }

    void Cleanup(int queue) {
        const Stamp start = Now();
        const int32_t result = PNCleanupQueue(manager, QueueName(queue).c_str());
        const Stamp end = Now();
        EXPECT_TRUE(result == PN_OK || result == PN_ERROR_CLEANUP) << result;
        std::lock_guard<std::mutex> guard(mutex);
        if (result == PN_OK) record.cleanups.push_back(Operation{queue, std::nullopt, instance, start, end});
    }

    // Another connection holds the file for `duration` (or, with `during`,
    // while that runs): a read transaction in the rollback journal, which
    // refuses the manager's commits, or a write transaction in WAL. Skipped
    // when the file cannot be taken now.
    void HoldFile(std::chrono::milliseconds duration, const std::function<void()>& during = nullptr) {
        std::unique_lock<std::mutex> own(secondMutex, std::try_to_lock);
        if (!own.owns_lock()) {
            if (during) during();
            return;
        }
        const Stamp start = Now();
        const bool wal = config.mode == JournalMode::Wal;
        bool held = sqlite3_exec(second, wal ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (held && !wal)
            held = sqlite3_exec(second, "SELECT count(*) FROM requests", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (held) {
            if (during) {
                during();
            } else {
                std::this_thread::sleep_for(duration);  // how long the other program keeps the file
            }
        } else if (during) {
            during();
        }
        sqlite3_exec(second, "ROLLBACK", nullptr, nullptr, nullptr);
        const Stamp end = Now();
        if (!held) return;
        std::lock_guard<std::mutex> guard(mutex);
        record.locks.push_back(Span{start, end});
    }

    // Frees the manager, now and then while another connection refuses its
    // deletes, and opens the next one on the file.
    void Reopen(std::mt19937& own) {
        std::lock_guard<std::mutex> first(gate);
        std::unique_lock<std::shared_mutex> exclusive(managerMutex);
        if (static_cast<int>(instances.size()) >= kMostManagers) return;
        if (own() % 2 == 0) {
            HoldFile(std::chrono::milliseconds(0), [this] { Free(); });
        } else {
            Free();
        }
        Open();
    }

    // Once the operations stopped: every send is accepted from now on,
    // every parked request is requeued, and each queue must drain within
    // the bound, with nothing parked left.
    void Settle() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            settling = true;
        }
        std::shared_lock<std::shared_mutex> shared = Shared();
        for (int round = 0; round < 3; ++round) {
            bool settled = true;
            for (int queue = 0; queue < queues; ++queue) {
                const std::string name = QueueName(queue);
                ASSERT_EQ(PNRequeueRequest(manager, name.c_str(), nullptr), PN_OK);
                if (!TestHost::WaitDrained(manager, name)) {
                    // A send under way as the requeue came may have parked its
                    // request since, and a queue that holds waits for it: the
                    // next round requeues it.
                    if (TestHost::QueueState(manager, name).held != 0) {
                        settled = false;
                        continue;
                    }
                    ADD_FAILURE() << name << " is stuck: " << Describe(name);
                    return;
                }
                // Pending rows the queue does not hold are found in the file at the end.
                settled = settled && TestHost::QueueState(manager, name).parked == 0;
            }
            // A send under way as the operations stopped may have parked
            // its request since.
            if (settled) return;
        }
        for (int queue = 0; queue < queues; ++queue) {
            ADD_FAILURE() << QueueName(queue) << " keeps requests: " << Describe(QueueName(queue));
        }
    }

    std::string Describe(const std::string& name) {
        const PNQueueState state = TestHost::QueueState(manager, name);
        return "pending " + std::to_string(state.pending) + ", parked " + std::to_string(state.parked) + ", head " +
               state.headId + ", next attempt in " + std::to_string(state.nextAttemptMs) + " ms";
    }

    // Nothing is left in the file: every request was delivered or removed.
    void ExpectNoRowLeft() {
        TestHost::Database db(path.str());
        const std::vector<std::string> rows =
            db.Column("SELECT url || ' status ' || status FROM requests ORDER BY rowid");
        std::ostringstream shown;
        for (const std::string& row : rows) shown << "\n  " << row;
        EXPECT_TRUE(rows.empty()) << rows.size() << " rows left in the file:" << shown.str();
    }

    const RunConfig config;
    std::mt19937 rng;  // the run's shape and each manager's; used by one thread at a time
    int queues = 0;
    int threads = 0;
    std::vector<std::atomic<int>> nextSeq;
    TestSupport::TempPath path{"model"};
    std::atomic<Stamp> clock{0};

    // Taken shared by each operation, exclusively to free and open; `gate`
    // lets a thread waiting to free pass the operations that come after it.
    std::mutex gate;
    std::shared_mutex managerMutex;
    PNManager* manager = nullptr;
    int instance = 0;
    std::deque<Instance> instances;  // the callbacks' contexts, for the whole run

    std::mutex secondMutex;  // one holder of the second connection at a time
    sqlite3* second = nullptr;

    std::mutex mutex;  // guards what follows
    std::mt19937 decisions;
    bool settling = false;
    Record record;
};

uint32_t DrawnSeed() {
    if (const char* fixed = std::getenv("PENDRA_MODEL_SEED"))
        return static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

constexpr uint32_t kDrawn = 0;  // the parameter of the run whose seed is drawn

class OperationsModel : public ::testing::TestWithParam<std::tuple<JournalMode, ParkedHead, uint32_t>> {};

TEST_P(OperationsModel, RandomOperationsKeepEveryPromiseOfDelivery) {
    const auto [mode, parkedHead, fixed] = GetParam();
    const uint32_t seed = fixed == kDrawn ? DrawnSeed() : fixed;
    std::printf("operations model seed %u (PENDRA_MODEL_SEED=%u repeats the drawn run)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(RunConfig{seed, mode, parkedHead});
    run.Go();
}

std::string RunName(const ::testing::TestParamInfo<OperationsModel::ParamType>& info) {
    const auto [mode, parkedHead, seed] = info.param;
    return std::string(mode == JournalMode::Wal ? "Wal" : "Rollback") +
           (parkedHead == ParkedHead::Hold ? "_Hold_" : "_Skip_") +
           (seed == kDrawn ? std::string("Drawn") : "Seed" + std::to_string(seed));
}

INSTANTIATE_TEST_SUITE_P(, OperationsModel,
                         ::testing::Combine(TestSupport::kJournalModes,
                                            ::testing::Values(ParkedHead::Skip, ParkedHead::Hold),
                                            ::testing::Values(kDrawn, 1u, 2u, 3u, 4u)),
                         RunName);

}  // namespace
