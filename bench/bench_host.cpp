/*
 * Counts and times sends, waits for queues to drain, and runs a measurement in a child process.
 * The library calls Send with the Host given to Manager, so that Host must outlive the Manager.
 * Send updates the counters under the host's mutex and then wakes whoever sits in WaitUntil.
 * RunChild starts this same executable again and turns its standard output into named values.
 */
#include "bench_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "raw_store.h"

extern char** environ;

namespace Bench {

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// With status 200 and refuseFirst 3, the first three calls return 503 and the fourth returns 200.
// The countdown is shared by all queues.
int32_t Host::Send(void* context, const PNHttpRequest*, const char* queue) {
    auto* host = static_cast<Host*>(context);
    const Clock::time_point now = Clock::now();
    int32_t status = host->answer.status;
    {
        std::lock_guard<std::mutex> guard(host->mutex);
        if (host->sends == 0) host->firstSend = now;
        host->lastSend = now;
        ++host->sends;
        // A missing key starts at zero, so the count becomes 1 exactly once per queue name.
        if (++host->sendsPerQueue[queue] == 1) host->lastNewQueue = now;
        host->attempts.push_back(now);
        if (host->answer.refuseFirst > 0) {
            --host->answer.refuseFirst;
            status = 503;
        }
    }
    host->changed.notify_all();
    // The exchange itself, when the figure gives it a duration.
    if (host->answer.work.count() > 0) std::this_thread::sleep_for(host->answer.work);
    return status;
}

Manager::Manager(const PNManagerConfig& config, const std::string& path, Host& host) {
    created = PNManagerAlloc(&config, path.c_str(), Host::Send, &host, &handle, nullptr, nullptr) == PN_OK;
}

Manager::~Manager() {
    if (handle != nullptr) PNManagerFree(&handle);
}

namespace {

// One flag per queue, with all flags of a wait pointing at the same mutex and condition variable.
// The mutex guards `drained`.
struct DrainFlag {
    std::mutex* mutex;
    std::condition_variable* changed;
    bool drained = false;
};

void OnDrained(void* context) {
    auto* flag = static_cast<DrainFlag*>(context);
    {
        std::lock_guard<std::mutex> guard(*flag->mutex);
        flag->drained = true;
    }
    flag->changed->notify_all();
}

}  // namespace

bool WaitDrained(PNManager* manager, const std::vector<std::string>& queues, std::chrono::duration<double> limit) {
    std::mutex mutex;
    std::condition_variable changed;
    // Sized once and never grown, because the address of each element is handed out as a callback
    // context.
    std::vector<DrainFlag> flags(queues.size(), DrainFlag{&mutex, &changed});
    for (size_t i = 0; i < queues.size(); ++i) PNWaitQueue(manager, queues[i].c_str(), OnDrained, &flags[i], 1);
    bool all = false;
    {
        std::unique_lock<std::mutex> guard(mutex);
        // The result is the predicate's last value, so a drain noticed right at the limit still
        // counts. An empty queue list returns true at once.
        all = changed.wait_for(guard, limit, [&] {
            for (const DrainFlag& flag : flags) {
                if (!flag.drained) return false;
            }
            return true;
        });
    }
    // The flags, mutex and condition variable live on this stack frame, so the waits are cancelled
    // before returning, after a time-out too. The mutex is already released here, so OnDrained can
    // still take it.
    for (size_t i = 0; i < queues.size(); ++i) PNCancelWait(manager, queues[i].c_str(), &flags[i]);
    return all;
}

int32_t Submit(PNManager* manager, const char* queue) {
    const Payload& payload = StandardPayload();
    std::vector<PNHeader> items;
    // These entries only point into the payload's strings.
    for (const auto& [name, value] : payload.headers) items.push_back(PNHeader{name.c_str(), value.c_str()});
    const PNHeaderList headers = {items.data(), static_cast<uint32_t>(items.size())};
    const PNBody body = {payload.body.data(), static_cast<uint32_t>(payload.body.size())};
    return PNQueueRequest(manager, queue, 1, payload.url.c_str(), &headers, &body, nullptr);
}

Memory ReadMemory() {
    Memory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is six characters long; atol skips the blanks and stops before the unit, so
        // "VmRSS:   5120 kB" gives 5120. A line that is absent leaves 0.
        if (line.rfind("VmRSS:", 0) == 0) memory.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) memory.hwmKb = std::atol(line.c_str() + 6);
    }
    return memory;
}

ChildResult RunChild(const std::vector<std::string>& args, double limitSeconds) {
    ChildResult result;
    int pipeEnds[2];
    // Close-on-exec drops both original ends in the child, while the duplicate made on its
    // standard output stays open.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<std::string> words = {"pendra_bench", "--child"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in `words`, which must not change from here until the
    // spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        // posix_spawn returns the error number itself, so errno is not consulted.
        result.error = std::strerror(spawned);
        return result;
    }

    std::string output;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    bool ended = false;
    // End of file arrives only when no write end remains open, which is why the parent closed its
    // own copy first.
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd readable = {pipeEnds[0], POLLIN, 0};
        // A poll that times out or is interrupted goes back to the deadline check.
        if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<size_t>(got));
        } else {
            ended = true;  // end of file: the child is done with its output
        }
    }
    ::close(pipeEnds[0]);
    // The kill must precede waitpid, which would otherwise block on a child that is still running.
    if (!ended) ::kill(child, SIGKILL);  // our own child, by its id
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended) {
        char text[64];
        std::snprintf(text, sizeof text, "did not finish within %.0f s", limitSeconds);
        result.error = text;
        return result;
    }
    // Death by a signal counts as failure as well, and output already read is then discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "the measuring process failed";
        return result;
    }
    // A line such as "alloc_s 0.250000" becomes one entry. Parsing stops at the first pair that
    // does not fit, and a repeated key keeps its last value.
    std::istringstream lines(output);
    std::string key;
    double value = 0;
    while (lines >> key >> value) result.values[key] = value;
    result.finished = true;
    return result;
}

}  // namespace Bench
