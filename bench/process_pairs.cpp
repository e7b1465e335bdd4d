/*
 * Times two commands against each other by running them alternately, A then B, and prints minimum,
 * median and maximum of wall time, CPU time and peak memory. TimePairs parses the arguments, calls
 * RunOnce for each run and collects the figures in parallel vectors, which PrintRow reduces
 * through SpreadOf. The first failed run ends the whole measurement with 1, before any table is
 * printed; bad arguments give 2.
 */
#include "process_pairs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace Bench {
namespace {

struct Run {
    // Stays false on a failed start, a timeout, a signal or a non-zero exit; the figures count
    // only when it is true.
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    double peakMb = 0;
};

// Starts `argv` with its input and output on /dev/null and waits for it at
// most `limit` seconds, through a descriptor of the process itself.
Run RunOnce(const std::vector<char*>& argv, double limit) {
    Run run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Taken before the spawn, so wall time includes starting the process.
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so strerror gets that value and not errno.
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return run;
    }
    int status = 0;
    rusage usage{};
    bool ended = false;
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (handle >= 0) {
        pollfd exited = {handle, POLLIN, 0};
        // poll waits in milliseconds, so a limit of 2.5 becomes 2500. It returns 1 once the child
        // has exited and 0 when the time runs out; it does not reap the child.
        ended = ::poll(&exited, 1, static_cast<int>(limit * 1000)) == 1;
        ::close(handle);
    } else {
        // A kernel without process descriptors: look every millisecond,
        // within the bound.
        const auto deadline = start + std::chrono::duration<double>(limit);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            // A match here has already reaped the child and filled status and usage.
            ended = ::wait4(child, &status, WNOHANG, &usage) == child;
            if (!ended) ::usleep(1000);
        }
    }
    // The child has not been reaped yet, so its id cannot have passed to another process.
    if (!ended) ::kill(child, SIGKILL);  // our own child, by its id
    // Skipped only when the polling loop has already reaped the child. Otherwise this collects
    // status and usage, and leaves no zombie after a kill.
    if (handle >= 0 || !ended) ::wait4(child, &status, 0, &usage);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User plus system time: 1 s 500000 us and 0 s 700000 us give 1 + 1.2 = 2.2 s.
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux reports ru_maxrss in kilobytes, so 204800 becomes 200 MB.
    run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024;
    run.ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        std::fprintf(stderr, "%s %s\n", argv[0],
                     !ended ? "was killed at its time bound" : "failed (exit status or signal)");
    }
    return run;
}

struct Spread {
    double min, median, max;
};
// Needs at least one value. It sorts its own copy, so the caller's run order survives. With an
// even count the median is the mean of the middle two: 1, 2, 4, 9 gives 3.
Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

void PrintRow(const char* name, const std::vector<double>& values, const char* unit) {
    const Spread spread = SpreadOf(values);
    std::printf("  %-12s %10.4f %10.4f %10.4f %s\n", name, spread.min, spread.median, spread.max, unit);
}

std::string Joined(const std::vector<char*>& argv) {
    std::string text;
    for (char* word : argv) {
        if (word == nullptr) break;
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace

int TimePairs(int argc, char** argv) {
    if (argc < 6 || std::strcmp(argv[3], "--") != 0) return 2;
    // Text that is not a number reads as 0 and so becomes one run.
    const int runs = std::max(1, std::atoi(argv[0]));
    const std::string check = argv[1];
    const double limit = std::atof(argv[2]);
    std::vector<char*> a, b;
    std::vector<char*>* into = &a;
    for (int i = 4; i < argc; ++i) {
        // Only the first --vs separates the commands; a later one is passed to B as an argument.
        if (std::strcmp(argv[i], "--vs") == 0 && into == &a) {
            into = &b;
        } else {
            into->push_back(argv[i]);
        }
    }
    if (a.empty() || b.empty() || limit <= 0) return 2;
    // posix_spawnp needs a null after the last argument, and Joined stops there. It is added after
    // the checks for empty commands, which it would otherwise defeat.
    a.push_back(nullptr);
    b.push_back(nullptr);

    std::vector<double> wallA, wallB, cpuA, cpuB, peakA, peakB, ratio;
    for (int i = 0; i <= runs; ++i) {  // the first pair warms up
        const Run first = RunOnce(a, limit);
        if (!first.ok) return 1;
        const Run second = RunOnce(b, limit);
        if (!second.ok) return 1;
        // With 5 runs the loop makes 6 pairs and keeps the last 5.
        if (i == 0) continue;
        wallA.push_back(first.wall);
        wallB.push_back(second.wall);
        cpuA.push_back(first.cpu);
        cpuB.push_back(second.cpu);
        peakA.push_back(first.peakMb);
        peakB.push_back(second.peakMb);
        // Dividing within a pair compares neighbouring runs. Pairs 1/2, 4/4 and 9/3 have a median
        // ratio of 1, while the medians 4 and 3 would give 1.33.
        ratio.push_back(first.wall / second.wall);
    }
    std::printf("A: %s\nB: %s\n%d pairs after one warm-up pair, A B A B ...\n", Joined(a).c_str(),
                Joined(b).c_str(), runs);
    std::printf("  %-12s %10s %10s %10s\n", "", "min", "median", "max");
    PrintRow("A wall", wallA, "s");
    PrintRow("A cpu", cpuA, "s");
    PrintRow("A peak", peakA, "MB");
    PrintRow("B wall", wallB, "s");
    PrintRow("B cpu", cpuB, "s");
    PrintRow("B peak", peakB, "MB");
    PrintRow("A/B wall", ratio, "(pair by pair)");
    // "ratio:1.05" tests the median ratio against 1.05; any other word before the colon tests A's
    // median wall time in seconds. Without a colon no target is printed. A missed target changes
    // only the printed text, and the result stays 0.
    const size_t colon = check.find(':');
    if (colon != std::string::npos) {
        const std::string kind = check.substr(0, colon);
        const double bound = std::atof(check.c_str() + colon + 1);
        const double checked = SpreadOf(kind == "ratio" ? ratio : wallA).median;
        std::printf("target: %s %s %g%s: %s\n", kind == "ratio" ? "A/B wall, median" : "A wall, median",
                    "<=", bound, kind == "ratio" ? " x" : " s", checked <= bound ? "met" : "NOT MET");
    }
    return 0;
}

}  // namespace Bench
