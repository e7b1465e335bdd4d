/*
 * These wrappers stand between SQLite and the default VFS, so that a test can fail, damage, hold
 * or count the file calls SQLite makes. Open places a FaultFile in front of the wrapped VFS's own
 * file, and SQLite then reaches both through kMethods. A call that can be faulted asks Before,
 * runs on the real file unless it was refused, and reports its result to After. Before also looks
 * at the statement that the trace last noted for the calling thread. Faults, holds and counts
 * share one mutex, and one condition variable wakes every waiter.
 */
#include "support/fault_vfs.h"

#include "support/vfs_forward.h"

#include <cstring>
#include <mutex>

namespace TestSupport {
namespace {

// One per thread and without a lock: SQLite runs both the trace and the file calls of a statement
// on the thread that steps it.
thread_local std::string currentStatement;

// Compares only the start of the text, in any case, so "commit;" and "ROLLBACK TO x" both match.
// Text that opens with a space or a comment does not.
bool IsTransactionControl(const char* sql) {
    for (const char* word : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "END"}) {
        if (sqlite3_strnicmp(sql, word, static_cast<int>(std::strlen(word))) == 0) return true;
    }
    return false;
}

// Takes the text from the statement rather than from the last argument, which for a trigger is
// only a comment naming it. A trigger's writes thus count for the statement that fired it.
int Trace(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr && !IsTransactionControl(sql)) currentStatement = sql;
    return 0;
}

// SQLite calls this for each connection it opens, once it is registered as an auto extension.
int InstallTrace(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, Trace, nullptr);
    return SQLITE_OK;
}

// The file as SQLite sees it: this header, then the wrapped VFS's own file.
struct FaultFile {
    // Must stay first: SQLite holds a pointer to this member, and Wrapped casts it back to the
    // whole struct.
    sqlite3_file base;
    FaultVfs* owner;
    VfsFile kind;
    sqlite3_file* real;
};

FaultVfs* Owner(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
FaultFile* Wrapped(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }

// Runs `call` on the wrapped file unless a fault answers first.
template <typename Call>
int Guard(sqlite3_file* file, VfsCall kind, Call&& call) {
    FaultFile* f = Wrapped(file);
    const int injected = f->owner->Before(kind, f->kind);
    // -1 asks for damaged data, which only Read can give, so the call here goes on as usual. A
    // refused call returns before After and is in neither Calls nor Refused.
    if (injected != SQLITE_OK && injected != -1) return injected;
    const int result = call(f->real);
    f->owner->After(kind, f->kind, result);
    return result;
}

// Asks for no fault. SQLite owns the memory of both files, so nothing is freed here.
int Close(sqlite3_file* file) {
    FaultFile* f = Wrapped(file);
    return f->real->pMethods->xClose(f->real);
}
// Does the steps of Guard by itself, because it needs the answer of Before again after the read,
// to damage the buffer.
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    FaultFile* f = Wrapped(file);
    const int injected = f->owner->Before(VfsCall::Read, f->kind);
    if (injected != SQLITE_OK && injected != -1) return injected;
    sqlite3_file* r = f->real;
    const int result = r->pMethods->xRead(r, buffer, amount, offset);
    f->owner->After(VfsCall::Read, f->kind, result);
    // The first page holds the header that every connection checks first;
    // damage there would only make the file unreadable as a whole.
    if (injected == -1 && offset >= 512) std::memset(buffer, 0x5A, static_cast<size_t>(amount));
    return result;
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return Guard(file, VfsCall::Write,
                 [&](sqlite3_file* r) { return r->pMethods->xWrite(r, buffer, amount, offset); });
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Guard(file, VfsCall::Truncate, [&](sqlite3_file* r) { return r->pMethods->xTruncate(r, size); });
}
int Sync(sqlite3_file* file, int flags) {
    return Guard(file, VfsCall::Sync, [&](sqlite3_file* r) { return r->pMethods->xSync(r, flags); });
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Guard(file, VfsCall::FileSize, [&](sqlite3_file* r) { return r->pMethods->xFileSize(r, size); });
}
int Lock(sqlite3_file* file, int level) {
    return Guard(file, VfsCall::Lock, [&](sqlite3_file* r) { return r->pMethods->xLock(r, level); });
}
sqlite3_file* RealOf(sqlite3_file* file) { return Wrapped(file)->real; }
using Straight = Forward<RealOf>;

// In WAL the writer's lock is the first lock of the WAL index, not a lock of
// the database file: taking it counts as a lock of the database, and a fault
// of locks refuses it. The readers' locks of the index pass: SQLite retries
// those for seconds before it gives up.
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    auto lock = [&](sqlite3_file* r) { return r->pMethods->xShmLock(r, offset, n, flags); };
    const bool writer = offset == 0 && (flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    return writer ? Guard(file, VfsCall::Lock, lock) : Straight::ShmLock(file, offset, n, flags);
}

// Version 2: no memory-mapped reads, which would pass the fault by.
const sqlite3_io_methods kMethods = {
    2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Straight::Unlock, Straight::CheckReservedLock,
    Straight::FileControl, Straight::SectorSize, Straight::DeviceCharacteristics, Straight::ShmMap, ShmLock,
    Straight::ShmBarrier, Straight::ShmUnmap, nullptr, nullptr};

// Temporary files and the like come out as Any. Matches then accepts them only for a fault or hold
// that itself names Any, not for Main or Journal.
VfsFile KindOf(int flags) {
    if (flags & SQLITE_OPEN_MAIN_DB) return VfsFile::Main;
    if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) return VfsFile::Journal;
    return VfsFile::Any;
}

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    FaultVfs* owner = Owner(vfs);
    FaultFile* f = Wrapped(file);
    // SQLite calls xClose after a failed open if the methods are set. They stay null until the
    // real file has its own, so an injected failure closes nothing.
    f->base.pMethods = nullptr;
    f->owner = owner;
    f->kind = KindOf(flags);
    // The wrapped VFS's file lies right behind this struct, in the room that szOsFile asks for.
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int injected = owner->Before(VfsCall::Open, f->kind);
    if (injected != SQLITE_OK && injected != -1) return injected;
    const int result = owner->Lower()->xOpen(owner->Lower(), name, f->real, flags, outFlags);
    owner->After(VfsCall::Open, f->kind, result);
    if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;  // xClose then reaches the real file
    return result;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    FaultVfs* owner = Owner(vfs);
    const VfsFile kind = VfsFile::Journal;  // SQLite deletes only journals, and the WAL at the last close
    const int injected = owner->Before(VfsCall::Delete, kind);
    if (injected != SQLITE_OK && injected != -1) return injected;
    const int result = owner->Lower()->xDelete(owner->Lower(), name, syncDir);
    owner->After(VfsCall::Delete, kind, result);
    return result;
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return Owner(vfs)->Lower()->xAccess(Owner(vfs)->Lower(), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return Owner(vfs)->Lower()->xFullPathname(Owner(vfs)->Lower(), name, size, out);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
    return Owner(vfs)->Lower()->xRandomness(Owner(vfs)->Lower(), size, out);
}
int Sleep(sqlite3_vfs* vfs, int micros) { return Owner(vfs)->Lower()->xSleep(Owner(vfs)->Lower(), micros); }
int CurrentTime(sqlite3_vfs* vfs, double* out) {
    return Owner(vfs)->Lower()->xCurrentTime(Owner(vfs)->Lower(), out);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return Owner(vfs)->Lower()->xGetLastError(Owner(vfs)->Lower(), size, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return Owner(vfs)->Lower()->xCurrentTimeInt64(Owner(vfs)->Lower(), out);
}

}  // namespace

std::string CurrentStatement() { return currentStatement; }

FaultVfs::FaultVfs() : lower(sqlite3_vfs_find(nullptr)) {
    vfs.iVersion = 2;
    // SQLite allocates this many bytes per file: the FaultFile, then whatever the wrapped VFS
    // needs for its own.
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + lower->szOsFile;
    vfs.mxPathname = lower->mxPathname;
    vfs.zName = "pendra-fault";
    vfs.pAppData = this;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = lower->xDlOpen;
    vfs.xDlError = lower->xDlError;
    vfs.xDlSym = lower->xDlSym;
    vfs.xDlClose = lower->xDlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    static std::once_flag traced;
    // The extension belongs to the process, not to this object: it is registered once, however
    // many FaultVfs come and go, and stays after them.
    std::call_once(traced, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallTrace)); });
    sqlite3_vfs_register(&vfs, 1);
}

// The old default is put back first, so that the choice is not left to SQLite when this one goes.
// Connections opened on this VFS must be closed by then, as their files point to it.
FaultVfs::~FaultVfs() {
    sqlite3_vfs_register(lower, 1);
    sqlite3_vfs_unregister(&vfs);
}

// Keeps a copy, in which `skip` and `times` count down; the caller's Fault is unchanged. The total
// of Injected runs on across faults.
void FaultVfs::Inject(const Fault& f) {
    std::lock_guard<std::mutex> guard(mutex);
    fault = f;
    armed = true;
}

void FaultVfs::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    armed = false;
}

int FaultVfs::Injected() {
    std::lock_guard<std::mutex> guard(mutex);
    return injected;
}

// `n` is a total since construction, not a number of further faults, and a total already reached
// returns at once.
bool FaultVfs::WaitInjected(int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return injected >= n; });
}

int FaultVfs::Calls(VfsCall call, VfsFile file) {
    std::lock_guard<std::mutex> guard(mutex);
    return calls[{call, file}];
}

int FaultVfs::Refused(VfsCall call, VfsFile file) {
    std::lock_guard<std::mutex> guard(mutex);
    return refused[{call, file}];
}

bool FaultVfs::WaitRefused(VfsCall call, VfsFile file, int n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return refused[{call, file}] >= n; });
}

void FaultVfs::Hold(VfsCall call, VfsFile file, const std::string& statement, int skip) {
    std::lock_guard<std::mutex> guard(mutex);
    holdArmed = true;
    holdCall = call;
    holdFile = file;
    holdStatement = statement;
    holdSkip = skip;
    // Without this, the Resume of an earlier hold would let the next held call straight through.
    released = false;
}

// True only while the call is waiting: once it has gone on, `holding` is false again.
bool FaultVfs::WaitHeld(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return holding; });
}

// Also disarms a hold that no call has reached yet, so a later match does not stop.
void FaultVfs::Resume() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    holdArmed = false;
    changed.notify_all();
}

int FaultVfs::Before(VfsCall call, VfsFile file) {
    std::unique_lock<std::mutex> guard(mutex);
    // The countdown comes last, so only matching calls use it up. With a skip of 2, two calls see
    // 2 and 1 and pass, and the third sees 0 and is held.
    if (holdArmed && call == holdCall && Matches(holdFile, file) && RunsStatement(holdStatement) &&
        holdSkip-- == 0) {
        // Disarmed before the wait, which gives up the mutex: other threads' matching calls then
        // pass instead of being held too.
        holdArmed = false;
        holding = true;
        changed.notify_all();
        // Bounded: a test that forgets to resume fails on its own checks.
        changed.wait_for(guard, std::chrono::seconds(30), [this] { return released; });
        holding = false;
    }
    // Checked after the hold, so a fault injected or cleared while the call waited applies to it.
    if (!armed || call != fault.call || !Matches(fault.file, file) || !RunsStatement(fault.statement)) {
        return SQLITE_OK;
    }
    // With `skip` 1 and `times` 2, the first match passes, the second and third fail, and later
    // ones pass.
    if (fault.skip > 0) {
        --fault.skip;
        return SQLITE_OK;
    }
    if (fault.times == 0) return SQLITE_OK;
    if (fault.times > 0) --fault.times;
    ++injected;
    changed.notify_all();
    return fault.damage ? -1 : fault.code;
}

// Looks for `wanted` at each position of the text, ignoring ASCII case. A text shorter than
// `wanted` never enters the loop.
bool FaultVfs::RunsStatement(const std::string& wanted) {
    if (wanted.empty()) return true;
    const size_t n = wanted.size();
    for (size_t i = 0; i + n <= currentStatement.size(); ++i) {
        if (sqlite3_strnicmp(currentStatement.c_str() + i, wanted.c_str(), static_cast<int>(n)) == 0) return true;
    }
    return false;
}

void FaultVfs::After(VfsCall call, VfsFile file, int result) {
    std::lock_guard<std::mutex> guard(mutex);
    ++calls[{call, file}];
    // Any holds the sum over all files. A file that is itself of kind Any was counted just above
    // and must not count twice.
    if (file != VfsFile::Any) ++calls[{call, VfsFile::Any}];
    // A short read is the normal answer at the end of a file, not a refusal.
    if (result != SQLITE_OK && !(call == VfsCall::Read && result == SQLITE_IOERR_SHORT_READ)) {
        ++refused[{call, file}];
        if (file != VfsFile::Any) ++refused[{call, VfsFile::Any}];
        changed.notify_all();
    }
}

}  // namespace TestSupport
