// One manager per database path: a second manager, in this process or in
// another, is refused and leaves the first one's rows alone, also when the
// first one's file was removed or replaced; a holder that is killed leaves
// the path free; the host's own SQLite locks on the file survive a refused
// manager and a freed one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "common/serialized_error.h"
#include "holder_process.h"
#include "host_harness.h"
#include "strings/utf8.h"

extern char** environ;

namespace {

using TestHost::Database;
using TestHost::Host;
using TestHost::Manager;

void ExpectInUse(const Common::Error& error, const std::string& path) {
    EXPECT_EQ(error.GetCode(), 0x1B9000Eu);
    EXPECT_EQ(Strings::ToUtf8(error.GetMessage()), "The database '" + path + "' is in use by another manager.");
    EXPECT_TRUE(error.GetReason().IsEmpty());
}

TEST(OneManagerPerFile, ASecondManagerInThisProcessIsRefusedAndTheFirstDeliversAlone) {
    TestSupport::TempPath path("one-manager");
    Host host;
    host.Hold();
    Manager first(host, path.str(), {2, 8, 0});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(first.Submit("q", "body " + std::to_string(i)), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));
    Database file(path.str());
    const std::vector<std::string> rows = file.Column("SELECT rowid || id || status FROM requests ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);

    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    EXPECT_EQ(file.Column("SELECT rowid || id || status FROM requests ORDER BY rowid"), rows);  // untouched

    host.Release();
    ASSERT_TRUE(TestHost::WaitDrained(first.get(), "q"));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"body 0", "body 1", "body 2"}));
    first.Free();
    Manager next(host, path.str(), {2, 8, 0});  // free again once the first is gone
}

using TestHost::Holder;

TEST(OneManagerPerFile, AManagerInAnotherProcessIsRefusedUntilThatProcessIsKilled) {
    TestSupport::TempPath path("held-elsewhere");
    Host host;
    {
        host.decide = [](const TestHost::Call&) { return 503; };
        Manager writer(host, path.str(), {1, 8, 3600});
        for (int i = 0; i < 3; ++i) ASSERT_EQ(writer.Submit("q", "body " + std::to_string(i)), PN_OK);
    }
    const size_t refusedBefore = host.Calls().size();
    Database file(path.str());

    Holder holder(path.str());
    ASSERT_TRUE(holder.WaitReady());
    const std::vector<std::string> rows = file.Column("SELECT rowid || id || status FROM requests ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);  // loaded by the holder
    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    EXPECT_EQ(file.Column("SELECT rowid || id || status FROM requests ORDER BY rowid"), rows);

    ASSERT_TRUE(holder.Kill());
    host.decide = [](const TestHost::Call&) { return 200; };
    Manager after(host, path.str(), {1, 8, 0});  // the kernel dropped the dead holder's lock
    ASSERT_TRUE(TestHost::WaitDrained(after.get(), "q"));
    std::vector<TestHost::Call> calls = host.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(refusedBefore));
    EXPECT_EQ(TestHost::Bodies(calls, "q"), (std::vector<std::string>{"body 0", "body 1", "body 2"}));
    EXPECT_EQ(file.Rows(), 0u);
}

// The host keeps a connection of its own to the manager's file, in this
// process, inside a write transaction: it must stay the only writer. Closing
// any descriptor of the file in this process would drop its record locks.
TEST(OneManagerPerFile, TheHostsOwnWriteLockOutlivesARefusedAllocAndAFree) {
    TestSupport::TempPath path("host-lock");
    {
        Host host;
        Manager made(host, path.str());
    }
    Database own(path.str());
    own.Exec("CREATE TABLE host_rows (x)");
    // Another process's write: false while the file is locked (the shell
    // sets no busy timeout).
    const std::string shell =
        "sqlite3 '" + path.str() + "' 'BEGIN IMMEDIATE; INSERT INTO host_rows VALUES (2); COMMIT;' 2>/dev/null";
    auto otherProcessWrites = [&] { return std::system(shell.c_str()) == 0; };

    Holder holder(path.str());
    ASSERT_TRUE(holder.WaitReady());
    own.Exec("BEGIN IMMEDIATE; INSERT INTO host_rows VALUES (1)");
    ASSERT_FALSE(otherProcessWrites());
    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    EXPECT_FALSE(otherProcessWrites()) << "a refused alloc dropped the host's lock";
    own.Exec("COMMIT");
    ASSERT_TRUE(holder.Kill());

    Host host;
    Manager manager(host, path.str(), {1, 8, 0});
    own.Exec("BEGIN IMMEDIATE; INSERT INTO host_rows VALUES (1)");
    ASSERT_FALSE(otherProcessWrites());
    manager.Free();
    EXPECT_FALSE(otherProcessWrites()) << "a Free dropped the host's lock";
    own.Exec("COMMIT");
    EXPECT_TRUE(otherProcessWrites());
}

// The file is moved away under a live manager, then another file takes its
// name: the path stays held, the manager's writes fail, and the moved file
// keeps exactly what the manager had acknowledged.
TEST(OneManagerPerFile, APathStaysHeldWhenItsFileIsMovedOrReplaced) {
    TestSupport::TempPath path("moved-from");
    TestSupport::TempPath moved("moved-to");
    Host host;
    host.decide = [](const TestHost::Call&) { return 503; };
    Manager first(host, path.str(), {1, 8, 3600});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(first.Submit("q", "body " + std::to_string(i)), PN_OK);
    ASSERT_TRUE(host.WaitForCalls(1));

    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    EXPECT_EQ(first.Submit("q", "after the move"), PN_ERROR_QUEUE_REQUEST);
    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    {
        Database replacement(path.str());
        replacement.Exec("CREATE TABLE other (x)");
    }
    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    EXPECT_EQ(first.Submit("q", "after the replacement"), PN_ERROR_QUEUE_REQUEST);
    first.Free();

    Database file(moved.str());
    EXPECT_EQ(file.Column("SELECT body FROM requests ORDER BY rowid"),
              (std::vector<std::string>{"body 0", "body 1", "body 2"}));
    Manager next(host, path.str(), {1, 8, 3600});  // free again once the first is gone
}

TEST(OneManagerPerFile, AStoreOnlyManagerInAnotherProcessHoldsTheFileUntilThatProcessIsKilled) {
    TestSupport::TempPath path("held-store-only");
    Holder holder(path.str(), "store-only");
    ASSERT_TRUE(holder.WaitReady());
    ExpectInUse(TestHost::FailedAlloc(path.str()), path.str());
    ASSERT_TRUE(holder.Kill());
    Host host;
    Manager after(host, path.str(), {1, 8, 0});
}

}  // namespace
