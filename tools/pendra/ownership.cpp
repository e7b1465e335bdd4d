#include "ownership.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "add_journal.h"
#include "side_files.h"

namespace PendraTool {

namespace {

constexpr auto kCommandBound = std::chrono::seconds(120);     // a command waits for its answer or the lock
constexpr auto kLockLook = std::chrono::milliseconds(50);     // between looks at the socket while the lock is held

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// sun_path holds 108 bytes; a longer path is reached through the directory's
// descriptor under /proc/self/fd, which names the same socket file.
class SocketAddress {
public:
    // False with *error set when the address cannot be formed; false with
    // *error empty when the folder of the socket does not exist.
    bool Make(const std::string& path, std::string* error) {
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::string name = path;
        if (name.size() >= sizeof address.sun_path) {
            const size_t slash = path.rfind('/');
            const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
            folderFd.Reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!folderFd.valid()) {
                if (errno != ENOENT) *error = Errno("cannot open the folder of " + path);
                return false;
            }
            name = "/proc/self/fd/" + std::to_string(folderFd.get()) + "/" + path.substr(slash + 1);
            if (name.size() >= sizeof address.sun_path) {
                *error = "the socket name " + path.substr(slash + 1) + " is too long";
                return false;
            }
        }
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        return true;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    socklen_t size() const { return sizeof address; }

private:
    sockaddr_un address;
    FileDescriptor folderFd;
};

// Waits until fd is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd item = {fd, events, 0};
        const int rc = poll(&item, 1, static_cast<int>(left) + 1);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

Io SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitReady(fd, POLLOUT, deadline)) return Io::kTimedOut;
        } else {
            return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kFailed;
        }
    }
    return Io::kDone;
}

Io ReceiveMessage(int fd, std::string& payload, Clock::time_point deadline) {
    MessageReader reader;
    for (;;) {
        switch (reader.ReadFrom(fd)) {
            case MessageReader::State::kDone: payload = std::move(reader.Payload()); return Io::kDone;
            case MessageReader::State::kClosed: return Io::kClosed;
            case MessageReader::State::kFailed: return Io::kFailed;
            case MessageReader::State::kMore:
                if (!WaitReady(fd, POLLIN, deadline)) return Io::kTimedOut;
                break;
        }
    }
}

// The command on a store-only manager of our own: it sends nothing and
// reads none of the file's rows to open. A retried add and a drop keep the
// journal of adds. A first add does not: its own process learns its outcome
// here, so it is never retried, and nobody else asks for its name; the run
// that delivers it later records the name then.
Outcome ExecuteLocally(const DatabaseFiles& files, const Command& command) {
    AddJournal journal(files);
    std::string journalError;
    const bool journaled = (command.verb == "add" && command.retry) || command.verb == "drop" || command.verb == "rm";
    if (journaled && !journal.Open(&journalError)) {
        return Failure(kExitFailure, journalError + "; nothing was done");
    }
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = PN_MANAGER_STORE_ONLY | ManagerFlags(files);
    PNManager* manager = nullptr;
    void* error = nullptr;
    uint32_t errorSize = 0;
    const int32_t rc = PNManagerOpen(&options, files.database.c_str(), nullptr, nullptr, &manager, &error, &errorSize);
    if (rc != PN_OK) return Failure(kExitFailure, DescribeAllocFailure(rc, error, errorSize, "PNManagerOpen"));
    Outcome outcome = journaled ? ExecuteOwned(manager, journal, command) : Execute(manager, command);
    PNManagerFree(&manager);
    journal.Close();
    return outcome;
}

// kNoServer: nothing reached a run. kLost: the command was sent whole and
// the connection closed with no answer: the run may have executed it.
// kRefused: the run could not take the command (another build), and did
// nothing of it.
enum class Remote { kServed, kNoServer, kLost, kTimedOut, kFailed, kRefused };

Remote ExecuteRemotely(const DatabaseFiles& files, const std::string& request, Clock::time_point deadline,
                       Outcome& outcome, std::string* error) {
    SocketAddress address;
    if (!address.Make(files.socket, error)) return error->empty() ? Remote::kNoServer : Remote::kFailed;
    FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = Errno("cannot create a socket");
        return Remote::kFailed;
    }
    if (connect(fd.get(), address.get(), address.size()) != 0) {
        // No socket file, a stale one, or a backlog that is full for now.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return Remote::kNoServer;
        *error = Errno("cannot connect to " + files.socket);
        return Remote::kFailed;
    }
    if (!SameUser(fd.get(), error)) {
        *error = files.socket + ": " + *error;
        return Remote::kFailed;
    }
    std::string reply;
    const Io sent = SendMessage(fd.get(), request, deadline);
    // A run that stops closes the connections it has not read: the command
    // looks again, and finds the next owner of the file.
    if (sent == Io::kClosed) return Remote::kNoServer;
    if (sent != Io::kDone) {
        *error = sent == Io::kTimedOut ? "the pendra run on " + files.database + " took no command in time"
                                       : Errno("cannot send to the pendra run on " + files.database);
        return Remote::kFailed;
    }
    const Io answered = ReceiveMessage(fd.get(), reply, deadline);
    if (answered == Io::kClosed) return Remote::kLost;
    if (answered == Io::kTimedOut) {
        *error = "no answer from the pendra run on " + files.database + " in time";
        return Remote::kTimedOut;
    }
    bool unversioned = false;
    std::string why;
    if (answered != Io::kDone || !Decode(reply, outcome, &unversioned, &why)) {
        *error = "the pendra run on " + files.database + " sent an answer that cannot be read" +
                 (why.empty() ? "" : ": " + why) + " (it may be of another build of pendra)";
        return Remote::kTimedOut;
    }
    if (unversioned) {
        // A run of a build before the socket's format had versions reads
        // this command's first field as its verb, which it does not know.
        std::string said = outcome.err;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        *error = "the pendra run on " + files.database +
                 " is of an older build of pendra, which cannot take this pendra's commands (it answered: " + said +
                 "); nothing was done. Stop the run and start it with this build, or use the pendra of its build";
        return Remote::kRefused;
    }
    if (outcome.refused) {
        *error = outcome.err.substr(0, outcome.err.find_last_not_of('\n') + 1);
        if (error->rfind("pendra: ", 0) == 0) error->erase(0, 8);
        return Remote::kRefused;
    }
    return Remote::kServed;
}

// An add that may be stored: the user must not take it for one that is not.
Outcome InDoubt(const Command& command, const std::string& why) {
    return Failure(kExitUnknown, why + "; the request to " + command.queue +
                                     " may have been stored, and is then delivered once: do not add it again "
                                     "blindly (exit code 3)");
}

void NoteAlarm(int) {}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
}

int FileDescriptor::Release() {
    const int released = fd;
    fd = -1;
    return released;
}

void FileDescriptor::Reset(int other) {
    if (fd >= 0) close(fd);
    fd = other;
}

bool OwnerLock::Open(std::string* error) {
    if (fd.valid()) return true;
    fd = OpenSideFile(files, path, error);
    return fd.valid();
}

bool OwnerLock::TryAcquire(std::string* error) {
    if (!Open(error)) return false;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return held = true;
    if (errno != EWOULDBLOCK) *error = Errno("cannot lock " + path);
    return false;
}

bool OwnerLock::AcquireWithin(std::chrono::milliseconds bound, std::string* error) {
    if (!Open(error)) return false;
    // flock has no time-out: a repeating alarm interrupts the wait (repeating,
    // so that an alarm that fires before flock starts waiting is not lost).
    struct sigaction onAlarm = {};
    struct sigaction previous = {};
    onAlarm.sa_handler = NoteAlarm;  // no SA_RESTART: flock returns EINTR
    sigemptyset(&onAlarm.sa_mask);
    sigaction(SIGALRM, &onAlarm, &previous);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
    const timeval period = {static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    const itimerval alarm = {period, period};
    const itimerval off = {};
    setitimer(ITIMER_REAL, &alarm, nullptr);
    const int rc = flock(fd.get(), LOCK_EX);
    const int saved = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    if (rc == 0) return held = true;
    errno = saved;
    if (saved != EINTR) *error = Errno("cannot lock " + path);
    return false;
}

bool CommandListener::Listen(std::string* error) {
    SocketAddress address;
    if (!address.Make(path, error)) {
        if (error->empty()) *error = "the folder of " + path + " does not exist";
        return false;
    }
    socket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        *error = Errno("cannot create a socket");
        return false;
    }
    // The lock is ours, so a socket file left here belongs to a run that died.
    unlink(path.c_str());
    // Created 0600 from the start: this runs before any thread exists, so the
    // process-wide umask changes for nobody else.
    const mode_t previous = umask(0177);
    const int rc = bind(socket.get(), address.get(), address.size());
    umask(previous);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(socket.get(), SOMAXCONN) != 0) {
        *error = Errno("cannot listen on " + path);
        socket.Reset();
        return false;
    }
    return true;
}

FileDescriptor CommandListener::Accept() {
    return FileDescriptor(accept4(socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

void CommandListener::Close() {
    if (!socket.valid()) return;
    unlink(path.c_str());
    socket.Reset();
}

bool SameUser(int fd, std::string* error) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        *error = Errno("cannot read the peer's credentials");
        return false;
    }
    if (peer.uid != geteuid()) {
        *error = "the peer runs as uid " + std::to_string(peer.uid) + ", not as this user";
        return false;
    }
    return true;
}

MessageReader::State MessageReader::ReadFrom(int fd) {
    char chunk[64 * 1024];
    // A bound per call, so that one fast sender does not hold up the others.
    for (int round = 0; round < 16; ++round) {
        const bool inHead = headRead < sizeof head;
        if (!inHead && payload.size() == size) return State::kDone;
        const size_t want = inHead ? sizeof head - headRead : std::min<size_t>(size - payload.size(), sizeof chunk);
        const ssize_t n = recv(fd, inHead ? head + headRead : chunk, want, MSG_DONTWAIT);
        if (n == 0) return State::kClosed;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return State::kMore;
            return errno == ECONNRESET ? State::kClosed : State::kFailed;
        }
        if (inHead) {
            headRead += static_cast<size_t>(n);
            if (headRead == sizeof head) std::memcpy(&size, head, sizeof size);
            if (size > kLimit) return State::kFailed;
            continue;
        }
        // Doubling, capped by the announced length.
        const size_t needed = payload.size() + static_cast<size_t>(n);
        if (payload.capacity() < needed) payload.reserve(std::min<size_t>(size, std::max(needed, 2 * payload.capacity())));
        payload.append(chunk, static_cast<size_t>(n));
    }
    return headRead == sizeof head && payload.size() == size ? State::kDone : State::kMore;
}

Io SendMessage(int fd, const std::string& payload, Clock::time_point deadline) {
    const auto size = static_cast<uint32_t>(payload.size());
    std::string bytes(reinterpret_cast<const char*>(&size), sizeof size);
    bytes += payload;
    return SendAll(fd, bytes, deadline);
}

Outcome ExecuteOwned(PNManager* manager, AddJournal& journal, const Command& command) {
    if (command.verb != "add" || command.addName.empty()) return Execute(manager, command);
    if (command.retry) {
        switch (journal.Lookup(command.addName)) {
            case AddJournal::Known::kStored: {
                Outcome stored;  // by the attempt whose answer was lost
                if (!command.key.empty()) stored.out = command.key + "\n";
                return stored;
            }
            case AddJournal::Known::kUnknown:
                return InDoubt(command, "the stored requests of " + command.queue + " could not be read back");
            case AddJournal::Known::kNotStored: break;
        }
    }
    Outcome outcome = Execute(manager, command);
    // Stored even when recording fails: the journal then stays open, and the
    // next owner reads the stored names again.
    if (outcome.exitCode == kExitOk) journal.Record(command.addName);
    return outcome;
}

Outcome Dispatch(const DatabaseFiles& files, Command command) {
    const auto deadline = Clock::now() + kCommandBound;
    const bool add = command.verb == "add";
    OwnerLock lock(files);
    for (;;) {
        Outcome outcome;
        std::string error;
        switch (ExecuteRemotely(files, Encode(command), deadline, outcome, &error)) {
            case Remote::kServed: return outcome;
            case Remote::kRefused: return command.retry ? InDoubt(command, error) : Failure(kExitFailure, error);
            case Remote::kFailed: return command.retry ? InDoubt(command, error) : Failure(kExitFailure, error);
            case Remote::kTimedOut: return add ? InDoubt(command, error) : Failure(kExitFailure, error);
            case Remote::kLost: command.retry = command.retry || add; break;
            case Remote::kNoServer: break;
        }
        if (lock.TryAcquire(&error)) return ExecuteLocally(files, command);
        if (!error.empty()) return command.retry ? InDoubt(command, error) : Failure(kExitFailure, error);
        if (Clock::now() >= deadline) {
            const std::string held = files.database + " stays held by another process (a pendra run that is stopping, "
                                     "or another host of the library)";
            return command.retry ? InDoubt(command, held) : Failure(kExitFailure, held + "; nothing was done");
        }
        if (lock.AcquireWithin(kLockLook, &error)) return ExecuteLocally(files, command);
        if (!error.empty()) return command.retry ? InDoubt(command, error) : Failure(kExitFailure, error);
    }
}

bool TakeOwnership(const DatabaseFiles& files, OwnerLock& lock, std::string* error) {
    const auto deadline = Clock::now() + kCommandBound;
    while (!lock.TryAcquire(error)) {
        if (!error->empty()) return false;
        SocketAddress address;
        FileDescriptor probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (address.Make(files.socket, error) && probe.valid() &&
            connect(probe.get(), address.get(), address.size()) == 0) {
            *error = "a pendra run is already live on " + files.database;
            return false;
        }
        if (!error->empty()) return false;
        if (Clock::now() >= deadline) {
            *error = files.database + " stays held by another process (another host of the library?)";
            return false;
        }
        if (lock.AcquireWithin(kLockLook, error)) break;
        if (!error->empty()) return false;
    }
    return true;
}

std::string DescribeAllocFailure(int32_t rc, void* error, uint32_t errorSize, const char* function) {
    // The sentence; under it, indented, the library's code and error chain.
    std::string message =
        "cannot open the database: it is not one of pendra's, cannot be read or written, or "
        "another program holds it\n  " +
        std::string(function) + " returned " + std::to_string(rc);
    char* text = nullptr;
    if (error != nullptr && PNErrorDescribe(error, errorSize, &text) == PN_OK && text != nullptr) {
        message += ":";
        std::string_view lines = text;
        while (!lines.empty()) {
            const size_t end = lines.find('\n');
            message += "\n  " + std::string(lines.substr(0, end));
            lines.remove_prefix(end == lines.npos ? lines.size() : end + 1);
        }
    }
    PNErrorFree(text);
    PNErrorFree(error);
    return message;
}

}  // namespace PendraTool
