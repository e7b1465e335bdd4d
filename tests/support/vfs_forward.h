// Calls of a test VFS's files that go straight to the file it wraps, which
// `Real` finds behind the wrapper.
#pragma once

#include <sqlite3.h>

namespace TestSupport {

// Static functions with the signatures of sqlite3_io_methods entries, so a wrapper's method table
// can point straight at them. Each one asks `Real` for the wrapped file, then calls through that
// file's own pMethods and hands back its result unchanged. No state is kept here, and `Real` must
// return an open file, since neither it nor its pMethods is tested for null.
template <sqlite3_file* (*Real)(sqlite3_file*)>
struct Forward {
    static int Unlock(sqlite3_file* file, int level) {
        sqlite3_file* r = Real(file);
        // The callee gets r, not file: it casts the handle to its own VFS's structure.
        return r->pMethods->xUnlock(r, level);
    }
    static int CheckReservedLock(sqlite3_file* file, int* out) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xCheckReservedLock(r, out);
    }
    // The op is not inspected, so SQLITE_NOTFOUND for an unknown one reaches SQLite as the real
    // file gave it.
    static int FileControl(sqlite3_file* file, int op, void* arg) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xFileControl(r, op, arg);
    }
    static int SectorSize(sqlite3_file* file) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xSectorSize(r);
    }
    static int DeviceCharacteristics(sqlite3_file* file) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xDeviceCharacteristics(r);
    }
    // The four Shm calls need a real file whose methods have iVersion 2 or higher; older tables
    // end before these entries.
    static int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xShmMap(r, page, size, extend, out);
    }
    static int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xShmLock(r, offset, n, flags);
    }
    static void ShmBarrier(sqlite3_file* file) {
        sqlite3_file* r = Real(file);
        r->pMethods->xShmBarrier(r);
    }
    static int ShmUnmap(sqlite3_file* file, int deleteFlag) {
        sqlite3_file* r = Real(file);
        return r->pMethods->xShmUnmap(r, deleteFlag);
    }
};

}  // namespace TestSupport
