/*
 * Takes commands from a listening socket and answers them on the same connection. One poll loop
 * accepts connections and reads them without blocking; a whole message becomes a job in a queue,
 * from which worker threads decode, execute and answer it. The mutex guards the queue, the job
 * count and the stop flags, while an eventfd wakes the loop out of poll. Shutdown runs in order:
 * BeginStop makes the loop leave, the loop then marks itself done, and the workers empty the queue
 * before they return and can be joined.
 */
#include "command_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace PendraTool {

namespace {

// Adds one because the cast truncates: 2.4 ms becomes 3, so poll does not wake just before a
// deadline and spin. A time 5 ms past gives -4, clamped to 0.
int Millis(Clock::duration duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<int64_t>(millis + 1, 0, 1000));
}

}  // namespace

// Only the descriptor number is kept, so the listener must stay open until the loop has been
// joined.
CommandServer::CommandServer(const CommandListener& listener, Executor execute, std::function<void()> notify)
    : listenerFd(listener.fd()),
      execute(std::move(execute)),
      notify(std::move(notify)),
      wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Destroying a thread that is still joinable ends the process, so the destructor stops and joins
// even if the owner did not. Both calls may be repeated.
CommandServer::~CommandServer() {
    BeginStop();
    Join();
}

bool CommandServer::Start(std::string* error) {
    if (!wake.valid()) {
        *error = "cannot create an event descriptor";
        return false;
    }
    // The rest stays for the library's files and the exchanges.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // A soft limit of 1024 gives 256, capped to 64; a limit of 100 gives 25; below 4 the
        // quotient is 0 and is raised to 1.
        maxConnections = std::clamp<size_t>(files.rlim_cur / 4, 1, kMaxConnections);
    }
    try {
        for (int i = 0; i < kWorkers; ++i) workers.emplace_back([this] { Work(); });
        loop = std::thread([this] { Loop(); });
    } catch (const std::system_error& failure) {
        // Fewer workers serve all the same; without the loop nothing does.
        if (!loop.joinable() && !workers.empty()) {
            try {
                loop = std::thread([this] { Loop(); });
            } catch (const std::system_error&) {
            }
        }
        if (!loop.joinable() || workers.empty()) {
            *error = std::string("cannot start the threads that serve the socket: ") + failure.what();
            BeginStop();
            Join();
            return false;
        }
    }
    return true;
}

void CommandServer::Poke() const {
    const uint64_t one = 1;
    // The result can be ignored: the write would block only with the counter near its maximum, and
    // then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t n = write(wake.get(), &one, sizeof one);
}

void CommandServer::BeginStop() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        // With a loop running, loopDone is left to it, since it may still queue a job until it
        // sees stopping.
        stopping = true;
        // Without a loop nobody else would end the workers.
        if (!loop.joinable()) loopDone = true;
        jobReady.notify_all();
    }
    if (wake.valid()) Poke();
}

bool CommandServer::Finished() {
    std::lock_guard<std::mutex> guard(mutex);
    // The count includes queued jobs, so nothing is pending once this is true. A worker may still
    // be inside notify, which is why Join must follow.
    return loopDone && executing == 0;
}

void CommandServer::Join() {
    if (loop.joinable()) loop.join();
    for (std::thread& worker : workers) worker.join();
    workers.clear();
}

void CommandServer::Loop() {
    std::vector<Reading> reading;  // in order of acceptance
    Clock::time_point pausedUntil{};
    std::vector<pollfd> items;
    for (;;) {
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping) break;
            // With no reader left to close, a waiting connection cannot be taken. Polling the
            // listener would then return at once, over and over; a worker's Poke ends the wait
            // instead.
            full = reading.empty() && executing >= maxConnections;
        }
        const auto now = Clock::now();
        std::erase_if(reading, [now](const Reading& connection) { return connection.deadline <= now; });
        const bool accepting = now >= pausedUntil && !full;
        // poll skips an entry whose descriptor is -1, so the layout stays fixed: wake at 0,
        // listener at 1, reading[i] at i + 2.
        items.assign({{wake.get(), POLLIN, 0}, {accepting ? listenerFd : -1, POLLIN, 0}});
        auto next = now + std::chrono::seconds(1);
        if (!accepting && !full) next = std::min(next, pausedUntil);
        for (const Reading& connection : reading) {
            items.push_back({connection.fd.get(), POLLIN, 0});
            next = std::min(next, connection.deadline);
        }
        if (poll(items.data(), items.size(), Millis(next - now)) <= 0) continue;
        if (items[0].revents != 0) {
            uint64_t count = 0;
            // Reading resets the counter to zero; otherwise every later poll would return
            // immediately.
            [[maybe_unused]] const ssize_t n = read(wake.get(), &count, sizeof count);
        }
        // Walked backwards, so that erasing keeps the earlier indices.
        for (size_t i = reading.size(); i-- > 0;) {
            if (items[i + 2].revents != 0 && !Read(reading[i], reading)) reading.erase(reading.begin() + i);
        }
        // Comes after the reads because Accept adds and removes readers, after which the indices
        // no longer match items.
        if (items[1].revents != 0) Accept(reading, pausedUntil);
    }
    reading.clear();  // unread commands: their clients look again
    {
        std::lock_guard<std::mutex> guard(mutex);
        loopDone = true;
        jobReady.notify_all();
    }
    // Called without the mutex, since the callback may call Finished, which locks it.
    notify();
}

void CommandServer::Accept(std::vector<Reading>& reading, Clock::time_point& pausedUntil) {
    for (size_t accepted = 0; accepted < maxConnections; ++accepted) {
        size_t executingNow = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Only this thread raises the count, so it can merely fall after being copied and the
            // limit still holds.
            executingNow = executing;
        }
        if (reading.size() + executingNow >= maxConnections) {
            if (reading.empty()) return;
            reading.erase(reading.begin());
        }
        FileDescriptor fd(accept4(listenerFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The oldest reader gives its descriptor back: the commands
                // never hold every descriptor the exchanges need.
                pausedUntil = Clock::now() + kAcceptPause;
                if (!reading.empty()) reading.erase(reading.begin());
                return;
            }
            // These errors concern a single attempt; others, such as an empty backlog, end the
            // round.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string error;
        if (!SameUser(fd.get(), &error)) {
            // Answered only when the answer fits in the socket now.
            SendMessage(fd.get(), Encode(Failure(kExitFailure, "refused by the pendra run: " + error)), Clock::now());
            continue;
        }
        reading.push_back({std::move(fd), MessageReader(), Clock::now() + kReadBound});
        // A client writes its command before it waits: it is often whole already.
        if (!Read(reading.back(), reading)) reading.pop_back();
    }
}

// Expects connection to be an element of reading, so that the budget sum includes its own buffer.
// False tells the caller to remove the entry, also after a successful hand-over, when its
// descriptor has moved into the job.
bool CommandServer::Read(Reading& connection, const std::vector<Reading>& reading) {
    switch (connection.reader.ReadFrom(connection.fd.get())) {
        case MessageReader::State::kMore: {
            size_t held = executingBytes.load();
            for (const Reading& other : reading) held += other.reader.Held();
            return held <= kBufferBudget;
        }
        case MessageReader::State::kDone: {
            std::string payload = std::move(connection.reader.Payload());
            // Added before the job is visible to a worker, whose subtraction could otherwise come
            // first and wrap the unsigned total.
            executingBytes += payload.capacity();
            std::lock_guard<std::mutex> guard(mutex);
            ++executing;
            jobs.push_back({std::move(connection.fd), std::move(payload)});
            jobReady.notify_one();
            return false;
        }
        case MessageReader::State::kClosed:
        case MessageReader::State::kFailed: return false;
    }
    return false;
}

void CommandServer::Work() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(mutex);
            // Jobs are checked before the exit, so commands already read are still executed after
            // the loop has ended.
            jobReady.wait(guard, [this] { return !jobs.empty() || loopDone; });
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        Outcome outcome;
        Command command;
        // Declared outside the try so that the handler can tell whether memory ran out before or
        // after decoding.
        Decoded decoded = Decoded::kRefused;
        try {
            std::string why;
            decoded = Decode(job.payload, command, &why);
            if (decoded == Decoded::kOk) {
                outcome = execute(command);
            } else {
                outcome = Failure(kExitFailure, "the live pendra run cannot take this command: " + why +
                                                    "; nothing was done. The run and this pendra are of different "
                                                    "builds: use the pendra of the run's build, or stop the run "
                                                    "and start it with this one");
                outcome.refused = true;
            }
        } catch (const std::bad_alloc&) {
            // Once decoded, an add may have been stored before memory ran out.
            outcome = Failure(decoded == Decoded::kOk && command.verb == "add" ? kExitUnknown : kExitFailure,
                              "the pendra run ran out of memory");
        }
        // Released before the answer is sent, as a slow client could hold these bytes against the
        // budget for up to kAnswerBound.
        executingBytes -= job.payload.capacity();
        job.payload = std::string();
        // Answered in the form its sender reads.
        SendMessage(job.fd.get(), decoded == Decoded::kLegacy ? EncodeUnversioned(outcome) : Encode(outcome),
                    Clock::now() + kAnswerBound);
        // Closed before the count drops, so that the loop does not accept a replacement while this
        // descriptor is still open.
        job.fd.Reset();
        {
            std::lock_guard<std::mutex> guard(mutex);
            --executing;
        }
        Poke();
        notify();
    }
}

}  // namespace PendraTool
