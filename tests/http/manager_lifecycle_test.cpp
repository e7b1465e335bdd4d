#include <dirent.h>
#include <gtest/gtest.h>

#include "pendra/pendra.h"
#include "support/temp_path.h"

namespace {

int32_t Accept(void*, const PNHttpRequest*, const char*) { return 200; }

size_t ThreadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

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

}  // namespace
