// Whether another thread of this process sleeps in the kernel, read from
// /proc: how a test learns that a thread reached a blocking wait inside the
// library, where the library itself gives no sign.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace TestSupport {

inline pid_t CurrentThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The threads of this process now (the entries of /proc/self/task); 0 when
// they cannot be read.
inline size_t ThreadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// The state letter of /proc/self/task/<tid>/stat ('R' running, 'S' asleep
// in an interruptible wait, ...), or 0 when it cannot be read.
inline char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');  // the name in parentheses may hold spaces
    return end == std::string::npos || end + 2 >= text.size() ? 0 : text[end + 2];
}

// Waits until thread `tid` sleeps ('S'), looking every millisecond; false
// when `bound` passed first.
inline bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (ThreadState(tid) != 'S') {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace TestSupport
