// The manager_holder program as a child process, with pipes to its stdin and
// from its stdout; every read from it is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "host_harness.h"

extern char** environ;

namespace TestHost {

class Holder {
public:
    // `mode` is the program's optional second argument.
    explicit Holder(const std::string& path, const char* mode = nullptr) {
        int input[2], output[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char* argv[] = {const_cast<char*>(PENDRA_MANAGER_HOLDER), const_cast<char*>(path.c_str()),
                        const_cast<char*>(mode), nullptr};
        EXPECT_EQ(posix_spawn(&pid, PENDRA_MANAGER_HOLDER, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
    }
    ~Holder() {
        if (toChild >= 0) close(toChild);
        close(fromChild);
        if (pid > 0) Reap();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // True once the child said it holds its manager.
    bool WaitReady() { return Expect("ready\n"); }
    // True once the child wrote exactly `text` next, within the bound.
    bool Expect(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        std::string got;
        while (got.size() < text.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd ready{fromChild, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
            char buffer[64];
            const ssize_t n = read(fromChild, buffer, std::min(sizeof buffer, text.size() - got.size()));
            if (n <= 0) return false;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got == text;
    }
    // Kills the child with SIGKILL and reaps it; true when that signal ended it.
    bool Kill() {
        kill(pid, SIGKILL);
        const int status = Reap();
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    int Reap() {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        pid = -1;
        return status;
    }

    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

}  // namespace TestHost
