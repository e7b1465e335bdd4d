// What a delivered request leaves in the database file: nothing of its body
// by default; with PN_MANAGER_FAST_DELETE, the pages beyond its row's own.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host_harness.h"
#include "support/journal_mode.h"
#include "support/temp_path.h"

namespace {

using TestHost::Host;
using TestSupport::JournalMode;

// Occurrences of `marker` in the file at `path` (0 when there is none).
size_t CopiesIn(const std::string& path, const std::string& marker) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t copies = 0;
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + marker.size())) {
        ++copies;
    }
    return copies;
}

size_t CopiesBeside(const std::string& path, const std::string& marker) {
    return CopiesIn(path, marker) + CopiesIn(path + "-wal", marker) + CopiesIn(path + "-journal", marker);
}

struct EraseCase {
    JournalMode mode;
    uint32_t flags;
    bool erased;  // no copy of the body stays once it is delivered
};

class ErasedDelete : public ::testing::TestWithParam<EraseCase> {};

TEST_P(ErasedDelete, ADeliveredBodyLeavesNoCopyInTheFileUnlessDeletesAreFast) {
    const EraseCase& c = GetParam();
    TestSupport::TempPath path("erased");
    TestSupport::CreateInMode(path.str(), c.mode);
    const std::string marker = "<<secret-marker-7f3a>>";
    std::string body;
    while (body.size() < 300 * 1024) body += marker;

    Host host;
    host.Hold();
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = c.flags;
    options.config = {1, 8, 0};
    {
        TestHost::Manager manager(path.str(), options, &host);
        ASSERT_NE(manager.get(), nullptr);
        ASSERT_EQ(manager.Submit("q", body), PN_OK);
        ASSERT_TRUE(host.WaitForCalls(1));
        TestHost::Drains::Slot* drained = TestHost::WatchDrain(manager.get(), "q");
        // Stored: the file (or, in WAL mode, its WAL) holds the body.
        EXPECT_GT(CopiesBeside(path.str(), marker), body.size() / marker.size() / 2);
        host.Release();
        ASSERT_TRUE(TestHost::WaitWatched(drained));
        if (c.mode == JournalMode::Wal) {
            // Copies stay in the WAL until a checkpoint has moved the pages
            // back: made here by another connection, while the manager lives.
            TestHost::Database other(path.str());
            other.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        EXPECT_EQ(TestHost::Database(path.str()).Rows(), 0u);
        if (c.mode == JournalMode::Wal) {
            EXPECT_EQ(CopiesIn(path.str() + "-wal", marker), 0u);
            if (c.erased) {
                EXPECT_EQ(CopiesIn(path.str(), marker), 0u);
            }
        }
    }
    const size_t left = CopiesBeside(path.str(), marker);
    if (c.erased) {
        EXPECT_EQ(left, 0u);
    } else {
        // The overflow pages of the row keep their bytes in the free list.
        EXPECT_GT(left, body.size() / marker.size() / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ErasedDelete,
                         ::testing::Values(EraseCase{JournalMode::Rollback, 0, true},
                                           EraseCase{JournalMode::Wal, 0, true},
                                           EraseCase{JournalMode::Rollback, PN_MANAGER_FAST_DELETE, false},
                                           EraseCase{JournalMode::Wal, PN_MANAGER_FAST_DELETE, false}),
                         [](const ::testing::TestParamInfo<EraseCase>& info) {
                             return std::string(info.param.mode == JournalMode::Wal ? "Wal" : "Rollback") +
                                    (info.param.flags != 0 ? "Fast" : "Default");
                         });

}  // namespace
