// The database file is the manager's alone: its folders must be closed to
// other users (unless the host trusts them), the journal, WAL and
// shared-memory files another user planted are refused, a file with a
// second name is refused, a manager of an earlier build that holds the file
// keeps it, a file a group shares on purpose opens for that group, and a
// host's own default VFS makes the file where it keeps its data.
//
// Another user is played by a child that takes an unused uid (file_user):
// run as root, SQLite gives the files it makes to the database's owner,
// which would hide what another user planted.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/error.h"
#include "common/serialized_error.h"
#include "holder_process.h"
#include "host_harness.h"
#include "strings/utf8.h"

extern char** environ;

namespace {

constexpr uid_t kOwner = 64000;     // an ordinary user who owns a database
constexpr uid_t kAttacker = 65534;  // nobody
constexpr gid_t kTeam = 64100;      // a group that shares a database

#define SKIP_UNLESS_ROOT()                                                       \
    if (geteuid() != 0) {                                                        \
        GTEST_SKIP() << "needs root to give files and processes to other users"; \
    }

// A folder under the test folder with `mode` and `owner`, removed with all it holds.
class Folder {
public:
    Folder(const std::string& parent, const std::string& stem, mode_t mode, uid_t owner = 0, gid_t group = 0) {
        static int counter = 0;
        path = parent + "/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::filesystem::remove_all(path);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
    }
    ~Folder() { std::filesystem::remove_all(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
    bool Empty() const { return std::filesystem::is_empty(path); }
    std::string path;
};

// An empty file as `owner` would make it, with `mode`.
void Plant(const std::string& name, uid_t owner, gid_t group, mode_t mode, const std::string& bytes = "") {
    const int made = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << name;
    ASSERT_EQ(write(made, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(made);
    ASSERT_EQ(chown(name.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
}

off_t SizeOf(const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat(name.c_str(), &status), 0) << name;
    return status.st_size;
}

// A store-only manager of this process over `path` that stores one request
// in queue "q": the open's result, its error, and the queue's size after.
struct Opened {
    int32_t result;
    Common::Error error;
    int32_t size = -1;
};

Opened StoreOne(const std::string& path, uint32_t flags = 0) {
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = PN_MANAGER_STORE_ONLY | flags;
    PNManager* manager = nullptr;
    void* bytes = nullptr;
    uint32_t size = 0;
    Opened opened{PNManagerOpen(&options, path.c_str(), nullptr, nullptr, &manager, &bytes, &size), {}};
    if (bytes != nullptr) {
        opened.error = Common::ParseSerializedError(static_cast<const uint8_t*>(bytes), size);
        PNErrorFree(bytes);
    }
    if (manager != nullptr) {
        const PNBody body{"kept", 4};
        EXPECT_EQ(PNQueueRequest(manager, "q", 1, "http://127.0.0.1:9/", nullptr, &body, nullptr), PN_OK);
        EXPECT_EQ(PNGetQueueSize(manager, "q", &opened.size), PN_OK);
        PNManagerFree(&manager);
    }
    return opened;
}

std::string Refusal(const std::string& file, const std::string& reason) {
    return "The file '" + file + "' is not used: " + reason + ".";
}

// file_user as `uid`: what it wrote, once it ended (killed after a bound).
std::string RunAs(uid_t uid, gid_t gid, const std::string& groups, const std::string& path, const char* flags,
                  const char* body = "x") {
    int output[2];
    EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string uidText = std::to_string(uid), gidText = std::to_string(gid);
    char* argv[] = {const_cast<char*>(PENDRA_FILE_USER),
                    const_cast<char*>(uidText.c_str()),
                    const_cast<char*>(gidText.c_str()),
                    const_cast<char*>(groups.c_str()),
                    const_cast<char*>(path.c_str()),
                    const_cast<char*>(flags),
                    const_cast<char*>(body),
                    nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, PENDRA_FILE_USER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{output[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            ADD_FAILURE() << "file_user did not end";
            kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    close(output[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "file_user failed: " << status;
    // The sites of the error's lines are the code's, not the test's.
    for (size_t site = got.find(" (at "); site != std::string::npos; site = got.find(" (at ", site)) {
        got.erase(site, got.find('\n', site) - site);
    }
    return got;
}

// The first line of an error in file_user's output: its code and message.
std::string RefusedLine(const std::string& file, const std::string& reason) {
    return "open 2\n0x01B90010 " + Refusal(file, reason);
}

TEST(DatabaseFolder, AFolderOthersControlIsRefusedNamingItAndTheReason) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* what;
        mode_t upperMode;
        uid_t upperOwner;
        mode_t ownMode;
        uid_t ownOwner;
        // The reason for the folders made, or empty when the file opens.
        std::function<std::string(const Folder& upper, const std::string& own)> reason;
    };
    const Case cases[] = {
        {"its folder sticky and writable by all, as /tmp", 0755, 0, 01777, 0,
         [](const Folder&, const std::string& own) { return "other users may write to the folder '" + own + "'"; }},
        {"its folder writable by all", 0755, 0, 0777, 0,
         [](const Folder&, const std::string& own) { return "other users may write to the folder '" + own + "'"; }},
        {"its folder of another user", 0755, 0, 0755, kAttacker,
         [](const Folder&, const std::string& own) {
             return "the folder '" + own + "' belongs to user 65534, neither this process's user nor root";
         }},
        {"its folder writable by a group that does not share the file", 0755, 0, 0775, 0,
         [](const Folder&, const std::string& own) {
             return "the group 0 may write to the folder '" + own + "' and the file is not shared with it";
         }},
        {"a folder above writable by all", 0777, 0, 0755, 0,
         [](const Folder& upper, const std::string&) {
             return "other users may write to the folder '" + upper.path + "'";
         }},
        {"a folder above of another user", 0755, kAttacker, 0755, 0,
         [](const Folder& upper, const std::string&) {
             return "the folder '" + upper.path + "' belongs to user 65534, neither this process's user nor root";
         }},
        {"a sticky folder above writable by all", 01777, 0, 0700, 0,
         [](const Folder&, const std::string&) { return std::string(); }},
    };
    for (const Case& c : cases) {
        Folder upper(TestSupport::TempDirectory(), "upper", c.upperMode, c.upperOwner);
        const std::string own = upper / "own";
        ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(chown(own.c_str(), c.ownOwner, 0), 0);
        ASSERT_EQ(chmod(own.c_str(), c.ownMode), 0);
        const std::string database = own + "/requests.db";
        const std::string reason = c.reason(upper, own);
        const Opened opened = StoreOne(database);
        if (reason.empty()) {
            EXPECT_EQ(opened.size, 1) << c.what;
            continue;
        }
        EXPECT_EQ(opened.result, PN_ERROR_CREATE) << c.what;
        EXPECT_EQ(opened.error.GetCode(), 0x1B90010u) << c.what;
        EXPECT_EQ(Strings::ToUtf8(opened.error.GetMessage()), Refusal(database, reason)) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(own)) << c.what << ": a file was made in the folder";
        // The host that means it trusts the folder.
        EXPECT_EQ(StoreOne(database, PN_MANAGER_TRUST_FOLDER).size, 1) << c.what;
    }
}

// In a folder every user may write to (as /tmp) trusted by the host, what
// another user put beside the file before the manager opens is refused and
// receives nothing; without the trust, the owner is refused at the folder.
TEST(DatabaseFolder, CompanionFilesAnotherUserPlantedAreRefusedAndReceiveNothing) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* what;
        bool madeBefore;  // the owner's manager made the file first
        std::vector<std::pair<const char*, mode_t>> planted;
        std::string bytes;
        const char* refusedSuffix;
        const char* reason;
    };
    const char* foreign = "it belongs to user 65534, neither this process's user nor root";
    const Case cases[] = {
        {"an empty WAL and shared memory all may write", false, {{"-wal", 0666}, {"-shm", 0666}}, "", "-wal", foreign},
        {"a journal all may write beside a file the library made", true, {{"-journal", 0666}}, "", "-journal", foreign},
        {"another user's own WAL over the owner's", true, {{"-wal", 0644}}, std::string(4096, 'w'), "-wal", foreign},
    };
    for (const Case& c : cases) {
        Folder shared(TestSupport::TempDirectory(), "tmp-like", 01777);
        const std::string database = shared / "requests.db";
        EXPECT_EQ(RunAs(kOwner, kOwner, "-", database, "-"),
                  RefusedLine(database, "other users may write to the folder '" + shared.path + "'") + "\n")
            << c.what;
        if (c.madeBefore) {
            ASSERT_EQ(RunAs(kOwner, kOwner, "-", database, "trust"), "open 0\nqueue 0\nsize 1\n");
        }
        for (const auto& [suffix, mode] : c.planted) Plant(database + suffix, kAttacker, kAttacker, mode, c.bytes);
        const std::string refused = database + c.refusedSuffix;
        EXPECT_EQ(RunAs(kOwner, kOwner, "-", database, "trust", "secret"), RefusedLine(refused, c.reason) + "\n")
            << c.what;
        for (const auto& [suffix, mode] : c.planted) {
            EXPECT_EQ(SizeOf(database + suffix), static_cast<off_t>(c.bytes.size())) << c.what << " " << suffix;
        }
    }
}

TEST(DatabaseFolder, AFileAGroupSharesOpensForEachOfItsUsersOnly) {
    SKIP_UNLESS_ROOT();
    // Shared as a team does it: a folder of the team's group whose new files
    // take that group, a database its group may read and write.
    Folder team(TestSupport::TempDirectory(), "team", 02775, 0, kTeam);
    const std::string database = team / "requests.db";
    Plant(database, kOwner + 1, kTeam, 0660);
    const std::string inTeam = std::to_string(kTeam);
    EXPECT_EQ(RunAs(kOwner + 1, kOwner + 1, inTeam, database, "-", "a"), "open 0\nqueue 0\nsize 1\n");
    EXPECT_EQ(RunAs(kOwner + 2, kOwner + 2, inTeam, database, "-", "b"), "open 0\nqueue 0\nsize 2\n");
    struct stat lock {};
    ASSERT_EQ(stat((database + "-pendra-lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_gid, kTeam);
    EXPECT_EQ(lock.st_mode & S_IRWXO, 0u);
    EXPECT_EQ(RunAs(kOwner + 3, kOwner + 3, "-", database, "-"),
              RefusedLine(database, "it belongs to user 64001, neither this process's user nor root") + "\n");
}

TEST(DatabaseFolder, AFileWithASecondNameIsRefusedWhileAManagerHoldsTheFirst) {
    TestSupport::TempPath path("linked");
    TestHost::Holder holder(path.str());
    ASSERT_TRUE(holder.WaitReady());
    const std::string alias = path.str() + ".alias";
    ASSERT_EQ(link(path.c_str(), alias.c_str()), 0);
    for (const std::string& name : {alias, path.str()}) {
        const Common::Error error = TestHost::FailedAlloc(name);
        EXPECT_EQ(error.GetCode(), 0x1B90010u);
        EXPECT_EQ(Strings::ToUtf8(error.GetMessage()), Refusal(name, "it has more than one name"));
    }
    EXPECT_NE(access((alias + "-pendra-lock").c_str(), F_OK), 0);  // nothing made beside it
    unlink(alias.c_str());
}

// Earlier builds took an flock on the database file itself.
TEST(DatabaseFolder, AFileAManagerOfAnEarlierBuildHoldsIsInUse) {
    TestSupport::TempPath path("earlier");
    ASSERT_EQ(StoreOne(path.str()).size, 1);
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As the earlier build took it; held until the parent closes its end.
        close(release[1]);
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        const char held = file >= 0 && flock(file, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        pollfd ended{release[0], POLLIN, 0};
        _exit(poll(&ended, 1, 30000) == 1 ? 0 : 1);
    }
    close(ready[1]);
    close(release[0]);
    char held = 0;
    pollfd told{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&told, 1, 20000), 1);
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    const Common::Error error = TestHost::FailedAlloc(path.str());
    EXPECT_EQ(error.GetCode(), 0x1B9000Eu);
    EXPECT_EQ(Strings::ToUtf8(error.GetMessage()), "The database '" + path.str() +
                                                       "' is in use by another manager of an earlier build (an flock "
                                                       "holds the file itself).");
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    EXPECT_EQ(StoreOne(path.str()).size, 2);  // free once that manager is gone
}

// A host's VFS that keeps every file in a folder of its own, by its last
// name: SQLite's own unix VFS below it does the work. The journal's name
// follows the database's full name, so it is moved with it.
class ElsewhereVfs {
public:
    explicit ElsewhereVfs(const std::string& store) {
        unix = sqlite3_vfs_find(nullptr);
        folder = store;
        vfs = *unix;
        vfs.zName = "elsewhere";
        vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
            return unix->xDelete(unix, Moved(name).c_str(), sync);
        };
        vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* result) {
            return unix->xAccess(unix, Moved(name).c_str(), flags, result);
        };
        vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            const std::string moved = Moved(name);
            if (moved.size() + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
            std::memcpy(out, moved.c_str(), moved.size() + 1);
            return SQLITE_OK;
        };
        EXPECT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
    }
    ~ElsewhereVfs() {
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(unix, 1);
    }

    static std::string Moved(const std::string& name) {
        if (name.rfind(folder, 0) == 0) return name;
        return folder + "/" + name.substr(name.rfind('/') + 1);
    }

private:
    static inline sqlite3_vfs* unix = nullptr;
    static inline std::string folder;
    sqlite3_vfs vfs{};
};

TEST(DatabaseFolder, AHostsDefaultVfsMakesTheFileWhereItKeepsItsData) {
    TestSupport::TempPath path("host-vfs");
    Folder store(TestSupport::TempDirectory(), "host-vfs-store", 0700);
    const std::string kept = store / std::filesystem::path(path.str()).filename().string();
    {
        ElsewhereVfs elsewhere(store.path);
        for (int32_t open = 1; open <= 2; ++open) EXPECT_EQ(StoreOne(path.str()).size, open);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a file was made at the name";
    EXPECT_GT(SizeOf(kept), 0);
    EXPECT_EQ(access((path.str() + "-pendra-lock").c_str(), F_OK), 0);  // the lock stays in this file system
}

}  // namespace
