// CommandServer: the run's side of the file's socket.
//
//   CommandServer server(listener, execute, notify);
//   if (!server.Start(&error)) ...;
//   ... server.BeginStop(); wait until server.Finished(); server.Join();
//
// One thread accepts and reads every connection without blocking; a few
// threads execute the commands read and answer them. Whatever a local
// process sends, the run's cost stays bounded:
// - at most kMaxConnections connections are held (fewer when the process
//   has few descriptors: a quarter of them); when a new one waits
//   beyond that, the one that has been reading longest is closed (a client
//   writes its whole command at once, so that one is idle or abusive);
// - a message buffer grows as its bytes arrive, and all buffers together
//   never pass kBufferBudget: the connection that would pass it is closed;
// - a command must arrive whole within kReadBound of its connection;
// - a failed accept (out of descriptors or memory) closes the oldest reader
//   and pauses accepting for kAcceptPause instead of retrying at once.
// A client whose connection is closed unanswered looks again (see
// ownership.h); an add does so as a retry, which is never stored twice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ownership.h"

namespace PendraTool {

class CommandServer {
public:
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kBufferBudget = size_t{MessageReader::kLimit} + (size_t{256} << 20);
    static constexpr auto kReadBound = std::chrono::seconds(10);
    static constexpr auto kAnswerBound = std::chrono::seconds(10);
    static constexpr auto kAcceptPause = std::chrono::milliseconds(100);
    static constexpr int kWorkers = 4;

    using Executor = std::function<Outcome(const Command&)>;

    // `execute` runs on the worker threads; `notify` is called, on any of
    // the server's threads, whenever Finished() may have become true.
    CommandServer(const CommandListener& listener, Executor execute, std::function<void()> notify);
    ~CommandServer();
    CommandServer(const CommandServer&) = delete;
    CommandServer& operator=(const CommandServer&) = delete;

    // Starts the threads; false with *error set when none could start.
    bool Start(std::string* error);
    // Stops accepting and closes the connections still being read; the
    // commands read already are executed and answered.
    void BeginStop();
    bool Finished();
    void Join();

private:
    struct Reading {
        FileDescriptor fd;
        MessageReader reader;
        Clock::time_point deadline;
    };
    struct Job {
        FileDescriptor fd;
        std::string payload;
    };

    void Loop();
    void Work();
    void Accept(std::vector<Reading>& reading, Clock::time_point& pausedUntil);
    // Reads what `connection` holds; false once it is handed over or closed.
    bool Read(Reading& connection, const std::vector<Reading>& reading);
    void Poke() const;

    const int listenerFd;
    size_t maxConnections = kMaxConnections;  // set by Start, before the threads
    const Executor execute;
    const std::function<void()> notify;
    const FileDescriptor wake;  // eventfd: stop asked, or a worker done
    std::atomic<size_t> executingBytes{0};

    std::mutex mutex;
    std::condition_variable jobReady;
    std::deque<Job> jobs;   // guarded by mutex, as are the three below
    size_t executing = 0;   // jobs queued or under way
    bool stopping = false;
    bool loopDone = false;

    std::thread loop;  // started and joined by the owner's thread only
    std::vector<std::thread> workers;
};

}  // namespace PendraTool
