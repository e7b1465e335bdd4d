#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "pendra/pendra.h"
#include "support/error_chain.h"
#include "support/temp_path.h"
#include "support/thread_state.h"

namespace {

int32_t Accept(void*, const PNHttpRequest*, const char*) { return 200; }

using TestSupport::ThreadCount;

TEST(ManagerLifecycle, AllocAndFreeInALoopLeavesNoThreadBehind) {
    TestSupport::TempPath db("lifecycle");
    const PNManagerConfig config{4, 8, 1};
    size_t before = 0;
    for (int i = 0; i < 1000; ++i) {
        // Sanitizer runtimes start a helper thread of their own on first use.
        if (i == 1) before = ThreadCount();
        PNManager* manager = nullptr;
        ASSERT_EQ(PNManagerAlloc(&config, db.c_str(), Accept, nullptr, &manager, nullptr, nullptr), PN_OK);
        ASSERT_NE(manager, nullptr);
        ASSERT_EQ(PNManagerFree(&manager), PN_OK);
        ASSERT_EQ(manager, nullptr);
    }
    EXPECT_EQ(ThreadCount(), before);
}

// The address space this process has reserved, from /proc/self/status.
size_t ReservedBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;  // in kB
    }
    return 0;
}

// Runs in a child process: with room for a few thread stacks only, an alloc
// of many worker threads fails part way. Returns 0 when it failed cleanly,
// else the number of the check that did not hold.
int AllocWithRoomForAFewThreads(const char* path) {
    std::thread([] {}).join();  // a sanitizer runtime starts its helper thread now
    const size_t threadsBefore = ThreadCount();
    constexpr size_t kRoom = 48u << 20;  // a handful of 8 MiB stacks
    const rlimit limit{ReservedBytes() + kRoom, ReservedBytes() + kRoom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;
    const PNManagerConfig config{256, 8, 1};
    PNManager* manager = nullptr;
    void* error = nullptr;
    uint32_t size = 0;
    if (PNManagerAlloc(&config, path, Accept, nullptr, &manager, &error, &size) != PN_ERROR_CREATE) return 2;
    if (manager != nullptr) return 3;
    if (error == nullptr) return 4;
    // The head names the worker threads, its reason the system's error.
    const std::vector<uint32_t> codes = TestSupport::ChainCodes(error, size);
    delete[] static_cast<uint8_t*>(error);
    if (codes != std::vector<uint32_t>{0x2B90007, 0x2B90008}) return 5;
    if (ThreadCount() != threadsBefore) return 6;  // every thread started was stopped and joined
    return 0;
}

TEST(ManagerLifecycle, AThreadThatCannotStartFailsTheAllocAndLeavesNothingRunning) {
    TestSupport::TempPath db("lifecycle");
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(AllocWithRoomForAFewThreads(db.c_str()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed in the child";
}

}  // namespace
