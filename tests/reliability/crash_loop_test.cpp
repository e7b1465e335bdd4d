// The crash loop: a host process (crash_host) submits to several queues and
// delivers, and is killed with SIGKILL at random moments, again and again,
// over one database; a last run drains everything. The logs the host wrote
// with write(2) then show what was acknowledged, what was sent and when.
//
// The moments come from a seed, printed first; PENDRA_CRASH_SEED repeats a
// run. Half of the kills wait for the host to announce a phase (a submission
// about to start, a send started, a send answered 200 so that a delete and
// maybe a refill follow, a send refused) and then a few hundred microseconds
// more (or a second, when the phase does not come that often); the others
// fall at a random time after the start. The loop runs on a file in the
// rollback journal and on one in WAL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/journal_mode.h"
#include "support/temp_path.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTargetKills = 80;
constexpr int kLeastKills = 50;
constexpr auto kBudget = std::chrono::seconds(75);

struct Event {
    int generation;
    char kind;
    std::string queue;
    std::string id;
};

pid_t Spawn(const std::vector<std::string>& args, int closeInChild) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// One kill: where it was aimed and what the host had announced by then.
struct Kill {
    char aim;    // 'T' a random time, else the phase byte awaited
    int nth;     // which occurrence of the phase
    int delayUs; // after the phase, or after the start for 'T'
    bool reached;
};

// Reads phase bytes until the nth `aim` (or, for 'T', until the delay has
// passed), bounded by a second. False when the host ended by itself.
bool AwaitMoment(int fd, const Kill& plan, bool& reached) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(1);
    const auto timeUp = start + std::chrono::microseconds(plan.delayUs);
    int seen = 0;
    reached = false;
    for (;;) {
        const auto now = Clock::now();
        if (plan.aim == 'T' && now >= timeUp) {
            reached = true;
            return true;
        }
        if (now >= deadline) return true;
        const auto until = plan.aim == 'T' ? std::min(timeUp, deadline) : deadline;
        const int waitMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) continue;
        char bytes[256];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0) return false;  // the host closed its end: it ended
        for (ssize_t i = 0; i < n && plan.aim != 'T'; ++i) {
            if (bytes[i] == plan.aim && ++seen == plan.nth) {
                std::this_thread::sleep_for(std::chrono::microseconds(plan.delayUs));
                reached = true;
                return true;
            }
        }
    }
}

std::vector<Event> ReadLog(const std::string& path) {
    std::vector<Event> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Event e;
        if (fields >> e.generation >> e.kind >> e.queue >> e.id) events.push_back(e);
    }
    return events;
}

int64_t Rows(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM requests", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

class CrashLoop : public ::testing::TestWithParam<TestSupport::JournalMode> {};

TEST_P(CrashLoop, HostsKilledAtRandomMomentsLoseNothingAndKeepEachQueuesOrder) {
    uint32_t seed = std::random_device{}();
    if (const char* fixed = std::getenv("PENDRA_CRASH_SEED")) seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
    std::printf("crash loop seed %u (PENDRA_CRASH_SEED=%u repeats it)\n", seed, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    TestSupport::TempPath db("crash");
    const std::string log = db.str() + ".log";
    std::remove(log.c_str());
    TestSupport::CreateInMode(db.str(), GetParam());

    const auto started = Clock::now();
    std::vector<Kill> kills;
    std::map<char, int> aimed;
    int generation = 0;
    for (; generation < kTargetKills && Clock::now() - started < kBudget; ++generation) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = Spawn({PENDRA_CRASH_HOST, "run", db.str(), log, std::to_string(generation),
                                 std::to_string(rng()), std::to_string(fds[1])},
                                fds[0]);
        close(fds[1]);
        ASSERT_GT(pid, 0);
        static const char kAims[] = {'T', 'T', 'T', 'Q', 'S', 'A', 'A', 'R'};
        Kill plan{kAims[rng() % sizeof kAims], 0, 0, false};
        if (plan.aim == 'T') {
            plan.delayUs = static_cast<int>(rng() % 400000);
        } else {
            plan.nth = 1 + static_cast<int>(rng() % 20);
            plan.delayUs = static_cast<int>(rng() % 1500);
        }
        const bool alive = AwaitMoment(fds[0], plan, plan.reached);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(fds[0]);
        ASSERT_TRUE(alive && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "run " << generation << " ended by itself: " << DescribeStatus(status);
        kills.push_back(plan);
        ++aimed[plan.reached ? plan.aim : 'L'];
    }
    const pid_t drainer = Spawn({PENDRA_CRASH_HOST, "drain", db.str(), log, std::to_string(generation)}, -1);
    ASSERT_GT(drainer, 0);
    int status = 0;
    ASSERT_EQ(waitpid(drainer, &status, 0), drainer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the drain " << DescribeStatus(status);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    // What the logs say.
    const std::vector<Event> events = ReadLog(log);
    std::set<std::string> submitted;
    std::map<std::string, std::vector<std::string>> acknowledged;  // per queue, in order
    std::set<std::string> acknowledgedIds;
    std::map<std::string, std::vector<int>> acceptedIn;  // id: generations of its 200 answers
    std::map<std::string, std::vector<std::string>> firstAccepted;  // per queue
    std::map<std::pair<int, std::string>, std::string> lastStarted;  // (generation, queue): id
    std::map<std::string, std::string> queueOf;
    for (const Event& e : events) {
        switch (e.kind) {
            case 'P':
                submitted.insert(e.id);
                queueOf[e.id] = e.queue;
                break;
            case 'K':
                acknowledged[e.queue].push_back(e.id);
                acknowledgedIds.insert(e.id);
                break;
            case 'S':
                EXPECT_TRUE(submitted.count(e.id)) << "sent but never submitted: " << e.id;
                EXPECT_EQ(queueOf[e.id], e.queue) << e.id << " sent for another queue";
                lastStarted[{e.generation, e.queue}] = e.id;
                break;
            case 'A':
                if (acceptedIn[e.id].empty()) firstAccepted[e.queue].push_back(e.id);
                acceptedIn[e.id].push_back(e.generation);
                break;
            default:
                break;
        }
    }

    size_t unacknowledgedDelivered = 0;
    for (const auto& [id, generations] : acceptedIn) {
        if (!acknowledgedIds.count(id)) ++unacknowledgedDelivered;
    }
    for (const std::string& id : acknowledgedIds) EXPECT_TRUE(acceptedIn.count(id)) << "acknowledged, never delivered: " << id;
    for (const auto& [queue, ids] : acknowledged) {
        std::vector<std::string> delivered;
        for (const std::string& id : firstAccepted[queue]) {
            if (acknowledgedIds.count(id)) delivered.push_back(id);
        }
        EXPECT_EQ(delivered, ids) << "first deliveries of " << queue << " out of acknowledgement order";
    }
    // A second delivery is allowed only for the send that was in flight in
    // its queue when the run that first delivered it was killed.
    std::vector<std::string> duplicates;
    for (const auto& [id, generations] : acceptedIn) {
        for (size_t i = 0; i + 1 < generations.size(); ++i) {
            const int g = generations[i];
            duplicates.push_back(id + " (delivered in run " + std::to_string(g) + ", again in run " +
                                 std::to_string(generations[i + 1]) + ")");
            const bool inFlight = g < generation && generations[i + 1] > g &&
                                  lastStarted[{g, queueOf[id]}] == id;
            EXPECT_TRUE(inFlight) << id << " delivered again though it was not in flight at the kill of run " << g;
        }
    }
    EXPECT_EQ(Rows(db.str()), 0) << "rows left after the drain";
    EXPECT_EQ(TestSupport::ReadJournalMode(db.str()), GetParam() == TestSupport::JournalMode::Wal ? "wal" : "delete");

    size_t acknowledgedCount = acknowledgedIds.size();
    std::printf("crash loop: %zu kills in %.1f s (random time %d, before a submission %d, during a send %d, "
                "after a 200 %d, after a refusal %d, at the one-second bound %d); %zu submitted, %zu acknowledged, %zu delivered, "
                "%zu delivered though never acknowledged; %zu duplicates\n",
                kills.size(), seconds, aimed['T'], aimed['Q'], aimed['S'], aimed['A'], aimed['R'], aimed['L'],
                submitted.size(),
                acknowledgedCount, acceptedIn.size(), unacknowledgedDelivered, duplicates.size());
    for (const std::string& d : duplicates) std::printf("  duplicate %s\n", d.c_str());
    EXPECT_GE(kills.size(), static_cast<size_t>(kLeastKills));
    EXPECT_GT(acknowledgedCount, 0u);
    if (!HasFailure()) std::remove(log.c_str());
    else std::printf("the logs are kept in %s\n", log.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashLoop, TestSupport::kJournalModes, TestSupport::ModeName);

}  // namespace
