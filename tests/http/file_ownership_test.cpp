// A manager keeps its requests in a file only this process's user (or root)
// controls: a file of another user, or one that others may write, is
// refused before anything is read from it; a file shared with a group on
// purpose is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/error.h"
#include "host_harness.h"
#include "strings/utf8.h"

namespace {

using TestHost::Host;
using TestHost::Manager;

// An empty file of our own at `path` with `mode`.
void MakeFile(const std::string& path, mode_t mode) {
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(FileOwnership, AFileOfAnotherUserIsRefusedNamingThePathAndTheReason) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    TestSupport::TempPath path("foreign");
    MakeFile(path.str(), 0600);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    const Common::Error error = TestHost::FailedAlloc(path.str());
    EXPECT_EQ(error.GetCode(), 0x1B90010u);
    EXPECT_EQ(
        Strings::ToUtf8(error.GetMessage()),
        "The file '" + path.str() + "' is not used: it belongs to user 65534, neither this process's user nor root.");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);  // nothing was written into it
}

TEST(FileOwnership, AFileOthersMayWriteIsRefusedAndAGroupFileIsUsed) {
    TestSupport::TempPath writable("world-writable");
    MakeFile(writable.str(), 0666);
    const Common::Error error = TestHost::FailedAlloc(writable.str());
    EXPECT_EQ(error.GetCode(), 0x1B90010u);
    EXPECT_EQ(Strings::ToUtf8(error.GetMessage()),
              "The file '" + writable.str() + "' is not used: other users may write to it.");

    TestSupport::TempPath shared("group-shared");
    MakeFile(shared.str(), 0660);
    Host host;
    Manager manager(host, shared.str(), {1, 8, 0});
    ASSERT_EQ(manager.Submit("q", "shared"), PN_OK);
    ASSERT_TRUE(TestHost::WaitDrained(manager.get(), "q"));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"shared"}));
}

}  // namespace
