// The pieces of the pendra tool's end-to-end tests: a receiver on
// 127.0.0.1 that records what arrives and answers as told, and the tool run
// as a child process whose output and exit are awaited with a bound.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ToolTest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kBound = 60s;  // every wait in these tests is bounded by this

struct Arrival {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    Clock::time_point at;
    std::string target;  // the path with its query, as the request line gave it

    // The value of a header, empty when absent.
    std::string Header(const std::string& lowerName) const;
};

// How the receiver answers one request. A stall holds the request open
// until ReleaseStalls, then answers with its status.
struct Reply {
    enum Kind { kStatus, kStall, kDrop } kind = kStatus;
    int status = 200;
    std::string location = {};    // sent as the Location header when not empty
    std::string retryAfter = {};  // sent as the Retry-After header when not empty
};

class Receiver {
public:
    // Holds a port on 127.0.0.1 that refuses connections until Start().
    Receiver();
    ~Receiver();

    void Start();
    int Port() const { return port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // The next answers for a path, in order; then 200.
    void Script(const std::string& path, std::vector<Reply> replies);
    // Ends every stall now and makes later ones answer at once with 200.
    void ReleaseStalls();

    std::vector<Arrival> Arrivals();
    std::vector<Arrival> ArrivalsAt(const std::string& path);
    bool WaitUntil(const std::function<bool(const std::vector<Arrival>&)>& done, std::chrono::seconds bound = kBound);
    bool WaitForCount(size_t count) {
        return WaitUntil([count](const std::vector<Arrival>& all) { return all.size() >= count; });
    }

private:
    void Handle(const httplib::Request& request, httplib::Response& response);

    httplib::Server server;
    std::thread thread;
    int placeholder = -1;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Arrival> arrivals;
    std::map<std::string, std::deque<Reply>> script;
    bool released = false;
};

struct Finished {
    int code = -1;
    std::string out;
    std::string err;
};

// How a run of the tool is started, beyond its arguments.
struct Launch {
    std::string input;                  // its standard input
    std::vector<std::string> setEnv;    // "NAME=value" entries that replace or join the environment
    std::vector<std::string> unsetEnv;  // names taken out of it
    bool terminal = false;              // stdout is a pseudo-terminal (stderr stays a pipe)
    std::string program;                // what runs instead of the tool, when given
};

// One run of the tool (or of Launch::program); stdout and stderr are collected as they come.
class Tool {
public:
    explicit Tool(const std::vector<std::string>& args, const std::string& input = "");
    Tool(const std::vector<std::string>& args, const Launch& launch);
    ~Tool();

    // The exit code (128 + N when killed by signal N), or nothing when the
    // bound passed first.
    std::optional<int> Wait(std::chrono::seconds bound = kBound);
    bool WaitForOutput(const std::string& text, std::chrono::seconds bound = kBound);
    // Waits until `done` holds for the standard output collected so far.
    bool WaitUntilOut(const std::function<bool(const std::string&)>& done, std::chrono::seconds bound = kBound);
    void Kill(int signal) const;
    int Pid() const { return pid; }
    // Waits for the end (killing the tool when the bound passes) and for
    // the last of its output.
    Finished Finish();
    std::string Out();
    std::string Err();

private:
    void Collect(int fd, std::string& into);

    int pid = -1;
    int pidfd = -1;
    std::optional<int> exitCode;
    std::mutex mutex;
    std::condition_variable changed;
    std::string out, err;
    std::thread outReader, errReader, inWriter;
};

// Runs the tool to its end.
Finished Pendra(const std::vector<std::string>& args, const std::string& input = "");
Finished Pendra(const std::vector<std::string>& args, const Launch& launch);

// The NAME<TAB>PENDING columns of `pendra list`, one line each.
std::string QueueSizes(const std::string& listOutput);

// A fresh folder for one test's database, and the database path in it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    std::string Db() const { return folder + "/requests.db"; }
    const std::string& Folder() const { return folder; }
    // {"--db", Db(), args...}
    std::vector<std::string> Args(std::vector<std::string> args) const;

private:
    std::string folder;
};

// Adds a request and returns the Idempotency-Key the tool printed.
std::string Add(const Workspace& space, std::vector<std::string> args, const std::string& input = "");

// The paths of the arrivals, in their order.
std::vector<std::string> Paths(const std::vector<Arrival>& arrivals);

// The document a --json command printed.
Json::Value ParseJson(const std::string& text);

}  // namespace ToolTest
