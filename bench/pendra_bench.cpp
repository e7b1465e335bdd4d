// The benchmark suite: every figure through the public C API of
// libpendra.so, each beside its floor measured in the same run on the same
// disk, in the rollback journal and in WAL. bench/README.md lists the
// figures; scripts/bench.sh builds and runs.
//
// Settings, from the environment:
//   PENDRA_BENCH_FULL=1       add the figures over stored rows (100,000 and 1,000,000)
//   PENDRA_BENCH_REPS=n       runs of each quick figure (default 3)
//   PENDRA_BENCH_BIG_REPS=n   runs of each stored-row figure (default 1)
//   PENDRA_BENCH_LIMIT=s      bound of one measurement over stored rows (default 600)
//   PENDRA_BENCH_DIR=path     where the files go (default: the system's temporary directory)
//   PENDRA_BENCH_JOURNAL=m    rollback, wal or both (default both)
// Google Benchmark's own flags (--benchmark_filter=...) work as usual.
//
// `pendra_bench --pairs RUNS CHECK LIMIT -- A ... --vs B ...` times two
// commands as whole processes instead (see process_pairs.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_host.h"
#include "process_pairs.h"
#include "raw_store.h"

namespace Bench {
namespace {

// ---------------------------------------------------------------- settings

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

std::vector<Journal> JournalsFromEnvironment() {
    const char* text = std::getenv("PENDRA_BENCH_JOURNAL");
    const std::string mode = text != nullptr ? text : "";
    if (mode == "rollback") return {Journal::Rollback};
    if (mode == "wal") return {Journal::Wal};
    return {Journal::Rollback, Journal::Wal};
}

struct Settings {
    bool full = EnvNumber("PENDRA_BENCH_FULL", 0) != 0;
    int reps = static_cast<int>(std::max(1L, EnvNumber("PENDRA_BENCH_REPS", 3)));
    int bigReps = static_cast<int>(std::max(1L, EnvNumber("PENDRA_BENCH_BIG_REPS", 1)));
    double limit = static_cast<double>(std::max(1L, EnvNumber("PENDRA_BENCH_LIMIT", 600)));
    std::vector<Journal> journals = JournalsFromEnvironment();
    std::string dir;  // made at start, removed at exit
};
Settings& Config() {
    static Settings settings;
    return settings;
}

// ------------------------------------------------------------ the summary

// One line of the summary: the medians of every run of one figure, and
// whether the checked quantity (the value, or its ratio to the floor) lies
// within [low, high].
struct Figure {
    std::string name, unit, floorName, target;
    bool checksRatio = true;
    double low = -INFINITY, high = INFINITY;
    std::vector<double> values, floors, ratios;
    std::string failure;
};
// A deque: a declared figure stays where it is while others are added.
std::deque<Figure>& Figures() {
    static std::deque<Figure> figures;
    return figures;
}
Figure& Declare(const std::string& name, const std::string& unit, const std::string& floorName,
                const std::string& target, bool checksRatio, double low = -INFINITY, double high = INFINITY) {
    for (Figure& known : Figures()) {
        if (known.name == name) return known;
    }
    Figure& figure = Figures().emplace_back();
    figure.name = name;
    figure.unit = unit;
    figure.floorName = floorName;
    figure.target = target;
    figure.checksRatio = checksRatio;
    figure.low = low;
    figure.high = high;
    return figure;
}

double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Adds one run to a figure of the summary.
void Note(Figure& figure, double value, double floor) {
    figure.values.push_back(value);
    figure.floors.push_back(floor);
    figure.ratios.push_back(floor != 0 ? value / floor : NAN);
}

// Records one run of a figure and shows it among the run's counters.
void Record(benchmark::State& state, Figure& figure, double value, double floor) {
    const double ratio = floor != 0 ? value / floor : NAN;
    Note(figure, value, floor);
    state.counters["value"] = value;
    state.counters["floor"] = floor;
    state.counters["x_floor"] = ratio;
}

void Fail(benchmark::State& state, Figure& figure, const std::string& why) {
    figure.failure = why;
    state.SkipWithError(why.c_str());
}

void PrintSummary() {
    // Nothing ran (--benchmark_list_tests, or a filter that matched nothing).
    if (std::all_of(Figures().begin(), Figures().end(),
                    [](const Figure& f) { return f.values.empty() && f.failure.empty(); })) {
        return;
    }
    int width = 6;
    int floorWidth = 7;
    for (const Figure& f : Figures()) {
        width = std::max(width, static_cast<int>(f.name.size()));
        floorWidth = std::max(floorWidth, static_cast<int>(f.floorName.size()));
    }
    std::printf("\nSummary: median of the runs of each figure; each ratio against the floor of its own run\n");
    std::printf("%-*s %11s %-4s %11s %-*s %8s  %s\n", width, "figure", "value", "unit", "floor", floorWidth,
                "(floor)", "x floor", "target");
    for (const Figure& f : Figures()) {
        if (f.values.empty()) {
            if (!f.failure.empty()) std::printf("%-*s %s\n", width, f.name.c_str(), f.failure.c_str());
            continue;
        }
        std::string verdict;
        const double checked = f.checksRatio ? Median(f.ratios) : Median(f.values);
        if (!f.target.empty()) verdict = checked >= f.low && checked <= f.high ? "  met" : "  NOT MET";
        if (f.floorName.empty()) {  // a floor itself
            std::printf("%-*s %11.3f %-4s %11s %-*s %8s  %s (%zu runs)\n", width, f.name.c_str(), Median(f.values),
                        f.unit.c_str(), "", floorWidth, "", "", f.target.c_str(), f.values.size());
            continue;
        }
        std::printf("%-*s %11.3f %-4s %11.3f %-*s %8.3f  %s%s (%zu runs)\n", width, f.name.c_str(),
                    Median(f.values), f.unit.c_str(), Median(f.floors), floorWidth, f.floorName.c_str(),
                    Median(f.ratios), f.target.c_str(), verdict.c_str(), f.values.size());
    }
    const QuietTally quiet = QuietSoFar();
    std::printf("\nFloors on a quiet disk: %d waits for the dirty pages to settle, %d of them not settled within "
                "their bound (worst %.1f MB dirty or in writeback), %.1f s of waiting in all\n",
                quiet.waits, quiet.unsettled, static_cast<double>(quiet.worstDirtyKb) / 1024, quiet.seconds);
}

// ------------------------------------------------------------ files

std::string FreshFile(const char* name) {
    const std::string path = Config().dir + "/" + name;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return path;
}

// A fresh file for a manager: none at all for the rollback journal (the
// library makes it), an empty one its owner put in WAL for WAL.
std::string FreshFile(const char* name, Journal journal) {
    const std::string path = FreshFile(name);
    if (journal == Journal::Wal) SetJournal(path, Journal::Wal);
    return path;
}

// Whether the file is still in the journal mode the figure ran in: the
// library keeps a file's mode, and a figure is only worth its name if it did.
std::string JournalKept(const std::string& path, Journal journal) {
    const std::string mode = JournalMode(path);
    if ((mode == "wal") == (journal == Journal::Wal)) return "";
    return std::string("the file left ") + JournalName(journal) + " mode: journal_mode is " + mode;
}

// Opens the file with the library once and leaves every row pending, as
// the library's own next open would make it.
void OpenOnce(const std::string& path) {
    {
        // Refused, retried after an hour: no row is delivered.
        Host host({503, 0, {}});
        Manager manager({1, 1, 3600}, path, host);
        if (!manager.created) throw std::runtime_error("PNManagerAlloc failed on " + path);
    }
    ResetLoaded(path);
}

// One file of stored rows per shape, written once per run and copied for
// each measurement, which changes it. A file as the library leaves it has
// been opened by the library before (which adds whatever it keeps beside the
// rows, such as an index); a raw one holds only the rows, as an earlier
// build of the library would have left them. Both in the rollback journal:
// a work copy is put in WAL when the figure runs in WAL.
std::string Template(int64_t rows, int queues, bool raw = false) {
    static std::map<std::tuple<int64_t, int, bool>, std::string> made;
    auto it = made.find({rows, queues, raw});
    if (it != made.end()) return it->second;
    const std::string path = Config().dir + "/rows-" + std::to_string(rows) + "-" + std::to_string(queues) +
                             (raw ? "-raw" : "") + ".db";
    const Clock::time_point start = Clock::now();
    if (raw) {
        WriteStoredRows(path, rows, queues);
    } else {
        std::filesystem::copy_file(Template(rows, queues, true), path,
                                   std::filesystem::copy_options::overwrite_existing);
        OpenOnce(path);
    }
    std::fprintf(stderr, "%s %lld stored rows in %d queues in %.1f s\n", raw ? "wrote" : "opened once",
                 static_cast<long long>(rows), queues, SecondsSince(start));
    return made[{rows, queues, raw}] = path;
}

// A fresh copy of the rows in the figure's journal mode, flushed to the
// disk so that its write-back does not land inside a measurement.
std::string WorkCopy(int64_t rows, int queues, Journal journal, bool raw = false) {
    const std::string work = FreshFile("work.db");
    std::filesystem::copy_file(Template(rows, queues, raw), work, std::filesystem::copy_options::overwrite_existing);
    if (journal == Journal::Wal) SetJournal(work, Journal::Wal);
    const int fd = ::open(work.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return work;
}

// Stored rows the library has opened once, in a fresh file in the mode.
std::string StoredFile(const char* name, int64_t rows, int queues, Journal journal, size_t bodyBytes = 200) {
    const std::string path = FreshFile(name);
    WriteStoredRows(path, rows, queues, bodyBytes);
    if (journal == Journal::Wal) SetJournal(path, Journal::Wal);
    OpenOnce(path);
    return path;
}

std::vector<std::string> QueueNames(int count) {
    std::vector<std::string> names;
    for (int q = 0; q < count; ++q) names.push_back(QueueName(q));
    return names;
}

// 1000000 as "1,000,000", for the names of figures.
std::string Grouped(int64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

std::chrono::duration<double> Limit() { return std::chrono::duration<double>(Config().limit); }

std::string N(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// "WAL: what", "rollback: what": the name of a figure in one journal mode.
std::string In(Journal journal, const std::string& what) { return std::string(JournalName(journal)) + ": " + what; }

// A floor taken just before a figure and again just after it, the mean of
// the two: the disk is shared and its speed drifts within a run. Each floor
// waits for a quiet disk first.
class Bracketed {
public:
    explicit Bracketed(std::function<double()> measure) : measure(std::move(measure)), before(this->measure()) {}
    double Close() const { return (before + measure()) / 2; }

private:
    std::function<double()> measure;
    double before;
};

// The floors run on a copy of an empty file the library made at `path`.
void MakeStore(const std::string& path) {
    Host host({200, 0, {}});
    Manager manager({1, 1, 1}, path, host);
    if (!manager.created) throw std::runtime_error("PNManagerAlloc failed on " + path);
}
void MakeStoreShape(const std::string& dir) {
    const std::string path = dir + "/shape.db";
    MakeStore(path);
    SetStoreShape(path);
}

// --------------------------------------------------- figures in this process

// The floors' names, shared by the floors figure and the figures that
// bracket them.
std::string FloorName(Journal journal, const std::string& what) {
    return std::string(JournalName(journal)) + " " + what;
}

// The floors that do what the store does, statements prepared once: a
// submission's commit is the store's insert, a delivery's the store's
// delete shared with the other workers' deletes.
const char kStoreInsert[] = "store insert per commit";
const char kStoreInserts8[] = "8 store inserts per commit";
const char kGroupDeletes[] = "8 threads deleting, group commits of up to 8";

void Floors(benchmark::State& state) {
    const std::string& dir = Config().dir;
    struct Floor {
        Figure* figure;
        std::string key;
        std::function<double()> measure;
    };
    std::vector<Floor> floors;
    floors.push_back({&Declare("floor: fdatasync of 512 B (physical limit)", "/s", "", "", false), "fdatasync",
                      [&] { return FdatasyncRate(dir, 500).perSecond; }});
    for (const Journal journal : Config().journals) {
        const std::string mode = journal == Journal::Wal ? "wal_" : "";
        auto add = [&](const std::string& what, const std::string& key, std::function<double()> measure) {
            floors.push_back({&Declare("floor, " + FloorName(journal, what), "/s", "", "", false), mode + key,
                              std::move(measure)});
        };
        add("insert-and-mark per statement", "sub_stmt",
            [&, journal] { return SubmissionPerStatement(dir, 200, journal).perSecond; });
        add("insert-and-mark, one transaction", "sub_txn",
            [&, journal] { return SubmissionOneTransaction(dir, 200, journal).perSecond; });
        add("8 insert-and-mark per transaction", "sub_8txn",
            [&, journal] { return SubmissionsGrouped(dir, 800, 8, journal).perSecond; });
        add("delete per statement", "del_stmt", [&, journal] { return DeletePerStatement(dir, 300, journal).perSecond; });
        add("8 deletes per transaction", "del_8txn",
            [&, journal] { return DeletesGrouped(dir, 800, 8, journal).perSecond; });
        add(kStoreInsert, "store_insert", [&, journal] { return StoreInsertsGrouped(dir, 200, 1, journal).perSecond; });
        add(kStoreInserts8, "store_8insert",
            [&, journal] { return StoreInsertsGrouped(dir, 1600, 8, journal).perSecond; });
        add(kGroupDeletes, "group_del",
            [&, journal] { return GroupCommitDeletes(dir, 1600, 8, 8, journal).perSecond; });
    }
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (Floor& floor : floors) {
            const double value = floor.measure();
            Note(*floor.figure, value, NAN);
            state.counters[floor.key] = value;
        }
        state.SetIterationTime(SecondsSince(start));
    }
}

// Submissions only: the send refuses and the retry delay is an hour, so
// after each queue's first attempt nothing is delivered; batchSize 1000
// holds every submission in memory. The floor of the shape: each thread
// waits for the commit of its submission, so at best every thread's
// submission shares each commit: one store insert per commit with one
// thread, 8 with 8 (in the rollback journal under the library's EXTRA). The
// rollback figures keep their earlier target against insert-and-mark per
// statement.
void Submissions(benchmark::State& state, int threads, int perThread, Journal journal) {
    const std::string& dir = Config().dir;
    const bool wal = journal == Journal::Wal;
    const std::string name =
        In(journal, threads == 1 ? "submissions, 1 host thread" : "submissions, 8 host threads on 8 queues");
    const std::string statementName = FloorName(Journal::Rollback, "insert-and-mark per statement");
    const std::string storeName = FloorName(journal, threads == 1 ? kStoreInsert : kStoreInserts8);
    Figure& store =
        wal ? Declare(name, "/s", storeName, threads == 1 ? ">= 0.95 x" : ">= 0.8 x", true, threads == 1 ? 0.95 : 0.8)
            : Declare(name + ", vs the store's writes", "/s", storeName, "", true);
    Figure& statement =
        wal ? (threads == 1 ? Declare(name + ", vs rollback", "/s", statementName, ">= 3 x", true, 3)
                            : Declare(name + ", vs rollback", "/s", statementName, "", true))
            : Declare(name, "/s", statementName, threads == 1 ? ">= 1.8 x" : ">= 8 x", true, threads == 1 ? 1.8 : 8);
    // The library commits the rollback journal with synchronous EXTRA: the
    // per-statement floor with that setting shows what the directory sync costs.
    Figure* extra =
        wal ? nullptr : &Declare(name + ", vs EXTRA", "/s", FloorName(journal, "per statement, EXTRA"), "", true);
    for (auto _ : state) {
        const Bracketed fsync([&] { return FdatasyncRate(dir, 200).perSecond; });
        const Bracketed perStatement([&] { return SubmissionPerStatement(dir, 200).perSecond; });
        const Bracketed inserts([&] { return StoreInsertsGrouped(dir, 200 * threads, threads, journal).perSecond; });
        std::unique_ptr<Bracketed> statementExtra;
        if (!wal) {
            statementExtra = std::make_unique<Bracketed>(
                [&] { return SubmissionPerStatement(dir, 200, journal, Sync::Extra).perSecond; });
        }
        Figure& figure = wal ? store : statement;
        double seconds = 0;
        const std::string path = FreshFile("submit.db", journal);
        {
            Host host({503, 0, {}});
            Manager manager({8, 1000, 3600}, path, host);
            if (!manager.created) return Fail(state, figure, "PNManagerAlloc failed");
            std::vector<int> failures(static_cast<size_t>(threads), 0);
            const Clock::time_point start = Clock::now();
            std::vector<std::thread> submitters;
            for (int t = 0; t < threads; ++t) {
                submitters.emplace_back([&, t] {
                    const std::string queue = "submit-" + std::to_string(t);
                    for (int i = 0; i < perThread; ++i) {
                        failures[static_cast<size_t>(t)] += Submit(manager.get(), queue.c_str()) != PN_OK;
                    }
                });
            }
            for (std::thread& submitter : submitters) submitter.join();
            seconds = SecondsSince(start);
            if (std::count(failures.begin(), failures.end(), 0) != threads) {
                return Fail(state, figure, "a submission failed");
            }
        }
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, figure, kept);
        const double rate = threads * perThread / seconds;
        state.SetIterationTime(seconds);
        Record(state, figure, rate, wal ? inserts.Close() : perStatement.Close());
        Note(wal ? statement : store, rate, wal ? perStatement.Close() : inserts.Close());
        state.counters[wal ? "x_rollback_stmt" : "x_store"] = (wal ? statement : store).ratios.back();
        if (extra != nullptr) {
            Note(*extra, rate, statementExtra->Close());
            state.counters["x_extra"] = extra->ratios.back();
        }
        state.counters["fdatasync"] = fsync.Close();
    }
}

// 16 queues of 100 stored rows, answered at once, threadCount 8: from the
// call of PNManagerAlloc until every queue has drained. The floor of the
// shape: 8 workers whose sends cost nothing, each waiting for the commit of
// its delete, the deletes shared by group commits of up to 8 (in the
// rollback journal under the library's EXTRA). The rollback figure keeps
// its earlier target against a delete per statement.
void Delivery(benchmark::State& state, Journal journal) {
    const std::string& dir = Config().dir;
    const bool wal = journal == Journal::Wal;
    const std::string name = In(journal, "delivery, 16 queues x 100, threadCount 8");
    const std::string statementName = FloorName(journal, "delete per statement");
    const std::string groupName = FloorName(journal, kGroupDeletes);
    Figure& figure = wal ? Declare(name, "/s", groupName, ">= 0.8 x", true, 0.8)
                         : Declare(name, "/s", statementName, ">= 4 x", true, 4);
    Figure& other = wal ? Declare(name + ", vs per statement", "/s", statementName, "", true)
                        : Declare(name + ", vs group commits", "/s", groupName, "", true);
    for (auto _ : state) {
        const std::string path = StoredFile("deliver.db", 1600, 16, journal);
        const Bracketed fsync([&] { return FdatasyncRate(dir, 200).perSecond; });
        const Bracketed deletion([&] { return DeletePerStatement(dir, 300, journal).perSecond; });
        const Bracketed grouped([&] { return GroupCommitDeletes(dir, 1600, 8, 8, journal).perSecond; });
        double seconds = 0;
        double alloc = 0;
        {
            Host host({200, 0, {}});
            const Clock::time_point start = Clock::now();
            Manager manager({8, 100, 1}, path, host);
            alloc = SecondsSince(start);
            if (!manager.created) return Fail(state, figure, "PNManagerAlloc failed");
            if (!WaitDrained(manager.get(), QueueNames(16), Limit())) return Fail(state, figure, "did not drain");
            seconds = SecondsSince(start);
        }
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, figure, kept);
        state.SetIterationTime(seconds);
        Record(state, figure, 1600 / seconds, wal ? grouped.Close() : deletion.Close());
        Note(other, 1600 / seconds, wal ? deletion.Close() : grouped.Close());
        state.counters[wal ? "x_stmt" : "x_group"] = other.ratios.back();
        state.counters["alloc_ms"] = alloc * 1000;
        state.counters["fdatasync"] = fsync.Close();
    }
}

// 16 queues of 50 stored rows, each send taking 10 ms, threadCount 8: the
// ideal is 8 sends at a time, 800 per second. The bound of a worker that
// waits for the commit of its delete (at best shared by all 8) before its
// next send is 8 / (10 ms + that commit): shown beside it.
void SlowSends(benchmark::State& state, Journal journal) {
    const std::string& dir = Config().dir;
    constexpr double kSend = 0.010;
    const bool wal = journal == Journal::Wal;
    Figure& alloc = Declare(In(journal, "16 queues x 50, 10 ms send, from alloc to drained"), "/s",
                             "ideal 8 x 100/s", wal ? ">= 0.95 of ideal" : ">= 0.9 of ideal", true, wal ? 0.95 : 0.9);
    Figure& first = Declare(In(journal, "16 queues x 50, 10 ms send, from first send"), "/s", "ideal 8 x 100/s", "",
                             true);
    Figure& bound = Declare(In(journal, "16 queues x 50, 10 ms send, from alloc, vs waiting"), "/s",
                             "8 / (10 ms + an 8-delete commit)", "", true);
    for (auto _ : state) {
        const std::string path = StoredFile("slow.db", 800, 16, journal);
        const Bracketed grouped([&] { return DeletesGrouped(dir, 800, 8, journal).perSecond; });
        double seconds = 0;
        double fromFirst = 0;
        double allocSeconds = 0;
        {
            Host host({200, 0, std::chrono::milliseconds(10)});
            const Clock::time_point start = Clock::now();
            Manager manager({8, 100, 1}, path, host);
            allocSeconds = SecondsSince(start);
            if (!manager.created) return Fail(state, alloc, "PNManagerAlloc failed");
            if (!WaitDrained(manager.get(), QueueNames(16), Limit())) return Fail(state, alloc, "did not drain");
            const Clock::time_point end = Clock::now();
            seconds = std::chrono::duration<double>(end - start).count();
            std::lock_guard<std::mutex> guard(host.mutex);
            fromFirst = std::chrono::duration<double>(end - host.firstSend).count();
        }
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, alloc, kept);
        state.SetIterationTime(seconds);
        Record(state, alloc, 800 / seconds, 800);
        Note(first, 800 / fromFirst, 800);
        Note(bound, 800 / seconds, 8 / (kSend + 8 / grouped.Close()));
        state.counters["x_from_first_send"] = 1 / fromFirst;
        state.counters["x_waiting_bound"] = bound.ratios.back();
        state.counters["alloc_ms"] = allocSeconds * 1000;
    }
}

// One request whose send refuses three times, retryDelay 1: the periods
// between attempts on a monotonic clock. The request comes 0.6 s after the
// manager, so a retry timer that runs in steps of the delay from its own
// start shows as a short first period.
void RetryPeriod(benchmark::State& state) {
    Figure& shortest = Declare("retry period, retryDelay 1, shortest", "s", "retryDelay", "1.00 .. 1.05 s", false,
                                1.0, 1.05);
    Figure& longest = Declare("retry period, retryDelay 1, longest", "s", "retryDelay", "1.00 .. 1.05 s", false,
                               1.0, 1.05);
    for (auto _ : state) {
        Host host({200, 3, {}});
        Manager manager({1, 100, 1}, FreshFile("retry.db"), host);
        if (!manager.created) return Fail(state, shortest, "PNManagerAlloc failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const Clock::time_point start = Clock::now();
        if (Submit(manager.get(), "retry") != PN_OK) return Fail(state, shortest, "the submission failed");
        if (!host.WaitUntil([](Host& h) { return h.attempts.size() >= 4; }, std::chrono::seconds(30))) {
            return Fail(state, shortest, "fewer than four attempts in 30 s");
        }
        std::vector<double> periods;
        {
            std::lock_guard<std::mutex> guard(host.mutex);
            for (size_t i = 1; i < 4; ++i) {
                periods.push_back(std::chrono::duration<double>(host.attempts[i] - host.attempts[i - 1]).count());
            }
        }
        state.SetIterationTime(SecondsSince(start));
        const auto [low, high] = std::minmax_element(periods.begin(), periods.end());
        Record(state, shortest, *low, 1);
        Note(longest, *high, 1);
        state.counters["first"] = periods[0];
        state.counters["longest"] = *high;
    }
}

// ------------------------------------------------ figures in a child process

// Each measurement runs in a child process under the time bound, on a
// fresh copy of the rows; its resident size is its own.
ChildResult Child(benchmark::State& state, Figure& figure, const char* kind, const std::string& path,
                  std::vector<std::string> args) {
    args.insert(args.begin(), {kind, path, N(Config().limit)});
    ChildResult result = RunChild(args, Config().limit);
    if (!result.finished) Fail(state, figure, result.error);
    return result;
}

// 128 stored requests of 1 MB in 8 queues, batchSize 16 (so every queue's
// whole backlog fits one batch by count), threadCount 8, answered at once:
// the peak resident size of the process, and deliveries per second from
// PNManagerAlloc until drained against raw deletes of 1 MB rows.
void LargeBodies(benchmark::State& state, Journal journal) {
    const std::string& dir = Config().dir;
    constexpr size_t kBody = 1 << 20;
    const std::string name = In(journal, "128 x 1 MB in 8 queues, batchSize 16, threadCount 8");
    Figure& deliveries = Declare(name + ", deliveries", "/s", FloorName(journal, "delete per statement, 1 MB rows"),
                                 ">= 2 x", true, 2);
    Figure& resident = Declare(name + ", peak resident", "MB", "resident before PNManagerAlloc", "<= 48 MB", false,
                               -INFINITY, 48);
    for (auto _ : state) {
        const std::string path = StoredFile("bodies.db", 128, 8, journal, kBody);
        const Bracketed deletion([&] { return DeletePerStatement(dir, 32, journal, kBody).perSecond; });
        // Beside it, for comparison only: deletes as PN_MANAGER_FAST_DELETE
        // makes them (only the row's cell zeroed), and 8 deletes per
        // transaction, the most a delivery's group commit can share.
        const Bracketed fast([&] { return DeletePerStatement(dir, 32, journal, kBody, Erase::Fast).perSecond; });
        const Bracketed grouped([&] { return DeletesGrouped(dir, 32, 8, journal, kBody).perSecond; });
        // And the least a delivery asks of the one connection: read the row, delete it, 8 per transaction.
        const Bracketed readDelete(
            [&] { return ReadsAndDeletesGrouped(dir, 32, 8, journal, kBody).perSecond; });
        const ChildResult result = Child(state, deliveries, "bodies", path, {"8", "128"});
        if (!result.finished) return;
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, deliveries, kept);
        state.SetIterationTime(result.values.at("drained_s"));
        Record(state, deliveries, 128 / result.values.at("drained_s"), deletion.Close());
        state.counters["x_fast"] = 128 / result.values.at("drained_s") / fast.Close();
        state.counters["x_8txn"] = 128 / result.values.at("drained_s") / grouped.Close();
        state.counters["x_read_delete_8txn"] = 128 / result.values.at("drained_s") / readDelete.Close();
        Note(resident, result.values.at("hwm_kb") / 1024, result.values.at("rss_before_kb") / 1024);
        state.counters["peak_MB"] = result.values.at("hwm_kb") / 1024;
        state.counters["before_MB"] = result.values.at("rss_before_kb") / 1024;
    }
}

// Cost per delivery: from the return of PNManagerAlloc until 2,000 sends,
// 16 queues, batchSize 100 (so every queue is read twice), threadCount 8;
// also from the call of PNManagerAlloc, which adds the start-up (it has
// figures of its own).
// Cost per submission: 500 submissions to a new queue once every stored
// queue has been tried once and is suspended for an hour.
void StoredRowsCost(benchmark::State& state, bool delivery, int64_t rows, Journal journal) {
    const std::string name = In(journal, std::string(delivery ? "cost per delivery" : "cost per submission") +
                                             ", 2,000 -> " + Grouped(rows) + " stored rows");
    Figure& figure = Declare(name, "ms", "the same with 2,000 rows", "within 1.5 x", true, 0, 1.5);
    Figure* fromAlloc =
        delivery ? &Declare(name + ", from alloc", "ms", "the same with 2,000 rows", "", true) : nullptr;
    for (auto _ : state) {
        const char* kind = delivery ? "deliver" : "submit";
        const std::string key = delivery ? "ms_per_delivery_after_alloc" : "ms_per_submission";
        const ChildResult small = Child(state, figure, kind, WorkCopy(2000, 16, journal), {"16"});
        if (!small.finished) return;
        const std::string path = WorkCopy(rows, 16, journal);
        const ChildResult big = Child(state, figure, kind, path, {"16"});
        if (!big.finished) return;
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, figure, kept);
        state.SetIterationTime(big.values.at(key) / 1000);
        Record(state, figure, big.values.at(key), small.values.at(key));
        state.counters["alloc_s"] = big.values.at("alloc_s");
        if (delivery) {
            Note(*fromAlloc, big.values.at("ms_per_delivery"), small.values.at("ms_per_delivery"));
            state.counters["from_alloc_ms"] = big.values.at("ms_per_delivery");
            state.counters["from_alloc_ms_2000"] = small.values.at("ms_per_delivery");
        } else {
            state.counters["queue_size_ms"] = big.values.at("queue_size_ms");
        }
    }
}

// Latency of PNQueueRequest on its own queue while 16 queues of stored rows
// are delivered, each refilling (batchSize 100) at least once, against the
// p99 of one rollback submission per statement of the same run; in WAL also
// against the p99 of one insert-and-mark transaction in WAL.
void LatencyWhileRefilling(benchmark::State& state, int64_t rows, Journal journal) {
    const std::string& dir = Config().dir;
    const bool wal = journal == Journal::Wal;
    const std::string floorName = "p99, " + FloorName(Journal::Rollback, "insert-and-mark per stmt");
    const std::string suffix = " while queues refill, " + Grouped(rows) + " rows";
    Figure& p99 = Declare(In(journal, "submission p99" + suffix), "ms", floorName, "<= 3 x", true, 0, 3);
    Figure& worst = Declare(In(journal, "submission worst" + suffix), "ms", floorName, "", true);
    Figure* walP99 = wal ? &Declare(In(journal, "submission p99" + suffix + ", vs WAL"), "ms",
                                    "p99, " + FloorName(journal, "insert-and-mark, one txn"), "", true)
                         : nullptr;
    for (auto _ : state) {
        const std::string path = WorkCopy(rows, 16, journal);
        const Bracketed statement([&] { return SubmissionPerStatement(dir, 200).p99Ms; });
        std::unique_ptr<Bracketed> transaction;
        if (wal) {
            transaction =
                std::make_unique<Bracketed>([&] { return SubmissionOneTransaction(dir, 200, journal).p99Ms; });
        }
        const ChildResult result =
            Child(state, p99, "latency", path, {"16", N(static_cast<double>(rows / 16)), "1000"});
        if (!result.finished) return;
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, p99, kept);
        const double floor = statement.Close();
        state.SetIterationTime(result.values.at("window_s"));
        Record(state, p99, result.values.at("p99_ms"), floor);
        Note(worst, result.values.at("max_ms"), floor);
        if (walP99 != nullptr) Note(*walP99, result.values.at("p99_ms"), transaction->Close());
        state.counters["p50_ms"] = result.values.at("p50_ms");
        state.counters["max_ms"] = result.values.at("max_ms");
        state.counters["submissions"] = result.values.at("count");
    }
}

// PNManagerAlloc until every stored queue has had its first send (the send
// refuses; the retry delay is an hour), over a file the library has opened
// before, against rollback single commits of the same run (in either mode:
// the disk's own cost of a commit). A target is either a ratio to that floor
// (`maxSeconds` 0) or a time. With `firstOpen`, also over the same rows as
// an earlier build left them: that open adds what the library keeps beside
// the rows, once.
void Startup(benchmark::State& state, int64_t rows, int queues, int batch, int commits, double maxSeconds,
             bool firstOpen, Journal journal) {
    const std::string& dir = Config().dir;
    const std::string name = In(journal, "PNManagerAlloc, " + Grouped(rows) + " rows in " + Grouped(queues) +
                                             " queues, batchSize " + N(batch));
    const std::string floorName = N(commits) + " rollback single commits";
    char target[32];
    std::snprintf(target, sizeof target, "<= %g s", maxSeconds);
    Figure& figure = maxSeconds > 0 ? Declare(name, "s", floorName, target, false, 0, maxSeconds)
                                    : Declare(name, "s", floorName, "<= 1 x", true, 0, 1);
    Figure* first = firstOpen ? &Declare(name + ", first open", "s", floorName, "", false) : nullptr;
    const std::vector<std::string> args = {"8", N(batch), N(queues)};
    for (auto _ : state) {
        const Bracketed floor([&] { return SingleCommitsSeconds(dir, commits); });
        const std::string path = WorkCopy(rows, queues, journal);
        const ChildResult result = Child(state, figure, "start", path, args);
        if (!result.finished) return;
        const std::string kept = JournalKept(path, journal);
        if (!kept.empty()) return Fail(state, figure, kept);
        ChildResult older;
        if (first != nullptr) {
            older = Child(state, *first, "start", WorkCopy(rows, queues, journal, true), args);
            if (!older.finished) return;
        }
        const double floorSeconds = floor.Close();
        const double seconds = std::max(result.values.at("alloc_s"), result.values.at("started_s"));
        state.SetIterationTime(seconds);
        Record(state, figure, seconds, floorSeconds);
        state.counters["alloc_s"] = result.values.at("alloc_s");
        state.counters["started_s"] = result.values.at("started_s");
        if (first != nullptr) {
            const double firstSeconds = std::max(older.values.at("alloc_s"), older.values.at("started_s"));
            Note(*first, firstSeconds, floorSeconds);
            state.counters["first_open_s"] = firstSeconds;
        }
    }
}

// Resident memory once every queue holds its batch: 1,000,000 stored rows
// against 100,000 (all of them held), both in 1,000 queues, batchSize 100.
void ResidentMemory(benchmark::State& state) {
    Figure& figure = Declare("rollback: resident memory, 1,000,000 rows in 1,000 queues, batchSize 100", "MB",
                              "100,000 rows, all held", "<= 20 MB more", false, -INFINITY, 20);
    for (auto _ : state) {
        const ChildResult held =
            Child(state, figure, "start", WorkCopy(100000, 1000, Journal::Rollback), {"8", "100", "1000"});
        if (!held.finished) return;
        const ChildResult big =
            Child(state, figure, "start", WorkCopy(1000000, 1000, Journal::Rollback), {"8", "100", "1000"});
        if (!big.finished) return;
        const double heldMb = held.values.at("rss_after_kb") / 1024;
        const double bigMb = big.values.at("rss_after_kb") / 1024;
        state.SetIterationTime(big.values.at("started_s"));
        Record(state, figure, bigMb - heldMb, heldMb);
        state.counters["rss_1M_MB"] = bigMb;
        state.counters["held_100k_MB"] = heldMb - held.values.at("rss_before_kb") / 1024;
        state.counters["peak_1M_MB"] = big.values.at("hwm_kb") / 1024;
    }
}

// ------------------------------------------------------ the child's side

void Print(const char* key, double value) { std::printf("%s %.6f\n", key, value); }

// --child start PATH LIMIT THREADS BATCH QUEUES
int ChildStart(const std::string& path, double limit, char** args) {
    const PNManagerConfig config = {static_cast<uint32_t>(std::atoi(args[0])),
                                    static_cast<uint32_t>(std::atoi(args[1])), 3600};
    const size_t queues = static_cast<size_t>(std::atol(args[2]));
    Host host({503, 0, {}});
    const Memory before = ReadMemory();
    const Clock::time_point start = Clock::now();
    Manager manager(config, path, host);
    const double alloc = SecondsSince(start);
    if (!manager.created) return 1;
    if (!host.WaitUntil([&](Host& h) { return h.sendsPerQueue.size() >= queues; },
                        std::chrono::duration<double>(limit))) {
        return 1;
    }
    const Memory after = ReadMemory();
    std::lock_guard<std::mutex> guard(host.mutex);
    Print("alloc_s", alloc);
    Print("started_s", std::chrono::duration<double>(host.lastNewQueue - start).count());
    Print("rss_before_kb", static_cast<double>(before.rssKb));
    Print("rss_after_kb", static_cast<double>(after.rssKb));
    Print("hwm_kb", static_cast<double>(after.hwmKb));
    return 0;
}

// --child deliver PATH LIMIT QUEUES: 2,000 sends from PNManagerAlloc.
int ChildDeliver(const std::string& path, double limit, char**) {
    constexpr long kDeliveries = 2000;
    Host host({200, 0, {}});
    const Clock::time_point start = Clock::now();
    Manager manager({8, 100, 1}, path, host);
    const double alloc = SecondsSince(start);
    if (!manager.created) return 1;
    if (!host.WaitUntil([](Host& h) { return h.sends >= kDeliveries; }, std::chrono::duration<double>(limit))) {
        return 1;
    }
    const double seconds = SecondsSince(start);
    Print("alloc_s", alloc);
    Print("ms_per_delivery", seconds * 1000 / kDeliveries);
    Print("ms_per_delivery_after_alloc", (seconds - alloc) * 1000 / kDeliveries);
    return 0;
}

// --child submit PATH LIMIT QUEUES: 500 submissions to a new queue.
int ChildSubmit(const std::string& path, double limit, char** args) {
    constexpr int kSubmissions = 500;
    const size_t queues = static_cast<size_t>(std::atol(args[0]));
    Host host({503, 0, {}});
    const Clock::time_point start = Clock::now();
    Manager manager({8, 100, 3600}, path, host);
    const double alloc = SecondsSince(start);
    if (!manager.created) return 1;
    if (!host.WaitUntil([&](Host& h) { return h.sendsPerQueue.size() >= queues; },
                        std::chrono::duration<double>(limit))) {
        return 1;
    }
    const Clock::time_point submitting = Clock::now();
    for (int i = 0; i < kSubmissions; ++i) {
        if (Submit(manager.get(), "probe") != PN_OK) return 1;
    }
    const double seconds = SecondsSince(submitting);
    // A stored queue's backlog is beyond what memory holds: it is counted.
    const Clock::time_point counting = Clock::now();
    int32_t size = 0;
    if (PNGetQueueSize(manager.get(), QueueName(0).c_str(), &size) != PN_OK) return 1;
    Print("alloc_s", alloc);
    Print("ms_per_submission", seconds * 1000 / kSubmissions);
    Print("queue_size_ms", SecondsSince(counting) * 1000);
    return 0;
}

// --child latency PATH LIMIT QUEUES ROWS_PER_QUEUE MIN_SUBMISSIONS
int ChildLatency(const std::string& path, double limit, char** args) {
    const int queues = std::atoi(args[0]);
    const long perQueue = std::atol(args[1]);
    const size_t least = static_cast<size_t>(std::atol(args[2]));
    constexpr uint32_t kBatch = 100;
    // Each stored queue past its first batch by 20: it has been refilled.
    const long refilled = std::min(perQueue, static_cast<long>(kBatch) + 20);
    Host host({200, 0, {}});
    Manager manager({8, kBatch, 1}, path, host);
    if (!manager.created) return 1;
    const std::vector<std::string> names = QueueNames(queues);
    std::vector<double> each;
    const Clock::time_point start = Clock::now();
    for (bool done = false; !done;) {
        const Clock::time_point before = Clock::now();
        if (Submit(manager.get(), "probe") != PN_OK) return 1;
        each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        if (SecondsSince(start) > limit) return 1;
        std::lock_guard<std::mutex> guard(host.mutex);
        done = each.size() >= least && std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                   auto it = host.sendsPerQueue.find(name);
                   return it != host.sendsPerQueue.end() && it->second >= refilled;
               });
    }
    const double window = SecondsSince(start);
    std::sort(each.begin(), each.end());
    Print("window_s", window);
    Print("count", static_cast<double>(each.size()));
    Print("p50_ms", each[each.size() / 2]);
    Print("p99_ms", each[each.size() * 99 / 100]);
    Print("max_ms", each.back());
    return 0;
}

// --child bodies PATH LIMIT QUEUES ROWS: every row delivered from
// PNManagerAlloc (batchSize 16, threadCount 8), and the process's peak
// resident size.
int ChildBodies(const std::string& path, double limit, char** args) {
    const int queues = std::atoi(args[0]);
    const long rows = std::atol(args[1]);
    Host host({200, 0, {}});
    const Memory before = ReadMemory();
    const Clock::time_point start = Clock::now();
    {
        Manager manager({8, 16, 1}, path, host);
        if (!manager.created) return 1;
        if (!WaitDrained(manager.get(), QueueNames(queues), std::chrono::duration<double>(limit))) return 1;
    }
    const double seconds = SecondsSince(start);
    std::lock_guard<std::mutex> guard(host.mutex);
    if (host.sends < rows) return 1;
    Print("drained_s", seconds);
    Print("rss_before_kb", static_cast<double>(before.rssKb));
    Print("hwm_kb", static_cast<double>(ReadMemory().hwmKb));
    return 0;
}

Journal JournalNamed(const std::string& name) { return name == "wal" ? Journal::Wal : Journal::Rollback; }

int RunChildFigure(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string kind = argv[2];
    const std::string path = argv[3];
    const double limit = std::atof(argv[4]);
    char** args = argv + 5;
    const int count = argc - 5;
    if (kind == "start" && count == 3) return ChildStart(path, limit, args);
    if (kind == "deliver" && count == 1) return ChildDeliver(path, limit, args);
    if (kind == "submit" && count == 1) return ChildSubmit(path, limit, args);
    if (kind == "latency" && count == 3) return ChildLatency(path, limit, args);
    if (kind == "bodies" && count == 2) return ChildBodies(path, limit, args);
    // For timing whole processes from outside (scripts/bench-startup.sh,
    // scripts/bench-tool.sh):
    // --child rows PATH LIMIT ROWS QUEUES [rollback|wal] writes stored rows,
    //   puts the file in the journal mode and opens it once with the library;
    // --child empty PATH LIMIT rollback|wal makes an empty store file in the mode;
    // --child commits DIR LIMIT COUNT runs COUNT single commits in a fresh file of DIR;
    // --child quiet DIR LIMIT waits for a quiet disk (at most LIMIT seconds).
    if (kind == "rows" && (count == 2 || count == 3)) {
        WriteStoredRows(path, std::atol(args[0]), std::atoi(args[1]));
        if (count == 3) SetJournal(path, JournalNamed(args[2]));
        OpenOnce(path);
        return 0;
    }
    if (kind == "empty" && count == 1) {
        const Journal journal = JournalNamed(args[0]);
        if (journal == Journal::Wal) SetJournal(path, journal);
        MakeStore(path);
        return JournalKept(path, journal).empty() ? 0 : 1;
    }
    if (kind == "commits" && count == 1) {
        SetQuietWaits(false);
        MakeStoreShape(path);
        Print("commits_s", SingleCommitsSeconds(path, std::atoi(args[0])));
        return 0;
    }
    if (kind == "quiet" && count == 0) {
        const Quiet quiet = WaitQuiet(path, limit);
        Print("quiet_s", quiet.waitedSeconds);
        Print("dirty_kb", static_cast<double>(quiet.dirtyKb));
        return 0;
    }
    return 2;
}

// ------------------------------------------------------------- the suite

benchmark::internal::Benchmark* Add(const std::string& name, std::function<void(benchmark::State&)> body, int reps) {
    return benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
        ->Iterations(1)
        ->Repetitions(reps)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ReportAggregatesOnly(true);
}

void RegisterAll() {
    const Settings& s = Config();
    Add("floors", Floors, s.reps);
    for (const Journal j : s.journals) {
        const std::string mode = j == Journal::Wal ? "/wal" : "/rollback";
        Add("submissions/threads:1" + mode, [j](benchmark::State& st) { Submissions(st, 1, 400, j); }, s.reps);
        Add("submissions/threads:8" + mode, [j](benchmark::State& st) { Submissions(st, 8, 100, j); }, s.reps);
        Add("delivery/16x100" + mode, [j](benchmark::State& st) { Delivery(st, j); }, s.reps);
        Add("delivery/16x50_send10ms" + mode, [j](benchmark::State& st) { SlowSends(st, j); }, s.reps);
        Add("delivery/128x1MB" + mode, [j](benchmark::State& st) { LargeBodies(st, j); }, s.reps);
    }
    Add("retry_period", RetryPeriod, s.reps);
    if (!s.full) return;
    for (const Journal j : s.journals) {
        const std::string mode = j == Journal::Wal ? "/wal" : "/rollback";
        Add("stored/alloc_100k_200q" + mode,
            [j](benchmark::State& st) { Startup(st, 100000, 200, 100, 200, 0, false, j); }, s.bigReps);
        Add("stored/alloc_100k_10000q" + mode,
            [j](benchmark::State& st) { Startup(st, 100000, 10000, 16, 200, 0.5, false, j); }, s.bigReps);
        Add("stored/alloc_1M_1000q" + mode,
            [j](benchmark::State& st) { Startup(st, 1000000, 1000, 10, 1000, 0.2, j == Journal::Rollback, j); },
            s.bigReps);
        Add("stored/latency_while_refilling" + mode,
            [j](benchmark::State& st) { LatencyWhileRefilling(st, 1000000, j); }, s.bigReps);
        Add("stored/cost_per_delivery" + mode, [j](benchmark::State& st) { StoredRowsCost(st, true, 1000000, j); },
            s.bigReps);
        Add("stored/cost_per_submission" + mode,
            [j](benchmark::State& st) { StoredRowsCost(st, false, 1000000, j); }, s.bigReps);
    }
    Add("stored/resident_memory", ResidentMemory, s.bigReps);
}

}  // namespace
}  // namespace Bench

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return Bench::RunChildFigure(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--pairs") return Bench::TimePairs(argc - 2, argv + 2);

    const char* base = std::getenv("PENDRA_BENCH_DIR");
    std::string pattern = (base != nullptr && *base != '\0' ? std::string(base)
                                                            : std::filesystem::temp_directory_path().string()) +
                          "/pendra-bench-XXXXXX";
    std::filesystem::create_directories(std::filesystem::path(pattern).parent_path());
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a directory like %s\n", pattern.c_str());
        return 1;
    }
    Bench::Config().dir = pattern;
    std::fprintf(stderr, "files in %s (on the disk measured by every floor)\n", pattern.c_str());

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Bench::MakeStoreShape(pattern);
    Bench::RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Bench::PrintSummary();
    std::filesystem::remove_all(pattern);
    return 0;
}
