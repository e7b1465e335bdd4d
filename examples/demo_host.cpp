// A demonstration host: queues requests into two queues and delivers them
// over real HTTP to a small server it runs on the loopback interface. It
// sends with libcurl, through the sender of the pendra tool.
//
// It shows the three promises of the library:
//   1. order: each queue delivers oldest first, one at a time;
//   2. retries: a refused attempt is tried again after the retry delay;
//   3. durability: requests queued while the server is down survive the
//      manager (and the process) and are delivered by the next manager.
//
// Usage: demo_host [database-path]
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_sender.h"
#include "pendra/pendra.h"

namespace {

using namespace std::chrono_literals;

// The receiving side: records what arrives, refuses the first attempt of
// every third order with 503 so that retries show, and answers 503 to
// everything while it is "down for maintenance".
class DemoServer {
public:
    DemoServer() {
        server.Post("/orders", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = Receive("orders", req, true);
        });
        server.Put("/audit", [this](const httplib::Request& req, httplib::Response& res) {
            res.status = Receive("audit", req, false);
        });
    }

    bool Start() {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return false;
        // The socket listens from the bind on: connections made before the
        // accept loop starts wait in the backlog.
        thread = std::thread([this] { server.listen_after_bind(); });
        return true;
    }

    void Stop() {
        server.stop();
        if (thread.joinable()) thread.join();
    }

    int Port() const { return port; }

    std::vector<std::string> Delivered(const std::string& queue) {
        std::lock_guard<std::mutex> guard(mutex);
        return delivered[queue];
    }

    int Refused() {
        std::lock_guard<std::mutex> guard(mutex);
        return refused;
    }

    void SetAvailable(bool value) {
        std::lock_guard<std::mutex> guard(mutex);
        available = value;
    }

private:
    int Receive(const std::string& queue, const httplib::Request& req, bool refuseSome) {
        std::lock_guard<std::mutex> guard(mutex);
        const std::string seq = req.get_header_value("X-Demo-Seq");
        if (!available) {
            std::printf("  server: %s #%s: down for maintenance, 503\n", queue.c_str(), seq.c_str());
            return 503;
        }
        if (refuseSome && std::stoi(seq) % 3 == 0 && attempts[seq]++ == 0) {
            ++refused;
            std::printf("  server: %s #%s refused with 503 (first attempt)\n", queue.c_str(), seq.c_str());
            return 503;
        }
        delivered[queue].push_back(seq);
        std::printf("  server: %s #%s accepted: %s\n", queue.c_str(), seq.c_str(), req.body.c_str());
        return queue == "orders" ? 201 : 204;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> delivered;
    std::map<std::string, int> attempts;
    int refused = 0;
    bool available = true;
};

// What the host keeps for its send callback: the libcurl sender the pendra
// tool uses, and a count of attempts.
struct Sender {
    PendraTool::CurlSender curl{{2000, 5000}};
    std::mutex mutex;
    int attempts = 0;
};

// The send callback: one HTTP exchange for the library's record.
int32_t Send(void* context, const PNHttpRequest* request, const char* queueName) {
    auto* sender = static_cast<Sender*>(context);
    {
        std::lock_guard<std::mutex> guard(sender->mutex);
        ++sender->attempts;
    }
    const PendraTool::Attempt attempt = sender->curl.Send(*request);
    if (!attempt.failure.empty()) {
        std::printf("  host: %s: no answer (%s), will retry\n", queueName, attempt.failure.c_str());
    }
    return attempt.Status();  // a failed attempt is not an allowed status: tried again after the retry delay
}

// Waits, with a bound, until a queue has drained.
class DrainWatch {
public:
    static void Drained(void* context) {
        auto* watch = static_cast<DrainWatch*>(context);
        std::lock_guard<std::mutex> guard(watch->mutex);
        watch->drained = true;
        watch->cv.notify_all();
    }

    bool Wait(PNManager* manager, const char* queue, std::chrono::seconds bound) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            drained = false;
        }
        if (PNWaitQueue(manager, queue, Drained, this, 1) != PN_OK) return false;
        std::unique_lock<std::mutex> guard(mutex);
        const bool ok = cv.wait_for(guard, bound, [this] { return drained; });
        guard.unlock();
        PNCancelWait(manager, queue, this);
        return ok;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool drained = false;
};

int32_t Submit(PNManager* manager, int port, const char* queue, int32_t type, const char* path, int seq,
               const std::string& body) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    const std::string seqText = std::to_string(seq);
    const PNHeader headers[] = {{"X-Demo-Seq", seqText.c_str()}, {"Content-Type", "application/json"}};
    const PNHeaderList headerList = {headers, 2};
    const PNBody payload = {body.data(), static_cast<uint32_t>(body.size())};
    return PNQueueRequest(manager, queue, type, url.c_str(), &headerList, &payload, nullptr);
}

bool Open(const PNManagerConfig& config, const char* path, Sender& sender, PNManager** manager) {
    void* error = nullptr;
    uint32_t errorSize = 0;
    const int32_t rc = PNManagerAlloc(&config, path, Send, &sender, manager, &error, &errorSize);
    if (rc != PN_OK) {
        std::fprintf(stderr, "PNManagerAlloc failed with %d (%u bytes of error)\n", rc, errorSize);
        delete[] static_cast<uint8_t*>(error);
        return false;
    }
    return true;
}

void ListQueues(PNManager* manager) {
    PNQueueList* list = nullptr;
    if (PNListQueues(manager, &list) != PN_OK) return;
    for (uint32_t i = 0; i < list->count; ++i) {
        int32_t size = 0;
        PNGetQueueSize(manager, list->names[i], &size);
        std::printf("  queue %-8s %d undelivered\n", list->names[i], size);
    }
    PNQueuesFree(list);
}

bool InOrder(const std::vector<std::string>& seen, int first, int count) {
    if (seen.size() != static_cast<size_t>(count)) return false;
    for (int i = 0; i < count; ++i) {
        if (seen[i] != std::to_string(first + i)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const PendraTool::CurlGlobal curl;
    const std::string path = argc > 1 ? argv[1] : "demo.db";
    std::remove(path.c_str());
    const PNManagerConfig config = {4, 8, 1};

    DemoServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the demo server\n");
        return 1;
    }
    Sender sender;
    const int port = server.Port();
    std::printf("demo server on http://127.0.0.1:%d, database %s\n", port, path.c_str());

    std::printf("1. ordered delivery with retries\n");
    PNManager* manager = nullptr;
    if (!Open(config, path.c_str(), sender, &manager)) return 1;
    for (int i = 1; i <= 6; ++i) {
        Submit(manager, port, "orders", 1, "/orders", i, "{\"order\":" + std::to_string(i) + "}");
    }
    for (int i = 1; i <= 3; ++i) Submit(manager, port, "audit", 2, "/audit", i, "{\"event\":\"login\"}");
    ListQueues(manager);
    DrainWatch watch;
    const bool drained = watch.Wait(manager, "orders", 30s) && watch.Wait(manager, "audit", 30s);
    PNManagerFree(&manager);
    if (!drained) {
        std::fprintf(stderr, "queues did not drain in time\n");
        return 1;
    }

    std::printf("2. durability: the server is down, the requests wait in %s\n", path.c_str());
    server.SetAvailable(false);
    if (!Open(config, path.c_str(), sender, &manager)) return 1;
    for (int i = 7; i <= 9; ++i) {
        Submit(manager, port, "orders", 1, "/orders", i, "{\"order\":" + std::to_string(i) + "}");
    }
    ListQueues(manager);
    PNManagerFree(&manager);  // the requests stay in the database

    std::printf("3. the server is back: a new manager on the same file delivers them\n");
    server.SetAvailable(true);
    if (!Open(config, path.c_str(), sender, &manager)) return 1;
    const bool resumed = watch.Wait(manager, "orders", 30s);
    ListQueues(manager);
    PNManagerFree(&manager);
    server.Stop();

    const bool ok = drained && resumed && InOrder(server.Delivered("orders"), 1, 9) &&
                    InOrder(server.Delivered("audit"), 1, 3) && server.Refused() == 3;
    std::printf("%s: %zu orders and %zu audit events delivered in order in %d attempts, %d refused and retried\n",
                ok ? "OK" : "FAILED", server.Delivered("orders").size(), server.Delivered("audit").size(),
                sender.attempts, server.Refused());
    return ok ? 0 : 1;
}
