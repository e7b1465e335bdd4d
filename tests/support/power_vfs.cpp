/*
 * Models a disk that loses power: what SQLite writes stays in memory, by sector, until a sync
 * carries it to the real file. Reads and sizes come from that model, so connections see their own
 * unsynced writes while the disk lags behind. Creations and deletions happen on the disk at once
 * but are listed, so that they can be undone. At the chosen sync the power is cut, and from then
 * on modelled reads, writes, locks and opens fail. Once the connections are closed, Settle decides
 * what reached the disk. One State, under one mutex, is shared by all the files.
 */
#include "support/power_vfs.h"

#include "support/vfs_forward.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace TestSupport {

namespace {

constexpr int64_t kSector = 4096;  // what the default VFS reports
// Larger than any offset, so it drops out of every std::min when nothing was truncated.
constexpr int64_t kWhole = INT64_MAX;

// One file name as SQLite sees it: what the disk holds, then the sectors
// written since the last sync, cut to the size SQLite last gave it.
struct Node {
    // Each entry is a full sector, even where the file ends inside it; `size` cuts it when it is
    // written out.
    std::map<int64_t, std::vector<char>> unsynced;  // by sector
    int64_t size = 0;
    int64_t durable = kWhole;  // the disk's bytes from here on were truncated away, not yet synced
};

struct DirectoryChange {
    bool created;  // else deleted
    std::string name;
    std::vector<char> content;  // of a deleted file, as on the disk
};

// A file that cannot be opened gives an empty result, the same as an empty file.
std::vector<char> ReadAll(const std::string& name) {
    std::vector<char> content;
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) content.insert(content.end(), buffer, buffer + n);
    close(fd);
    return content;
}

// pwrite may take less than it was given, hence the loop. Unless `flags` has O_CREAT, a file that
// is gone stays gone.
void WriteAt(const std::string& name, const char* data, int64_t size, int64_t offset, int flags) {
    const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0) return;
    for (int64_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, static_cast<size_t>(size - done), offset + done);
        if (n <= 0) break;
        done += n;
    }
    close(fd);
}

}  // namespace

// Lives on the heap behind PowerVfs: SQLite's VFS list, pAppData and every open PowerFile point
// into it, so its address must not change while it is in use.
struct PowerVfs::State {
    std::mutex mutex;
    std::condition_variable changed;
    sqlite3_vfs* lower = nullptr;
    sqlite3_vfs vfs{};
    std::map<std::string, Node> nodes;
    std::set<std::string> databases;  // whose WAL index a cut loses
    std::vector<DirectoryChange> directory;  // changes since the directory was last synced
    bool cut = false;
    int syncs = 0;
    // Compared with `syncs` after that was raised, so 0 never matches and means no cut.
    int cutAt = 0;
    // The one source of chance, so a seed repeats a loss as long as the draws come in the same
    // order.
    std::mt19937 random;
    std::function<void()> onCut;
};

namespace {

using State = PowerVfs::State;

// `base` must come first, because Wrapped casts SQLite's pointer to it into the whole struct.
struct PowerFile {
    sqlite3_file base;
    State* state;
    std::string* name;  // null: a file with no name, which no power loss concerns
    bool syncsDirectory;  // a journal just created: its first sync syncs its directory too
    sqlite3_file* real;
};

PowerFile* Wrapped(sqlite3_file* file) { return reinterpret_cast<PowerFile*>(file); }
State* StateOf(sqlite3_vfs* vfs) { return static_cast<State*>(vfs->pAppData); }

// The sector as SQLite would read it now.
void LoadSector(PowerFile* f, Node& node, int64_t index, char* out) {
    std::memset(out, 0, kSector);
    const auto found = node.unsynced.find(index);
    if (found != node.unsynced.end()) {
        std::memcpy(out, found->second.data(), kSector);
        return;
    }
    const int64_t offset = index * kSector;
    // Only bytes both still on the disk and inside the file are read; the rest stays zero. For
    // sector 1 with `durable` 5000 and `size` 9000, `end` is 5000: 904 bytes are read, and the
    // bytes truncated away do not come back.
    const int64_t end = std::min({offset + kSector, node.durable, node.size});
    if (end > offset) f->real->pMethods->xRead(f->real, out, static_cast<int>(end - offset), offset);
}

// The node stays in the state, so unsynced sectors outlive the connection, and a later open of the
// same name sees them.
int Close(sqlite3_file* file) {
    PowerFile* f = Wrapped(file);
    const int result = f->real->pMethods->xClose(f->real);
    delete f->name;
    return result;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    PowerFile* f = Wrapped(file);
    if (f->name == nullptr) return f->real->pMethods->xRead(f->real, buffer, amount, offset);
    std::lock_guard<std::mutex> guard(f->state->mutex);
    if (f->state->cut) return SQLITE_IOERR_READ;
    Node& node = f->state->nodes[*f->name];
    auto* out = static_cast<char*>(buffer);
    std::vector<char> sector(kSector);
    // Goes sector by sector. 200 bytes at offset 4000 are 96 bytes from the end of sector 0 and
    // 104 from the start of sector 1.
    for (int64_t at = offset; at < offset + int64_t{amount};) {
        const int64_t index = at / kSector, within = at - index * kSector;
        const int64_t n = std::min<int64_t>(kSector - within, offset + amount - at);
        LoadSector(f, node, index, sector.data());
        std::memcpy(out + (at - offset), sector.data() + within, static_cast<size_t>(n));
        at += n;
    }
    if (offset + amount > node.size) {
        // SQLite expects the missing part of a short read to be zeros. With `size` 4096, a read of
        // 200 bytes at 4000 has 96 valid bytes, and the last 104 are cleared.
        const int64_t valid = std::max<int64_t>(0, node.size - offset);
        std::memset(out + valid, 0, static_cast<size_t>(amount - valid));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    PowerFile* f = Wrapped(file);
    if (f->name == nullptr) return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
    std::lock_guard<std::mutex> guard(f->state->mutex);
    if (f->state->cut) return SQLITE_IOERR_WRITE;
    Node& node = f->state->nodes[*f->name];
    const auto* in = static_cast<const char*>(buffer);
    for (int64_t at = offset; at < offset + int64_t{amount};) {
        const int64_t index = at / kSector, within = at - index * kSector;
        const int64_t n = std::min<int64_t>(kSector - within, offset + amount - at);
        auto found = node.unsynced.find(index);
        // The first write to a sector starts from its present content, so that a write of part of
        // it keeps the rest.
        if (found == node.unsynced.end()) {
            std::vector<char> sector(kSector);
            LoadSector(f, node, index, sector.data());
            found = node.unsynced.emplace(index, std::move(sector)).first;
        }
        std::memcpy(found->second.data() + within, in + (at - offset), static_cast<size_t>(n));
        at += n;
    }
    node.size = std::max<int64_t>(node.size, offset + amount);
    return SQLITE_OK;
}

// Changes only the model; the disk keeps its old length until a sync, or until Settle keeps the
// truncation.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    PowerFile* f = Wrapped(file);
    if (f->name == nullptr) return f->real->pMethods->xTruncate(f->real, size);
    std::lock_guard<std::mutex> guard(f->state->mutex);
    if (f->state->cut) return SQLITE_IOERR_TRUNCATE;
    Node& node = f->state->nodes[*f->name];
    for (auto it = node.unsynced.begin(); it != node.unsynced.end();) {
        const int64_t start = it->first * kSector;
        if (start >= size) {
            it = node.unsynced.erase(it);
            continue;
        }
        // Clears the part cut off, so that it reads as zeros if the file grows again. A cut to
        // 5000 keeps 904 bytes of sector 1 and clears 3192.
        if (start + kSector > size) std::memset(it->second.data() + (size - start), 0, kSector - (size - start));
        ++it;
    }
    node.size = size;
    // Keeps the lowest cut since the last sync: growing the file again does not bring back the
    // disk's old bytes.
    node.durable = std::min<int64_t>(node.durable, size);
    return SQLITE_OK;
}

// Lays the node's unsynced sectors and truncation, or those `keep` picks,
// on the disk once no connection has the file open.
template <typename Keep>
void LayDown(const std::string& name, Node& node, Keep&& keep) {
    // `keep` is asked once for the truncation and once per sector, so a torn loss may keep any mix
    // of them.
    if (node.durable != kWhole && keep()) {
        if (truncate(name.c_str(), node.durable) != 0) return;
    }
    for (const auto& [index, sector] : node.unsynced) {
        const int64_t offset = index * kSector;
        const int64_t n = std::min(kSector, node.size - offset);
        if (n > 0 && keep()) WriteAt(name, sector.data(), n, offset, 0);
    }
}

int Sync(sqlite3_file* file, int flags) {
    PowerFile* f = Wrapped(file);
    if (f->name == nullptr) return f->real->pMethods->xSync(f->real, flags);
    // Copied under the mutex but called after it is released, so that the callback may use the
    // methods of PowerVfs, which take the same mutex.
    std::function<void()> onCut;
    {
        std::lock_guard<std::mutex> guard(f->state->mutex);
        State& state = *f->state;
        if (state.cut) return SQLITE_IOERR_FSYNC;
        // Counts the syncs of all named files together. The one that cuts is counted but carries
        // nothing to the disk; later ones are refused above and not counted.
        if (++state.syncs == state.cutAt) {
            state.cut = true;
            state.changed.notify_all();
            onCut = state.onCut;
        } else {
            // Through the file's own descriptor: closing another one would
            // drop the process's locks on the file.
            Node& node = state.nodes[*f->name];
            sqlite3_file* r = f->real;
            for (const auto& [index, sector] : node.unsynced) {
                const int64_t offset = index * kSector;
                const int64_t n = std::min(kSector, node.size - offset);
                if (n <= 0) continue;
                const int written = r->pMethods->xWrite(r, sector.data(), static_cast<int>(n), offset);
                // The unsynced sectors are still all in the node, so a later sync writes them
                // again.
                if (written != SQLITE_OK) return written;
            }
            const int truncated = r->pMethods->xTruncate(r, node.size);  // the disk now holds what SQLite sees
            if (truncated != SQLITE_OK) return truncated;
            node.unsynced.clear();
            node.durable = kWhole;
            const int result = f->real->pMethods->xSync(f->real, flags);
            if (result != SQLITE_OK) return result;
            if (f->syncsDirectory) {
                f->syncsDirectory = false;
                // One list serves all names, so this makes every creation and deletion noted so
                // far final, not just the journal's own.
                state.directory.clear();
            }
            return SQLITE_OK;
        }
    }
    if (onCut) onCut();
    return SQLITE_IOERR_FSYNC;
}

// Answers from the model, since the real file may still be longer or shorter until the next sync.
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    PowerFile* f = Wrapped(file);
    if (f->name == nullptr) return f->real->pMethods->xFileSize(f->real, size);
    std::lock_guard<std::mutex> guard(f->state->mutex);
    if (f->state->cut) return SQLITE_IOERR_FSTAT;
    *size = f->state->nodes[*f->name].size;
    return SQLITE_OK;
}

int Lock(sqlite3_file* file, int level) {
    PowerFile* f = Wrapped(file);
    if (f->name != nullptr) {
        std::lock_guard<std::mutex> guard(f->state->mutex);
        // Only taking a lock fails after the cut; unlocking goes straight to the real file, so
        // connections can still let go and close.
        if (f->state->cut) return SQLITE_IOERR_LOCK;
    }
    return f->real->pMethods->xLock(f->real, level);
}
sqlite3_file* RealOf(sqlite3_file* file) { return Wrapped(file)->real; }
using Straight = Forward<RealOf>;

int FileControl(sqlite3_file* file, int op, void* arg) {
    // Size hints would grow the file on the disk behind the model's back.
    if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_NOTFOUND;
    return Straight::FileControl(file, op, arg);
}
// SQLite takes this as the unit a power loss may damage, and it is the unit in which Settle keeps
// or drops writes.
int SectorSize(sqlite3_file*) { return static_cast<int>(kSector); }

// Version 2: the WAL's index in shared memory, which is memory, not a file:
// its calls go straight to the wrapped file, and the cut loses its content
// (Settle). No memory-mapped reads, which would pass the model by.
const sqlite3_io_methods kMethods = {
    2, Close, Read, Write, Truncate, Sync, FileSize, Lock, Straight::Unlock, Straight::CheckReservedLock,
    FileControl, SectorSize, Straight::DeviceCharacteristics, Straight::ShmMap, Straight::ShmLock,
    Straight::ShmBarrier, Straight::ShmUnmap, nullptr, nullptr};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    State& state = *StateOf(vfs);
    PowerFile* f = Wrapped(file);
    f->base.pMethods = nullptr;
    f->state = &state;
    f->name = nullptr;
    f->syncsDirectory = false;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.cut) return SQLITE_CANTOPEN;
    bool existed = false;
    // Must be asked before xOpen, which may create the file.
    if (name != nullptr) existed = access(name, F_OK) == 0;
    const int result = state.lower->xOpen(state.lower, name, f->real, flags, outFlags);
    if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;  // xClose then reaches the real file
    // Without a name, the other calls pass straight to the real file: a temporary file is not
    // modelled.
    if (result != SQLITE_OK || name == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE)) return result;
    f->name = new std::string(name);
    // A node left by an earlier or another connection is kept, because its size and sectors may be
    // ahead of the disk.
    if (state.nodes.count(*f->name) == 0) {
        struct stat st{};
        state.nodes[*f->name].size = stat(name, &st) == 0 ? st.st_size : 0;
    }
    if (flags & SQLITE_OPEN_MAIN_DB) state.databases.insert(*f->name);
    if (!existed) {
        state.directory.push_back({true, *f->name, {}});
        f->syncsDirectory = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
    }
    return result;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    State& state = *StateOf(vfs);
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.cut) return SQLITE_IOERR_DELETE;
    // Read before the file goes, so that Settle can put it back. These are the disk's bytes only;
    // unsynced sectors are dropped with the node.
    std::vector<char> content = ReadAll(name);
    const int result = state.lower->xDelete(state.lower, name, syncDir);
    if (result != SQLITE_OK) return result;
    state.nodes.erase(name);
    // A synced directory makes this deletion final, and with it all the changes listed before.
    if (syncDir) {
        state.directory.clear();
    } else {
        state.directory.push_back({false, name, std::move(content)});
    }
    return SQLITE_OK;
}

// The disk can answer this, since files are created and deleted there at once and only Settle
// undoes it.
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    State& state = *StateOf(vfs);
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.cut) return SQLITE_IOERR_ACCESS;
    }
    return state.lower->xAccess(state.lower, name, flags, out);
}
// This call and the ones below use nothing of the model, so they take no lock and answer after a
// cut as before.
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return StateOf(vfs)->lower->xFullPathname(StateOf(vfs)->lower, name, size, out);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
    return StateOf(vfs)->lower->xRandomness(StateOf(vfs)->lower, size, out);
}
int Sleep(sqlite3_vfs* vfs, int micros) { return StateOf(vfs)->lower->xSleep(StateOf(vfs)->lower, micros); }
int CurrentTime(sqlite3_vfs* vfs, double* out) {
    return StateOf(vfs)->lower->xCurrentTime(StateOf(vfs)->lower, out);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
    return StateOf(vfs)->lower->xGetLastError(StateOf(vfs)->lower, size, out);
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return StateOf(vfs)->lower->xCurrentTimeInt64(StateOf(vfs)->lower, out);
}

}  // namespace

PowerVfs::PowerVfs(int cutAt, uint32_t seed) : state(std::make_unique<State>()) {
    State& s = *state;
    s.cutAt = cutAt;
    s.random.seed(seed);
    s.lower = sqlite3_vfs_find(nullptr);
    s.vfs.iVersion = 2;
    // Room for a PowerFile and, right behind it, the wrapped VFS's own file, where Open points
    // `real`.
    s.vfs.szOsFile = static_cast<int>(sizeof(PowerFile)) + s.lower->szOsFile;
    s.vfs.mxPathname = s.lower->mxPathname;
    s.vfs.zName = "pendra-power";
    s.vfs.pAppData = &s;
    s.vfs.xOpen = Open;
    s.vfs.xDelete = Delete;
    s.vfs.xAccess = Access;
    s.vfs.xFullPathname = FullPathname;
    s.vfs.xDlOpen = s.lower->xDlOpen;
    s.vfs.xDlError = s.lower->xDlError;
    s.vfs.xDlSym = s.lower->xDlSym;
    s.vfs.xDlClose = s.lower->xDlClose;
    s.vfs.xRandomness = Randomness;
    s.vfs.xSleep = Sleep;
    s.vfs.xCurrentTime = CurrentTime;
    s.vfs.xGetLastError = GetLastError;
    s.vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&s.vfs, 1);
}

// The previous default returns before this VFS leaves the list. Sectors that neither a sync nor
// Settle laid down are lost with the state.
PowerVfs::~PowerVfs() {
    sqlite3_vfs_register(state->lower, 1);
    sqlite3_vfs_unregister(&state->vfs);
}

// `n` counts from construction, not from this call: after 3 syncs, 4 cuts at the next one, and 3
// or less never cuts.
void PowerVfs::CutAtSync(int n) {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->cutAt = n;
}

bool PowerVfs::IsCut() {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->cut;
}

bool PowerVfs::WaitCut(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(state->mutex);
    return state->changed.wait_for(guard, bound, [this] { return state->cut; });
}

int PowerVfs::Syncs() {
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->syncs;
}

// The callback runs on the thread whose sync was cut, before that sync returns its error to
// SQLite.
void PowerVfs::OnCut(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->onCut = std::move(callback);
}

// Leaves `cut` set, so this VFS goes on refusing; the files are to be opened again through another
// one.
void PowerVfs::Settle(Loss loss) {
    std::lock_guard<std::mutex> guard(state->mutex);
    std::bernoulli_distribution half(0.5);
    // Any loss other than Torn keeps nothing and draws no numbers here.
    auto keep = [&] { return loss == Loss::Torn && half(state->random); };
    // Comes before the directory's changes, so sectors kept in a file whose creation is then
    // undone vanish with it.
    for (auto& [name, node] : state->nodes) LayDown(name, node, keep);
    state->nodes.clear();
    // The directory's changes since its last sync: the first `kept` of them
    // reached the disk, the others are undone, the latest first.
    size_t kept = 0;
    if (loss == Loss::Torn && !state->directory.empty()) {
        // Both ends are possible: with 3 changes, `kept` is 0 to 3, so none or all may survive.
        kept = std::uniform_int_distribution<size_t>(0, state->directory.size())(state->random);
    }
    // With 3 changes and `kept` 1, this undoes number 2, then 1. The order matters for a file
    // created and then deleted: it is first written back, then unlinked. The other way round it
    // would remain.
    for (size_t i = state->directory.size(); i-- > kept;) {
        const DirectoryChange& change = state->directory[i];
        if (change.created) {
            unlink(change.name.c_str());
        } else {
            WriteAt(change.name, change.content.data(), static_cast<int64_t>(change.content.size()), 0,
                    O_CREAT | O_TRUNC);
        }
    }
    state->directory.clear();
    // The WAL index lived in memory: what reached its file is anything. The
    // next connection must rebuild it from the WAL, as after a real cut.
    for (const std::string& database : state->databases) {
        const std::string shm = database + "-shm";
        struct stat st{};
        // No index file is there, as in rollback mode, so there is nothing to spoil.
        if (stat(shm.c_str(), &st) != 0) continue;
        // The file keeps its length; only its content is replaced.
        std::vector<char> noise(static_cast<size_t>(st.st_size));
        for (char& c : noise) c = static_cast<char>(state->random());
        WriteAt(shm, noise.data(), static_cast<int64_t>(noise.size()), 0, 0);
    }
    state->databases.clear();
}

}  // namespace TestSupport
