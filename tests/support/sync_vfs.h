// A VFS over SQLite's default one that lets a test hold a sync or a write of
// the rollback journal until it says so, fail a sync, and count the journals
// deleted (in the default journal mode, one per write transaction that
// ended). The journal is first written while a transaction's first statement
// changes a page, the syncs come with its commit.
//
//   SyncVfs vfs;
//   auto store = vfs.Open([&] { return std::make_unique<SqliteStorage>(path); });
//   vfs.HoldNextSync();            // the next commit stops in its first sync
//   ...
//   vfs.Release();
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace TestSupport {

// Wraps the files of SQLite's default VFS and forwards their calls, stopping on the way at syncs
// and journal writes. A test arms a hold or a failure; the thread running SQLite meets it in Sync
// or Write. A held thread announces itself through the condition variable and sleeps until the
// test lets it go. Both sides share one mutex, which is given up before the real write or sync
// starts. The usual order is to arm a hold, start the work on another thread, then call WaitHeld,
// check, and call Release.
class SyncVfs {
public:
    SyncVfs() : original(sqlite3_vfs_find(nullptr)) {
        // Starts from a copy, so that the fields not set below, such as the version and the path
        // limit, stay those of the original.
        vfs = *original;
        // SQLite allocates this many bytes per open file, and both the wrapper and the original's
        // file live in that one block.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + original->szOsFile;
        vfs.zName = "sync_test";
        vfs.pAppData = this;
        vfs.xOpen = Open;
        vfs.xDelete = Delete;
        vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
            return Real(v)->xAccess(Real(v), name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
            return Real(v)->xFullPathname(Real(v), name, size, out);
        };
        vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return Real(v)->xDlOpen(Real(v), name); };
        vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) { Real(v)->xDlError(Real(v), size, out); };
        vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* name) {
            return Real(v)->xDlSym(Real(v), handle, name);
        };
        vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { Real(v)->xDlClose(Real(v), handle); };
        vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) { return Real(v)->xRandomness(Real(v), size, out); };
        vfs.xSleep = [](sqlite3_vfs* v, int micro) { return Real(v)->xSleep(Real(v), micro); };
        vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return Real(v)->xCurrentTime(Real(v), out); };
        vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
            return Real(v)->xGetLastError(Real(v), size, out);
        };
        vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            return Real(v)->xCurrentTimeInt64(Real(v), out);
        };
        vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
            return Real(v)->xSetSystemCall(Real(v), name, call);
        };
        vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) { return Real(v)->xGetSystemCall(Real(v), name); };
        vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
            return Real(v)->xNextSystemCall(Real(v), name);
        };
        // The 0 leaves the default as it was: outside OpenOn, connections that name no VFS stay on
        // the original.
        sqlite3_vfs_register(&vfs, 0);
    }
    ~SyncVfs() { sqlite3_vfs_unregister(&vfs); }
    SyncVfs(const SyncVfs&) = delete;
    SyncVfs& operator=(const SyncVfs&) = delete;

    // Runs `open` with this VFS as SQLite's default, so that the connections
    // it opens run on it; those must be closed before this object goes.
    template <typename Open>
    auto OpenOn(Open&& open) {
        sqlite3_vfs_register(&vfs, 1);
        // Puts the default back when open returns and also when it throws. A connection keeps the
        // VFS it was opened with, so the returned object still runs on this one.
        struct Restore {
            sqlite3_vfs* original;
            ~Restore() { sqlite3_vfs_register(original, 1); }
        } restore{original};
        return open();
    }

    // The next sync of any file, or the next write of a journal, waits
    // until Release (at most kBound).
    void HoldNextSync() { HoldNext(Hold::Sync); }
    void HoldNextJournalWrite() { HoldNext(Hold::JournalWrite); }
    // To be called before Release, which clears the flag; after it, this waits the whole bound and
    // returns false.
    bool WaitHeld() {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, kBound, [&] { return held; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(mutex);
        // Also disarms a hold that no call has met yet, so that a later sync or write does not
        // stop on it.
        holdNext = Hold::None;
        held = false;
        changed.notify_all();
    }

    // The first sync of a file opened with `kind` (SQLITE_OPEN_MAIN_DB or
    // SQLITE_OPEN_MAIN_JOURNAL) once `deletes` journals were deleted fails.
    void FailFirstSyncAfter(int deletes, int kind) {
        std::lock_guard<std::mutex> guard(mutex);
        // The count runs from the construction of this object, not from this call. With 2 here,
        // syncs of the kind pass while 0 or 1 journals are deleted, and the first one at 2 or more
        // fails.
        failAfter = deletes;
        failKind = kind;
    }
    int SyncsFailed() {
        std::lock_guard<std::mutex> guard(mutex);
        return failed;
    }
    int JournalsDeleted() {
        std::lock_guard<std::mutex> guard(mutex);
        return deleted;
    }

    static constexpr auto kBound = std::chrono::seconds(20);

private:
    enum class Hold { None, Sync, JournalWrite };

    void HoldNext(Hold what) {
        std::lock_guard<std::mutex> guard(mutex);
        // There is one slot: arming a second hold before the first is met replaces it.
        holdNext = what;
    }

    // The base comes first, so that the pointer SQLite holds can be cast to this type; the
    // original's file follows directly behind.
    struct File {
        sqlite3_file base;
        SyncVfs* owner;
        int kind;
        sqlite3_file* Inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static_assert(sizeof(File) % 8 == 0, "the inner file stays aligned");

    // The original must be called with its own structure, since the pAppData of the copy points to
    // the SyncVfs.
    static sqlite3_vfs* Real(sqlite3_vfs* v) { return static_cast<SyncVfs*>(v->pAppData)->original; }
    static sqlite3_file* Inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->Inner(); }

    static int Open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        File* file = reinterpret_cast<File*>(f);
        file->owner = static_cast<SyncVfs*>(v->pAppData);
        // Other files, a WAL for example, get 0 and so match neither the journal hold nor an armed
        // failure.
        file->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL);
        file->Inner()->pMethods = nullptr;
        const int rc = Real(v)->xOpen(Real(v), name, file->Inner(), flags, outFlags);
        // SQLite closes a file whose methods are set even if its open failed, so the wrapper has
        // methods exactly when the inner file does.
        file->base.pMethods = file->Inner()->pMethods != nullptr ? &kMethods : nullptr;
        return rc;
    }

    static int Delete(sqlite3_vfs* v, const char* name, int syncDir) {
        const int rc = Real(v)->xDelete(Real(v), name, syncDir);
        const std::string text = name != nullptr ? name : "";
        const std::string suffix = "-journal";
        // Counts only deletions that succeeded: "a.db-journal" adds one, "a.db-wal" none.
        if (rc == SQLITE_OK && text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            SyncVfs* owner = static_cast<SyncVfs*>(v->pAppData);
            std::lock_guard<std::mutex> guard(owner->mutex);
            ++owner->deleted;
        }
        return rc;
    }

    static int Sync(sqlite3_file* f, int flags) {
        File* file = reinterpret_cast<File*>(f);
        // A failing sync returns before the real one is called.
        if (file->owner->BeforeSync(file->kind)) return SQLITE_IOERR_FSYNC;
        return Inner(f)->pMethods->xSync(Inner(f), flags);
    }

    static int Write(sqlite3_file* f, const void* in, int size, sqlite3_int64 at) {
        File* file = reinterpret_cast<File*>(f);
        if (file->kind == SQLITE_OPEN_MAIN_JOURNAL) {
            // The guard ends with this block, so the write itself runs without the mutex.
            std::unique_lock<std::mutex> guard(file->owner->mutex);
            file->owner->HoldIf(Hold::JournalWrite, guard);
        }
        return Inner(f)->pMethods->xWrite(Inner(f), in, size, at);
    }

    void HoldIf(Hold what, std::unique_lock<std::mutex>& guard) {
        if (holdNext != what) return;
        // Disarmed before the wait, so that one call is held and syncs of other threads pass
        // meanwhile.
        holdNext = Hold::None;
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, without which Release could not get in. When the bound
        // passes first, the call simply goes on.
        changed.wait_for(guard, kBound, [&] { return !held; });
    }

    // True when this sync is to fail.
    bool BeforeSync(int kind) {
        std::unique_lock<std::mutex> guard(mutex);
        // The hold comes before the check, so a failure armed while this sync is held still
        // applies to it.
        HoldIf(Hold::Sync, guard);
        if (failKind != 0 && kind == failKind && deleted >= failAfter) {
            failKind = 0;  // once
            ++failed;
            return true;
        }
        return false;
    }

    // One table serves the files of all SyncVfs objects; Write and Sync find theirs through the
    // file's owner.
    static constexpr sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); },
        [](sqlite3_file* f, void* out, int size, sqlite3_int64 at) {
            return Inner(f)->pMethods->xRead(Inner(f), out, size, at);
        },
        Write,
        [](sqlite3_file* f, sqlite3_int64 size) { return Inner(f)->pMethods->xTruncate(Inner(f), size); },
        Sync,
        [](sqlite3_file* f, sqlite3_int64* size) { return Inner(f)->pMethods->xFileSize(Inner(f), size); },
        [](sqlite3_file* f, int level) { return Inner(f)->pMethods->xLock(Inner(f), level); },
        [](sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); },
        [](sqlite3_file* f, int* out) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return Inner(f)->pMethods->xFileControl(Inner(f), op, arg); },
        [](sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); },
        [](sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return Inner(f)->pMethods->xShmMap(Inner(f), region, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
        },
        [](sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); },
        [](sqlite3_file* f, int unlink) { return Inner(f)->pMethods->xShmUnmap(Inner(f), unlink); },
        [](sqlite3_file* f, sqlite3_int64 at, int size, void** out) {
            return Inner(f)->pMethods->xFetch(Inner(f), at, size, out);
        },
        [](sqlite3_file* f, sqlite3_int64 at, void* page) { return Inner(f)->pMethods->xUnfetch(Inner(f), at, page); },
    };

    sqlite3_vfs* original;
    sqlite3_vfs vfs{};
    // Guards all the fields below it except the condition variable; the two above are set in the
    // constructor.
    std::mutex mutex;
    std::condition_variable changed;
    Hold holdNext = Hold::None;
    bool held = false;
    int failAfter = 0;
    // 0 means that no failure is armed.
    int failKind = 0;
    int deleted = 0;
    int failed = 0;
};

}  // namespace TestSupport
