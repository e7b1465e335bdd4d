// A VFS for tests that loses power: it wraps the default one, keeps every
// write that no sync has made durable yet apart from the file, and at a
// chosen sync call cuts the power.
//
//   TestSupport::PowerVfs vfs(5, seed);  // the 5th sync call never happens
//   ... a manager works until the cut; every call after it fails ...
//   PNManagerFree(&manager);
//   vfs.Settle(TestSupport::Loss::Torn);  // the files as the cut left them
//
// The model is the one POSIX promises, no more. File contents: a write
// reaches the disk when a sync of its file returns; at the cut the writes
// not yet synced are lost, whole or torn (each sector of them written or not
// at random). Directory entries: a file created or deleted stays so only
// once its directory was synced, which the default VFS does when it syncs a
// journal or WAL it has just created, or when it deletes a file asking for
// it; at the cut the changes since then are lost, all of them or those after
// a random one. A deleted file that comes back holds what it held on the disk.
// A WAL is a file like the others; its index in shared memory (the "-shm"
// file, reached through the database file's xShm calls) is memory, which the
// cut loses: Settle fills it with noise, and the next open rebuilds it from
// the WAL.
//
// Registered as SQLite's default while it lives, so connections that name no
// VFS (the library's among them) open on it; the previous default comes back
// when it goes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace TestSupport {

enum class Loss { Whole, Torn };

class PowerVfs {
public:
    // The `cutAt`th sync call (from 1) cuts the power; 0: none does.
    PowerVfs(int cutAt, uint32_t seed);
    ~PowerVfs();
    PowerVfs(const PowerVfs&) = delete;
    PowerVfs& operator=(const PowerVfs&) = delete;

    // Moves the cut to the `n`th sync call (from 1) of the whole run.
    void CutAtSync(int n);
    bool IsCut();
    bool WaitCut(std::chrono::milliseconds bound);
    int Syncs();
    // Called once, at the cut, on the thread whose sync it was.
    void OnCut(std::function<void()> callback);
    // After the cut, once every connection on the VFS closed: lays the files
    // down as the power loss left them.
    void Settle(Loss loss);

    struct State;  // what the wrapped files share

private:
    std::unique_ptr<State> state;
};

}  // namespace TestSupport
