/*
 * Exercises a random byte source by what can be seen from outside: the bytes it leaves in a
 * buffer, the descriptors this process holds, and the reports it writes to standard error. Each
 * device test builds its own Common::RandomDevice on a chosen path, so a good device, a missing
 * one and one that opens but yields nothing are all tried without touching shared state. Buffers
 * start with a known value, so that a changed byte shows a write.
 */
#include "common/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_path.h"

namespace {

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Descriptors of this process open on `path`.
size_t OpenDescriptorsOn(const std::string& path) {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink writes no terminating zero, so its length bounds the text. For "." and ".." it
        // fails with -1 and they are skipped; the descriptor of the directory being read points
        // elsewhere.
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) ++n;
    }
    closedir(dir);
    return n;
}

// True when `count` bytes starting from `bytes` are not all `value`.
bool Changed(const std::vector<uint8_t>& bytes, uint8_t value) {
    for (uint8_t b : bytes) {
        if (b != value) return true;
    }
    return false;
}

TEST(RandomBytes, ZeroBytesWritesNothing) {
    uint8_t byte = 0x5A;
    EXPECT_TRUE(Common::GetRandomBytes(&byte, 0));
    EXPECT_EQ(byte, 0x5A);
}

TEST(RandomBytes, DeviceIsOpenedOnceWithCloseOnExecEvenWhenFirstCallsRace) {
    // Other code in the process may hold the device open already, so only the difference from this
    // count is tested.
    const size_t before = OpenDescriptorsOn("/dev/urandom");
    {
        Common::RandomDevice device("/dev/urandom");
        constexpr int kThreads = 8;
        std::barrier start(kThreads);
        std::vector<std::vector<uint8_t>> results(kThreads, std::vector<uint8_t>(256, 0));
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // The barrier releases the threads together, which makes their first Fill calls
                // likely to overlap.
                start.arrive_and_wait();
                EXPECT_TRUE(device.Fill(results[i].data(), static_cast<uint32_t>(results[i].size())));
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_NE(device.Descriptor(), -1);
        EXPECT_NE(fcntl(device.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(OpenDescriptorsOn("/dev/urandom"), before + 1);
        for (int i = 1; i < kThreads; ++i) EXPECT_NE(results[i], results[0]);
    }
    EXPECT_EQ(OpenDescriptorsOn("/dev/urandom"), before);
}

TEST(RandomBytes, MissingDeviceFallsBackAndReportsEveryCall) {
    TestSupport::TempPath missing("no-random-device");
    Common::RandomDevice device(missing.c_str());
    std::vector<uint8_t> first(256, 0x5A), second(256, 0x5A);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(device.Fill(first.data(), 256));
    EXPECT_TRUE(device.Fill(second.data(), 256));
    // A request for no bytes adds no report, so three calls leave two.
    EXPECT_TRUE(device.Fill(nullptr, 0));
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_EQ(device.Descriptor(), -1);
    EXPECT_EQ(CountOf(reports, "Assertion failed: !\"Can't open random device\", file src/common/random.cpp, line 201"),
              2u)
        << reports;
    EXPECT_TRUE(Changed(first, 0x5A));
    EXPECT_NE(first, second);
}

TEST(RandomBytes, FailingOrExhaustedDeviceFallsBackForTheMissingBytes) {
    TestSupport::TempPath empty("empty-random-device");
    std::fclose(std::fopen(empty.c_str(), "w"));
    // A directory opens but cannot be read; an empty file ends at once.
    for (const std::string& path : {TestSupport::TempDirectory(), empty.str()}) {
        Common::RandomDevice device(path.c_str());
        std::vector<uint8_t> bytes(256, 0x5A);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(device.Fill(bytes.data(), 256));
        const std::string reports = testing::internal::GetCapturedStderr();
        // Unlike a missing device, this one did open: the descriptor stays valid although every
        // byte has to come from the fallback.
        EXPECT_NE(device.Descriptor(), -1) << path;
        EXPECT_EQ(CountOf(reports,
                          "Assertion failed: !\"Can't read from random device\", file "
                          "src/common/random.cpp, line 191"),
                  1u)
            << path << reports;
        EXPECT_TRUE(Changed(bytes, 0x5A)) << path;
    }
}

}  // namespace
