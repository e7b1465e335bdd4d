/*
 * Gives tests two ends to drive a command-line tool with: a scripted HTTP server on the loopback
 * address, and a child process with its input, output and exit status captured. A Receiver
 * reserves its port when constructed and refuses connections until Start, after which it logs
 * requests and answers from per-path queues. A Tool is spawned by its constructor and served by
 * three threads, and Finish collects the result. Each class has a mutex guarding what its threads
 * share and a condition variable that wakes waiting tests. The free functions build on these to
 * run the tool against a temporary workspace and to pick its output apart.
 */
#include "tool/tool_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "support/temp_path.h"

extern char** environ;

namespace ToolTest {

// Header names are stored in lower case by Handle, so a lookup with "Retry-After" finds nothing
// while "retry-after" does. A missing header and one with an empty value both give "".
std::string Arrival::Header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
}

Receiver::Receiver() {
    placeholder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(placeholder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back. A
    // test thus knows the port before anything listens on it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(placeholder, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(placeholder, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    // One handler serves every method and path, which leaves the choice of reply to the script
    // rather than to the server's routing.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    };
    server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
    server.Patch(".*", handler).Options(".*", handler);
    // A POST, PUT or PATCH with no body at all (curl's `-X PUT`): answered
    // as it is, before the server waits for a body that never comes.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const bool bodiless = !request.has_header("Content-Length") && !request.has_header("Transfer-Encoding");
        if (!bodiless || request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Handle(request, response);
        return httplib::Server::HandlerResponse::Handled;
    });
}

Receiver::~Receiver() {
    // Stalled handlers have to be let go first: they sit in the server's worker threads, and the
    // join below would otherwise wait for them until kBound runs out.
    ReleaseStalls();
    server.stop();
    // The thread exists only if Start was called. Without it, the placeholder is still open and is
    // closed below.
    if (thread.joinable()) thread.join();
    if (placeholder >= 0) close(placeholder);
}

void Receiver::Start() {
    // Bound but not listening, the placeholder made connections fail; the
    // server takes the port over.
    close(placeholder);
    // Marks the descriptor as gone, so the destructor does not close a number that may by then
    // belong to something else.
    placeholder = -1;
    if (!server.bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot take the port over");
    thread = std::thread([this] { server.listen_after_bind(); });
}

// Replaces whatever is still queued for the path. Each request takes one reply from the front, so
// with two replies scripted the third request gets a default-constructed Reply.
void Receiver::Script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> guard(mutex);
    script[path].assign(replies.begin(), replies.end());
}

void Receiver::ReleaseStalls() {
    std::lock_guard<std::mutex> guard(mutex);
    // Stays set from here on, so a stall scripted for a later request is answered without waiting.
    released = true;
    changed.notify_all();
}

std::vector<Arrival> Receiver::Arrivals() {
    std::lock_guard<std::mutex> guard(mutex);
    return arrivals;
}

// Filters a copy, so the log itself keeps all requests.
std::vector<Arrival> Receiver::ArrivalsAt(const std::string& path) {
    std::vector<Arrival> at = Arrivals();
    std::erase_if(at, [&](const Arrival& arrival) { return arrival.path != path; });
    return at;
}

// The condition is tested at once and then after each notification, so requests that came earlier
// count. It runs with the mutex held and must not call Arrivals or another locking method, which
// would deadlock. False means the bound passed first.
bool Receiver::WaitUntil(const std::function<bool(const std::vector<Arrival>&)>& done, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return done(arrivals); });
}

void Receiver::Handle(const httplib::Request& request, httplib::Response& response) {
    Arrival arrival{request.method, request.path, {}, request.body, Clock::now(), request.target};
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        arrival.headers.emplace(lower, value);
    }
    // Held for the rest of the function, except while a stall waits. Concurrent requests therefore
    // take their replies one at a time, in the order they are logged.
    std::unique_lock<std::mutex> guard(mutex);
    // Logged before the reply is chosen, so a test can see a request arrive while its answer is
    // still being stalled.
    arrivals.push_back(arrival);
    changed.notify_all();
    Reply reply;
    auto& replies = script[request.path];
    if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
    }
    if (reply.kind == Reply::kStall) {
        // Waiting gives up the mutex, so other requests are served in the meantime. The bound
        // keeps a test that never releases from hanging; either way the scripted status then goes
        // out.
        changed.wait_for(guard, kBound, [this] { return released; });
        response.status = reply.status;
    } else if (reply.kind == Reply::kDrop) {
        // The status line and headers go out, then the connection closes
        // before the promised body.
        response.status = 200;
        response.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
    } else {
        response.status = reply.status;
        if (!reply.location.empty()) response.set_header("Location", reply.location);
        if (!reply.retryAfter.empty()) response.set_header("Retry-After", reply.retryAfter);
    }
}

// ThreadSanitizer's suppressions for this program, whose HTTP receiver is
// Debian's prebuilt cpp-httplib. That library is not instrumented, so the
// synchronisation inside it (its atomics, the guards of its function-local
// statics) is invisible and its worker threads are reported against each
// other. The pendra processes under test do not load it, and nothing of
// theirs is suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }

namespace {

// The environment of this process as Launch changes it.
std::vector<std::string> Environment(const Launch& launch) {
    std::vector<std::string> entries;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Compares names only: a setEnv entry "HOME=/x" drops the inherited HOME line, so the
        // child does not get two. The unsetEnv entries are bare names, without "=". A name in both
        // lists ends up set, since setEnv is appended unfiltered.
        const auto same = [&](const std::string& other) { return name(other) == name(text); };
        if (std::none_of(launch.setEnv.begin(), launch.setEnv.end(), same) &&
            std::find(launch.unsetEnv.begin(), launch.unsetEnv.end(), name(text)) == launch.unsetEnv.end()) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), launch.setEnv.begin(), launch.setEnv.end());
    return entries;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the strings,
// so the vector must outlive the call and must not be changed in between.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A pseudo-terminal: the descriptor of its master side and its slave's path.
std::pair<int, std::string> OpenTerminal() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    return {master, ptsname(master)};
}

}  // namespace

// Plain run: environment unchanged, output through a pipe, and the empty program name selects
// PENDRA_TOOL_PATH.
Tool::Tool(const std::vector<std::string>& args, const std::string& input) : Tool(args, Launch{input, {}, {}, false, ""}) {}

Tool::Tool(const std::vector<std::string>& args, const Launch& launch) {
    int in[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the child from inheriting these ends under their own numbers. The copies
    // made by dup2 at 0, 1 and 2 do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string terminalPath;
    if (launch.terminal) {
        // The reader takes the master side instead of the pipe's end.
        close(outPipe[0]);
        std::tie(outPipe[0], terminalPath) = OpenTerminal();
        posix_spawn_file_actions_addopen(&actions, 1, terminalPath.c_str(), O_WRONLY | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    const std::string program = launch.program.empty() ? PENDRA_TOOL_PATH : launch.program;
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv = Pointers(argvText);
    std::vector<std::string> envText = Environment(launch);
    std::vector<char*> env = Pointers(envText);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent has to drop its copies of the child's ends, or the readers would never see end of
    // file after the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) throw std::runtime_error("cannot start the tool");
    // A pidfd can be polled with a timeout and keeps referring to this child, unlike a bare pid,
    // which can be reused.
    pidfd = pidfd_open(pid, 0);
    outReader = std::thread([this, fd = outPipe[0]] { Collect(fd, out); });
    errReader = std::thread([this, fd = errPipe[0]] { Collect(fd, err); });
    // Writes on its own thread because a pipe holds a limited amount: large input written here
    // could block while the child is itself blocked on output nobody reads yet. The input is
    // captured by copy, as the Launch may be gone before the thread ends.
    inWriter = std::thread([fd = in[1], input = launch.input] {
        for (size_t at = 0; at < input.size();) {
            const ssize_t n = write(fd, input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        // Closing gives the child end of file on its standard input; a tool that reads to the end
        // would otherwise wait forever.
        close(fd);
    });
}

Tool::~Tool() {
    Finish();
    close(pidfd);
}

// Waits up to kBound, then kills the child and reaps it. May be called repeatedly, as the
// destructor does after an explicit call: the exit code is cached and joined threads are skipped.
// A child that could not be reaped reports -1.
Finished Tool::Finish() {
    if (!Wait(kBound)) {
        Kill(SIGKILL);
        Wait(kBound);
    }
    // Joined before the output is copied, so the result holds everything up to end of file.
    for (std::thread* thread : {&inWriter, &outReader, &errReader}) {
        if (thread->joinable()) thread->join();
    }
    return {exitCode.value_or(-1), Out(), Err()};
}

void Tool::Collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Ends on end of file and on errors alike. For a terminal an error is the normal end:
        // Linux fails the master's read with EIO once the slave side is closed.
        if (n <= 0) break;
        std::lock_guard<std::mutex> guard(mutex);
        into.append(buffer, static_cast<size_t>(n));
        changed.notify_all();
    }
    close(fd);
}

std::optional<int> Tool::Wait(std::chrono::seconds bound) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exitCode) return exitCode;
    pollfd item = {pidfd, POLLIN, 0};
    if (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::nullopt;
    // Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode;
}

// Searches all standard output so far, so text printed before the call counts, as does text split
// over two reads.
bool Tool::WaitForOutput(const std::string& text, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return out.find(text) != std::string::npos; });
}

bool Tool::WaitUntilOut(const std::function<bool(const std::string&)>& done, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, bound, [&] { return done(out); });
}

void Tool::Kill(int signal) const {
    // Does nothing once the child has been reaped.
    if (!exitCode) pidfd_send_signal(pidfd, signal, nullptr, 0);
}

std::string Tool::Out() {
    std::lock_guard<std::mutex> guard(mutex);
    return out;
}

std::string Tool::Err() {
    std::lock_guard<std::mutex> guard(mutex);
    return err;
}

Finished Pendra(const std::vector<std::string>& args, const std::string& input) { return Tool(args, input).Finish(); }

Finished Pendra(const std::vector<std::string>& args, const Launch& launch) { return Tool(args, launch).Finish(); }

Workspace::Workspace() {
    static std::atomic<unsigned> counter{0};
    folder = TestSupport::TempDirectory() + "/tool-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // The process id and counter keep concurrent workspaces apart, but ids are reused, so
    // leftovers of an earlier run under the same name are cleared.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
}

Workspace::~Workspace() { std::filesystem::remove_all(folder); }

// Puts the database option in front of the subcommand, giving "--db", the path, "add" and so on.
std::vector<std::string> Workspace::Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--db", Db()});
    return args;
}

std::string Add(const Workspace& space, std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), "add");
    const Finished added = Pendra(space.Args(args), input);
    EXPECT_EQ(added.code, 0) << added.err;
    // Drops the last character, the line's newline: "12\n" becomes "12". A failed run is recorded
    // as a test failure but still returns, with "" if nothing was printed.
    return added.out.empty() ? "" : added.out.substr(0, added.out.size() - 1);
}

std::vector<std::string> Paths(const std::vector<Arrival>& arrivals) {
    std::vector<std::string> paths;
    for (const Arrival& arrival : arrivals) paths.push_back(arrival.path);
    return paths;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value document;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Does not stop the test on bad JSON: the failure is recorded with the parser's errors and the
    // text, and the caller gets whatever the document holds.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors)) << errors << text;
    return document;
}

// Keeps the first two tab-separated fields of each line, so "a\t3\tx\n" becomes "a\t3\n". A last
// line without a newline gains one.
std::string QueueSizes(const std::string& listOutput) {
    std::string sizes;
    size_t start = 0;
    while (start < listOutput.size()) {
        size_t end = listOutput.find('\n', start);
        if (end == std::string::npos) end = listOutput.size();
        const std::string line = listOutput.substr(start, end - start);
        const size_t first = line.find('\t');
        // Cuts at the second tab. With only one, the inner find gives npos and substr keeps the
        // whole line, as it does for a line with none.
        sizes += line.substr(0, first == std::string::npos ? line.size() : line.find('\t', first + 1)) + "\n";
        start = end + 1;
    }
    return sizes;
}

}  // namespace ToolTest
