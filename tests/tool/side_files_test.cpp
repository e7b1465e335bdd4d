// The files the tool keeps beside the database (the lock, the journal of
// adds and its WAL, the run's socket) are private whatever the umask, and a
// planted one (writable by others, another user's, a second name, a link)
// is refused with an error that names it, before anything is stored.
//
// Run as root, the tool runs as an ordinary user (64000) and the attacker
// is a child that takes another (65534, nobody): as root, SQLite gives the
// files it makes to the database's owner, which would hide what another
// user planted.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace ToolTest {
namespace {

constexpr uid_t kOwner = 64000;     // the tool's user, when the tests run as root
constexpr uid_t kAttacker = 65534;  // nobody

bool Root() { return geteuid() == 0; }

// The tool with `args`, as kOwner when the tests run as root.
Launch AsOwner() {
    Launch launch;
    if (Root()) launch.program = "/usr/bin/setpriv";
    return launch;
}

std::vector<std::string> OwnerArgs(std::vector<std::string> args) {
    if (Root()) {
        args.insert(args.begin(), {"--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner),
                                   "--clear-groups", PENDRA_TOOL_PATH});
    }
    return args;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A folder for the database: the tool's user's own (0700), or one that
// anyone may add to (01777, root's, as /tmp) when `shared`.
std::string MakeFolder(const Workspace& space, bool shared) {
    const std::string folder = space.Folder() + (shared ? "/shared" : "/own");
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (Root() && !shared) {
        EXPECT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
    }
    EXPECT_EQ(chmod(folder.c_str(), shared ? 01777 : 0700), 0);
    return folder;
}

// What an attacker leaves at a name before the tool first runs.
enum class Plant { kWritableByOthers, kOthersFile, kSecondName, kSymbolicLink };

// Plants `name` in a child process, as kAttacker (as this user when not
// root); a file writable by others as the tool's own user, as an earlier
// run under a careless umask would have left it. True when it did.
bool PlantAs(const std::string& name, Plant plant) {
    const std::string decoy = name + ".decoy";
    const uid_t user = plant == Plant::kWritableByOthers ? kOwner : kAttacker;
    const pid_t pid = fork();
    if (pid == 0) {
        // System calls only: this process has threads.
        if (Root() && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(2);
        umask(0);
        int made = -1;
        switch (plant) {
            case Plant::kWritableByOthers:
                made = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                break;
            case Plant::kOthersFile:
                made = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                break;
            case Plant::kSecondName:
                made = open(decoy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                if (made >= 0 && link(decoy.c_str(), name.c_str()) != 0) _exit(3);
                break;
            case Plant::kSymbolicLink:
                made = open(decoy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                if (made >= 0 && symlink(decoy.c_str(), name.c_str()) != 0) _exit(3);
                break;
        }
        _exit(made >= 0 ? 0 : 4);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sets the umask for the tool processes a test starts, and puts it back.
class Umask {
public:
    explicit Umask(mode_t mask) : previous(umask(mask)) {}
    ~Umask() { umask(previous); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous;
};

// Under the usual umask, the run's files are its user's alone, and a second
// run takes the files the first one left.
TEST(SideFiles, PrivateWhateverTheUmask) {
    const Umask usual(022);
    Workspace space;
    const std::string db = MakeFolder(space, false) + "/requests.db";
    for (int round = 0; round < 2; ++round) {
        Tool run(OwnerArgs({"--db", db, "run", "--retry-delay", "1"}), AsOwner());
        ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
        for (const char* suffix : {"", ".lock", ".adds", ".adds-wal"}) {
            const mode_t mode = ModeOf(db + suffix);
            EXPECT_TRUE(S_ISREG(mode)) << suffix;
            EXPECT_EQ(mode & 07777, 0600u) << "FILE" << suffix << " round " << round;
        }
        const mode_t socket = ModeOf(db + ".sock");
        EXPECT_TRUE(S_ISSOCK(socket));
        EXPECT_EQ(socket & 07777, 0600u);
        run.Kill(SIGTERM);
        const Finished finished = run.Finish();
        EXPECT_EQ(finished.code, 128 + SIGTERM) << finished.err;
    }
}

// A folder others may write to is refused before any of the tool's files,
// the database included, is made in it.
TEST(SideFiles, OpenFolderRefusedBeforeAnyFileIsMade) {
    Workspace space;
    const std::string folder = MakeFolder(space, false);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string db = folder + "/requests.db";
    for (const char* verb : {"run", "drop"}) {
        std::vector<std::string> args = {"--db", db, verb};
        if (std::string(verb) == "drop") args.push_back("q");
        const Finished finished = Pendra(OwnerArgs(args), AsOwner());
        EXPECT_EQ(finished.code, 1) << verb;
        EXPECT_NE(finished.err.find("other users may write to the folder '" + folder + "'"), std::string::npos)
            << finished.err;
        for (const char* suffix : {"", ".lock", ".adds", ".sock"}) EXPECT_FALSE(Exists(db + suffix)) << suffix;
    }
}

struct PlantedCase {
    const char* label;
    const char* suffix;  // of the database's name
    Plant plant;
    const char* reason;  // "" for another user's file, whose reason names the user
};

class PlantedSideFile : public testing::TestWithParam<PlantedCase> {};

// The attacker plants the file in a folder anyone may add to, trusted by
// the tool's user (--trust-folder); the run refuses it, naming it, and
// stores nothing, and neither does an add.
TEST_P(PlantedSideFile, IsRefusedByName) {
    const PlantedCase& planted = GetParam();
    if (!Root() && planted.plant == Plant::kOthersFile) GTEST_SKIP() << "needs root to play another user";
    Workspace space;
    const std::string db = MakeFolder(space, Root()) + "/requests.db";
    const std::string name = db + planted.suffix;
    ASSERT_TRUE(PlantAs(name, planted.plant)) << name;
    const std::string reason = planted.plant == Plant::kOthersFile ? "it belongs to user " + std::to_string(kAttacker) +
                                                                         ", neither this process's user nor root"
                                                                   : planted.reason;
    const std::string expected = "pendra: " + name + " is not used: " + reason;

    const Finished run = Pendra(OwnerArgs({"--db", db, "--trust-folder", "run", "--until-drained"}), AsOwner());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(db + ".sock"));

    // An add needs the lock only: a planted lock file refuses it too.
    if (std::string(planted.suffix) == ".lock") {
        const Finished add =
            Pendra(OwnerArgs({"--db", db, "--trust-folder", "add", "q", "http://127.0.0.1:9/"}), AsOwner());
        EXPECT_EQ(add.code, 1);
        EXPECT_NE(add.err.find(expected), std::string::npos) << add.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedSideFile,
    testing::Values(
        PlantedCase{"JournalWritableByOthers", ".adds", Plant::kWritableByOthers, "other users may write to it"},
        PlantedCase{"JournalOfAnotherUser", ".adds", Plant::kOthersFile, ""},
        PlantedCase{"JournalWithSecondName", ".adds", Plant::kSecondName, "it has more than one name"},
        PlantedCase{"JournalAsLink", ".adds", Plant::kSymbolicLink, "it is not a regular file"},
        PlantedCase{"JournalWalOfAnotherUser", ".adds-wal", Plant::kOthersFile, ""},
        PlantedCase{"LockWritableByOthers", ".lock", Plant::kWritableByOthers, "other users may write to it"},
        PlantedCase{"LockOfAnotherUser", ".lock", Plant::kOthersFile, ""},
        PlantedCase{"LockAsLink", ".lock", Plant::kSymbolicLink, "it is a symbolic link"}),
    [](const testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ToolTest
