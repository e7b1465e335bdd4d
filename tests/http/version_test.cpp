#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pendra/pendra.h"

namespace {

// The three parts of a version text, or -1 each when it is not "M.m.p".
struct Parts {
    int major = -1, minor = -1, patch = -1;
};

Parts Parse(const char* text) {
    Parts parts;
    char rest = 0;
    if (std::sscanf(text, "%d.%d.%d%c", &parts.major, &parts.minor, &parts.patch, &rest) != 3) return Parts{};
    return parts;
}

TEST(Version, HeaderStatesTheProjectVersion) {
    EXPECT_STREQ(PENDRA_VERSION_STRING, PENDRA_PROJECT_VERSION);
    const Parts parts = Parse(PENDRA_PROJECT_VERSION);
    EXPECT_EQ(parts.major, PENDRA_VERSION_MAJOR);
    EXPECT_EQ(parts.minor, PENDRA_VERSION_MINOR);
    EXPECT_EQ(parts.patch, PENDRA_VERSION_PATCH);
    EXPECT_EQ(PENDRA_VERSION_NUMBER, parts.major * 1000000 + parts.minor * 1000 + parts.patch);
}

// Asked from several threads at once and with no manager, the library
// gives the header's version, its text and its number agreeing.
TEST(Version, LibraryGivesItsVersionFromAnyThread) {
    constexpr int kThreads = 4;
    std::vector<uint32_t> numbers(kThreads, 0);
    std::vector<std::string> texts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&numbers, &texts, i] {
            numbers[i] = PNVersionNumber();
            texts[i] = PNVersionString();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(numbers[i], static_cast<uint32_t>(PENDRA_VERSION_NUMBER));
        EXPECT_EQ(texts[i], PENDRA_VERSION_STRING);
        const Parts parts = Parse(texts[i].c_str());
        EXPECT_EQ(numbers[i], static_cast<uint32_t>(parts.major * 1000000 + parts.minor * 1000 + parts.patch));
    }
}

}  // namespace
