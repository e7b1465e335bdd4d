// PN_MANAGER_CREATE_WAL: a file the manager creates is in WAL before its
// first row, for delivering and store-only managers alike; a file that holds
// a database keeps its mode.
#include <unistd.h>

#include "host_harness.h"
#include "support/journal_mode.h"

namespace {

using TestHost::Database;
using TestHost::Host;
using TestHost::Manager;

enum class Found { Nothing, RollbackDatabase };

TEST(NewFileWal, AFileTheManagerCreatesTakesTheFlagsModeAndAnExistingOneKeepsItsOwn) {
    const struct {
        const char* name;
        uint32_t flags;
        Found found;
        const char* mode;  // as another program reads it
    } cases[] = {
        {"new, delivering, flag", PN_MANAGER_CREATE_WAL, Found::Nothing, "wal"},
        {"new, store-only, flag", PN_MANAGER_CREATE_WAL | PN_MANAGER_STORE_ONLY, Found::Nothing, "wal"},
        {"new, delivering, no flag", 0, Found::Nothing, "delete"},
        {"new, store-only, no flag", PN_MANAGER_STORE_ONLY, Found::Nothing, "delete"},
        {"rollback file, delivering, flag", PN_MANAGER_CREATE_WAL, Found::RollbackDatabase, "delete"},
        {"rollback file, store-only, flag", PN_MANAGER_CREATE_WAL | PN_MANAGER_STORE_ONLY, Found::RollbackDatabase,
         "delete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("new-file-wal");
        Host host;
        host.decide = [](const TestHost::Call&) { return 503; };  // rows stay in the file
        if (c.found == Found::RollbackDatabase) {
            PNManagerOptions earlier{};
            earlier.size = sizeof earlier;
            earlier.flags = PN_MANAGER_STORE_ONLY;
            Manager before(path.str(), earlier);
            ASSERT_EQ(before.Submit("q", "earlier"), PN_OK);
        }
        if (c.found == Found::Nothing) {
            ASSERT_NE(access(path.c_str(), F_OK), 0) << "the file exists before the manager";
        } else {
            ASSERT_EQ(TestSupport::ReadJournalMode(path.str()), "delete");
        }
        PNManagerOptions options{};
        options.size = sizeof options;
        options.flags = c.flags;
        options.config = {1, 8, 3600};
        Manager manager(path.str(), options, (c.flags & PN_MANAGER_STORE_ONLY) != 0 ? nullptr : &host);
        ASSERT_NE(manager.get(), nullptr);
        // The mode is the file's from the open on, before anything is
        // submitted; another connection of this process reads it.
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.mode);
        ASSERT_EQ(manager.Submit("q", "first"), PN_OK);
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.mode);
        Database file(path.str());
        EXPECT_EQ(file.Column("SELECT count(*) FROM requests"),
                  std::vector<std::string>{c.found == Found::Nothing ? "1" : "2"});
        manager.Free();
        EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), c.mode) << "the mode did not outlive the manager";
    }
}

}  // namespace
