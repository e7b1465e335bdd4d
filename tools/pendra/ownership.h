// Who holds the manager of a database file. There is never more than one:
//
// - "FILE.lock" beside the database carries an exclusive flock while a
//   process has a manager open on FILE. The kernel drops it when the
//   process dies, however it dies.
// - `pendra run` takes the lock for its whole life, then listens on
//   "FILE.sock" (mode 0600) before it opens the manager; connections made
//   meanwhile wait in the listen backlog. It serves every other command
//   there (add, list, count, drop, show, parked, rm, requeue, retry, skip,
//   hold), to
//   peers running as its own user only.
// - Any other command first tries the socket; when no run answers it takes
//   the lock itself, opens a store-only manager (it sends nothing and reads
//   no row to open), executes and exits.
//   An add that may have been executed (its connection closed before the
//   answer) goes again as a retry, which its next owner looks up before
//   storing (add_journal.h).
//   While the lock is held by someone else it waits for the lock (woken as
//   soon as it is released) and looks at the socket again every 50 ms, for
//   a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "command.h"
#include "pendra/pendra.h"

namespace PendraTool {

class AddJournal;

using Clock = std::chrono::steady_clock;

// The database path and the files beside it.
struct DatabaseFiles {
    explicit DatabaseFiles(std::string database)
        : database(database), lock(database + ".lock"), socket(database + ".sock") {}
    std::string database;
    std::string lock;
    std::string socket;  // the journal of adds is database + ".adds" (add_journal.h)
    bool trustFolder = false;  // managers open with PN_MANAGER_TRUST_FOLDER
};

// The flags of every manager of the tool: the database, when the manager
// creates it, is made in WAL, where each commit costs one sync instead of
// the rollback journal's five (a file that exists keeps its mode); and
// PN_MANAGER_TRUST_FOLDER when the files' folder is trusted.
inline uint32_t ManagerFlags(const DatabaseFiles& files) {
    return PN_MANAGER_CREATE_WAL | (files.trustFolder ? PN_MANAGER_TRUST_FOLDER : 0u);
}

// An open descriptor, closed on destruction.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int Release();
    void Reset(int other = -1);

private:
    int fd = -1;
};

// The exclusive lock on "FILE.lock".
class OwnerLock {
public:
    explicit OwnerLock(const DatabaseFiles& files) : files(files), path(files.lock) {}

    // Takes the lock when it is free now; false otherwise, with *error set
    // when the lock file cannot be opened.
    bool TryAcquire(std::string* error);
    // Waits up to `bound` for the lock, waking when it is released.
    bool AcquireWithin(std::chrono::milliseconds bound, std::string* error);
    bool Held() const { return held; }

private:
    bool Open(std::string* error);

    const DatabaseFiles files;
    const std::string path;
    FileDescriptor fd;
    bool held = false;
};

// The listening socket of a run; the run holds the OwnerLock.
class CommandListener {
public:
    explicit CommandListener(const DatabaseFiles& files) : path(files.socket) {}
    ~CommandListener() { Close(); }

    bool Listen(std::string* error);
    int fd() const { return socket.get(); }
    // A new connection, or an invalid descriptor when none is waiting.
    FileDescriptor Accept();
    // Stops listening and removes the socket file.
    void Close();

private:
    const std::string path;
    FileDescriptor socket;
};

// Takes the lock for a run, waiting a bounded time while a short command
// holds it; fails when another run is live on the file.
bool TakeOwnership(const DatabaseFiles& files, OwnerLock& lock, std::string* error);

// The peer of a connection runs as this user; false with *error set when not.
bool SameUser(int fd, std::string* error);

// One message of the socket: its length (32 bits, host order) and its bytes.
// The buffer grows as the bytes arrive, never past the announced length:
// an announcement alone costs nothing.
class MessageReader {
public:
    enum class State { kMore, kDone, kClosed, kFailed };
    static constexpr uint32_t kLimit = (1u << 30) + (1u << 16);  // a body of the library's size, with room

    // Reads what a non-blocking fd holds now.
    State ReadFrom(int fd);
    // Bytes held for the message.
    size_t Held() const { return payload.capacity(); }
    std::string& Payload() { return payload; }

private:
    char head[4] = {};
    size_t headRead = 0;
    uint32_t size = 0;
    std::string payload;
};

enum class Io { kDone, kClosed, kTimedOut, kFailed };
Io SendMessage(int fd, const std::string& payload, Clock::time_point deadline);

// Executes `command` on the manager of the file's owner: an add marked as a
// retry is first looked up in the journal, and a stored add is recorded.
Outcome ExecuteOwned(PNManager* manager, AddJournal& journal, const Command& command);

// Runs `command` wherever the file's manager lives (see above). An add whose
// connection to a run closes after it was sent goes again, as a retry, to
// the next owner, until the bound passes: then it exits kExitUnknown.
Outcome Dispatch(const DatabaseFiles& files, Command command);

// A sentence for a failed PNManagerAlloc (or the `function` named), then
// its code and error chain on indented lines (which the tool prints with
// --verbose only); releases it.
std::string DescribeAllocFailure(int32_t rc, void* error, uint32_t errorSize,
                                 const char* function = "PNManagerAlloc");

}  // namespace PendraTool
