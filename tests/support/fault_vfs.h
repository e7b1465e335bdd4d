// A VFS for tests that wraps the default one and fails chosen calls.
//
//   TestSupport::FaultVfs vfs;  // the default VFS until it goes
//   vfs.Inject({TestSupport::VfsCall::Write, TestSupport::VfsFile::Any, SQLITE_FULL, "INSERT"});
//   ... the next submission fails with SQLITE_FULL ...
//   vfs.Clear();
//
// Registered as SQLite's default while it lives, so connections that name no
// VFS (the library's among them) open on it; the previous default comes back
// when it goes. One fault at a time: the matching calls pass `skip` times,
// then fail with `code` `times` times (-1: until cleared); a fault with
// `damage` set fails nothing but hands back the pages it reads (all but the
// first) filled with garbage, as a damaged disk would.
//
// A fault may name a statement: then only calls made while that statement
// runs on the calling thread match, the statement being the last one other
// than BEGIN, COMMIT, ROLLBACK, SAVEPOINT and RELEASE that the thread stepped
// on any connection, so the commit of a transaction counts as its last
// statement. Every connection opened while a FaultVfs exists is traced for
// this (an SQLite auto extension), the library's as well.
//
// The VFS also counts every call per kind and file, counts calls that the
// wrapped VFS itself failed (a lock refused because another connection holds
// it), and can hold one chosen call until the test lets it go.
//
// In WAL mode the WAL counts as the journal (it is where a commit goes), and
// the writer's lock of the WAL index as a lock of the database.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace TestSupport {

enum class VfsCall { Open, Read, Write, Sync, Lock, Truncate, FileSize, Delete };
enum class VfsFile { Any, Main, Journal };

struct Fault {
    Fault(VfsCall call, VfsFile file = VfsFile::Any, int code = SQLITE_IOERR, std::string statement = "",
          int skip = 0, int times = -1, bool damage = false)
        : call(call), file(file), code(code), statement(std::move(statement)), skip(skip), times(times),
          damage(damage) {}
    // Reads of the database file in the statement come back damaged.
    static Fault Damage(std::string statement = "") {
        return Fault(VfsCall::Read, VfsFile::Main, 0, std::move(statement), 0, -1, true);
    }

    VfsCall call;
    VfsFile file;
    int code;
    std::string statement;  // a part of its text, in any case; empty: any
    int skip;
    int times;  // -1: until cleared
    bool damage;
};

// The statement the calling thread runs now, as Fault::statement sees it.
std::string CurrentStatement();

class FaultVfs {
public:
    FaultVfs();
    ~FaultVfs();
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    void Inject(const Fault& fault);  // replaces the fault in force
    void Clear();
    // Calls failed (or damaged) by the injected faults so far.
    int Injected();
    bool WaitInjected(int n, std::chrono::milliseconds bound = std::chrono::seconds(20));
    // Calls of one kind on one file so far, and those the wrapped VFS failed.
    int Calls(VfsCall call, VfsFile file);
    int Refused(VfsCall call, VfsFile file);
    bool WaitRefused(VfsCall call, VfsFile file, int n, std::chrono::milliseconds bound = std::chrono::seconds(20));

    // The next matching call, after `skip` others, waits before it runs
    // until Resume; WaitHeld tells when it arrived.
    void Hold(VfsCall call, VfsFile file, const std::string& statement = "", int skip = 0);
    bool WaitHeld(std::chrono::milliseconds bound = std::chrono::seconds(20));
    void Resume();

    // Called by the wrapped files; not for tests. Before answers SQLITE_OK to
    // go on, -1 to go on and damage what was read, or the injected code.
    int Before(VfsCall call, VfsFile file);
    void After(VfsCall call, VfsFile file, int result);
    sqlite3_vfs* Lower() const { return lower; }

private:
    static bool Matches(VfsFile wanted, VfsFile file) { return wanted == VfsFile::Any || wanted == file; }
    static bool RunsStatement(const std::string& wanted);

    sqlite3_vfs* lower = nullptr;
    sqlite3_vfs vfs{};
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    Fault fault{VfsCall::Open};
    int injected = 0;
    std::map<std::pair<VfsCall, VfsFile>, int> calls, refused;
    bool holdArmed = false;
    VfsCall holdCall = VfsCall::Open;
    VfsFile holdFile = VfsFile::Any;
    std::string holdStatement;
    int holdSkip = 0;
    bool holding = false;   // a call is waiting now
    bool released = false;  // Resume came
};

}  // namespace TestSupport
