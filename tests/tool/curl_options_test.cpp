// curl's options, given to `pendra add` in place of curl: what arrives at a
// receiver on 127.0.0.1 is compared with what the same receiver records for
// the real curl (/usr/bin/curl) on the same invocation. Then what cannot be
// compared on the wire: TLS checks, per-request time bounds, and the log
// lines of attempts, which show no secrets.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tool/tool_harness.h"

namespace ToolTest {
namespace {

constexpr char kCurl[] = "/usr/bin/curl";

// One arrival in comparable form: the case's own path prefix taken out, the
// headers that legitimately differ dropped, and each header's values joined
// as one field (curl sends `-H 'X: 1' -H 'X: 2'` as two lines, pendra as one).
struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << seen.method << " " << seen.target << " body[" << seen.body << "]";
    for (const auto& [name, value] : seen.headers) out << "\n  " << name << ": " << value;
    return out;
}

std::vector<Seen> SeenAt(Receiver& receiver, const std::string& prefix, const std::string& defaultAgent) {
    std::vector<Seen> seen;
    for (const Arrival& arrival : receiver.Arrivals()) {
        if (arrival.target.rfind(prefix, 0) != 0) continue;
        Seen one{arrival.method, arrival.target.substr(prefix.size()), arrival.body, {}};
        for (const auto& [name, value] : arrival.headers) {
            // The receiver's notes on the connection, and the key pendra adds.
            if (name.rfind("remote_", 0) == 0 || name.rfind("local_", 0) == 0 || name == "idempotency-key") continue;
            // Each program's own default User-Agent.
            const std::string shown = name == "user-agent" && value == defaultAgent ? "(default)" : value;
            auto [it, fresh] = one.headers.emplace(name, shown);
            if (!fresh) it->second += ", " + shown;
        }
        seen.push_back(one);
    }
    return seen;
}

std::string Text(const std::vector<Seen>& seen) {
    std::ostringstream out;
    for (const Seen& one : seen) out << one << "\n";
    return out.str();
}

TEST(CurlOptions, EachArrivesAsCurlSendsIt) {
    ASSERT_TRUE(std::filesystem::exists(kCurl)) << "the tests compare with curl: install Debian's curl";
    Workspace space;
    Receiver receiver;
    const std::string lines = space.Folder() + "/lines.txt";
    std::ofstream(lines, std::ios::binary) << "a=1\r\nb=2\n";
    const std::string raw = space.Folder() + "/raw.bin";
    std::ofstream(raw, std::ios::binary) << std::string("x y\0&\n", 6);
    struct Case {
        std::vector<std::string> options;
        std::string query = {};  // after the case's path
        std::string input = {};  // standard input
        int redirect = 0;        // the path answers this status with a Location to another
    } cases[] = {
        {{}},
        {{"-H", "X-Twice: 1", "-H", "X-Twice: 2", "-H", "X-Empty;"}},
        {{"-H", "Accept:"}},
        {{"-H", "accept: text/plain", "-H", "Host: example.com:80"}},
        {{"-d", "a=1", "-d", "b=2", "--data-raw", "@c"}},
        {{"-d", "@" + lines, "--data-binary", "@" + raw}},
        {{"--data-binary", "@-", "-H", "Content-Type: application/octet-stream"}, "", "from stdin\n"},
        {{"-d", "x", "-H", "Content-Type:"}},
        {{"--json", R"({"a":1})", "--json", R"({"b":2})"}},
        {{"--json", "{}", "-H", "Accept: text/plain"}},
        {{"-d", "a", "--json", "b", "-d", "c"}},
        {{"-X", "PATCH", "--json", "@" + raw}},
        {{"-u", "user:pa:ss"}},
        {{"--user", "user:"}},
        {{"-A", "agent/1"}},
        {{"-A", ""}},
        {{"-H", "User-Agent: mine", "-A", "ignored"}},
        {{"-e", "http://example.com/from"}},
        {{"-b", "a=1", "-b", "b=2"}},
        {{"-G", "-d", "a=1", "--data-urlencode", "b=x y&"}, "?z=1"},
        {{"--data-urlencode", "x y", "--data-urlencode", "=z w", "--data-urlencode", "n@" + raw}},
        {{"--url-query", "c=d e", "--url-query", "+f=g%20h", "--url-query", "@" + raw}, "?z=1"},
        {{"-X", "PUT"}},
        {{"-X", "POST"}},
        {{"-X", "DELETE", "-d", "gone"}},
        {{"-X", "PUT", "-d", "x"}},
        {{"--compressed"}},
        {{"-sSf", "-g", "-d", "x"}},
        {{"--silent", "--show-error", "--fail-with-body", "--globoff"}},
        {{"-k", "-m", "5", "--connect-timeout", "3", "--cacert", raw, "-d", "x"}},
        {{"-L", "-d", "x"}, "", "", 301},
        {{"-L", "-d", "x"}, "", "", 302},
        {{"-L", "-d", "x"}, "", "", 303},
        {{"-L", "-d", "x"}, "", "", 307},
        {{"-L", "-X", "PUT", "-d", "x"}, "", "", 302},
        {{"--location", "-u", "user:pw"}, "", "", 308},
    };
    const auto path = [](const char* who, size_t i) { return std::string("/") + who + std::to_string(i) + "/"; };
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].redirect == 0) continue;
        for (const char* who : {"c", "p"}) {
            receiver.Script(path(who, i) + "from", {{Reply::kStatus, cases[i].redirect, path(who, i) + "to"}});
        }
    }
    receiver.Start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string from = c.redirect != 0 ? "from" : "at";
        std::vector<std::string> curl = {"-sS", "-o", "/dev/null"};
        curl.insert(curl.end(), c.options.begin(), c.options.end());
        curl.push_back(receiver.Url(path("c", i) + from + c.query));
        const Finished sent = Pendra(curl, Launch{c.input, {}, {}, false, kCurl});
        ASSERT_EQ(sent.code, 0) << i << " curl: " << sent.err;
        std::vector<std::string> add = {"add", "q", receiver.Url(path("p", i) + from + c.query)};
        add.insert(add.end(), c.options.begin(), c.options.end());
        const Finished added = Pendra(space.Args(add), c.input);
        ASSERT_EQ(added.code, 0) << i << " " << added.err;
    }
    const Finished run = Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // "curl 7.88.1 (x86_64-pc-linux-gnu) ...": curl's default is "curl/7.88.1".
    const std::string version = Pendra({"--version"}, Launch{"", {}, {}, false, kCurl}).out;
    const std::string curlAgent = "curl/" + version.substr(5, version.find(' ', 5) - 5);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::vector<Seen> byCurl = SeenAt(receiver, path("c", i), curlAgent);
        const std::vector<Seen> byPendra = SeenAt(receiver, path("p", i), "pendra/" PENDRA_TOOL_VERSION);
        ASSERT_FALSE(byCurl.empty()) << i;
        EXPECT_EQ(byCurl.size(), cases[i].redirect != 0 ? 2u : 1u) << i;
        EXPECT_EQ(Text(byPendra), Text(byCurl)) << "case " << i;
    }
}

// -m bounds each exchange of its own request, below the run's --max-time.
TEST(CurlOptions, MaxTimeOfARequestBoundsItsExchanges) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/slow", {{Reply::kStall}});
    receiver.Start();
    ASSERT_EQ(Pendra(space.Args({"add", "q", receiver.Url("/slow"), "-m", "0.7"})).code, 0);
    Tool run(space.Args({"run", "--max-time", "20", "--retry-delay", "1"}));
    const std::string timedOut = receiver.Url("/slow") + " failed (Operation timed out after ";
    ASSERT_TRUE(run.WaitForOutput(timedOut)) << run.Out();
    // libcurl names the milliseconds the exchange took: the request's 0.7 s
    // and the time a loaded machine takes to notice, far from run's 20 s.
    // It counts from its own start of the exchange and truncates, so that
    // a time-out at 700 ms may read 699.
    const std::string out = run.Out();
    const long elapsedMs = std::strtol(out.c_str() + out.find(timedOut) + timedOut.size(), nullptr, 10);
    EXPECT_GE(elapsedMs, 690) << out;
    EXPECT_LT(elapsedMs, 10000) << out;
    receiver.ReleaseStalls();
    ASSERT_TRUE(receiver.WaitForCount(2)) << run.Out();
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Err();
}

// The log line of each attempt shows no user information, and no query
// values unless `run --log-query` asks for them; the request itself is sent
// whole.
TEST(CurlOptions, LogLinesHideUserInformationAndQueryValues) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(receiver.Port());
    const std::string secretUrl = "http://user:s3cret@" + hostAndPort + "/r?token=abc123&flag#frag";
    struct Case {
        std::vector<std::string> runOptions;
        std::string logged;
    } cases[] = {
        {{}, " q GET http://***@" + hostAndPort + "/r?token=***&***#*** 200 "},
        {{"--log-query"}, " q GET http://***@" + hostAndPort + "/r?token=abc123&flag#frag 200 "},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Pendra(space.Args({"add", "q", secretUrl})).code, 0);
        std::vector<std::string> args = {"run", "--until-drained"};
        args.insert(args.end(), c.runOptions.begin(), c.runOptions.end());
        const Finished run = Pendra(space.Args(args));
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find(c.logged), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("user"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    const std::vector<Arrival> arrivals = receiver.Arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    for (const Arrival& arrival : arrivals) {
        EXPECT_EQ(arrival.target, "/r?token=abc123&flag");
        EXPECT_EQ(arrival.Header("authorization"), "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret
    }
}

// An https receiver with a certificate of its own: -k and --cacert are kept
// with the request and applied when it is sent, as curl applies them.
TEST(CurlOptions, CertificateChecksAreAppliedWhenSending) {
    Workspace space;
    const std::string cert = space.Folder() + "/cert.pem", key = space.Folder() + "/key.pem";
    const Finished made = Pendra({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                  "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                 Launch{"", {}, {}, false, "/usr/bin/openssl"});
    ASSERT_EQ(made.code, 0) << made.err;
    httplib::SSLServer server(cert.c_str(), key.c_str());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> paths;
    server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> guard(mutex);
        paths.push_back(request.path);
        changed.notify_all();
        response.status = 200;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string queue;
        std::vector<std::string> options;
        bool delivers;
    } cases[] = {
        {"unchecked", {}, false},
        {"insecure", {"-k"}, true},
        {"trusted", {"--cacert", cert}, true},
        {"missing", {"--cacert", space.Folder() + "/missing.pem"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> curl = {"-sS", "-o", "/dev/null", "-d", "x"};
        curl.insert(curl.end(), c.options.begin(), c.options.end());
        curl.push_back(base + "/curl-" + c.queue);
        EXPECT_EQ(Pendra(curl, Launch{"", {}, {}, false, kCurl}).code == 0, c.delivers) << "curl " << c.queue;
        std::vector<std::string> add = {"add", c.queue, base + "/" + c.queue, "-d", "x"};
        add.insert(add.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Pendra(space.Args(add)).code, 0) << c.queue;
    }
    Tool run(space.Args({"run", "--retry-delay", "1"}));
    for (const Case& c : cases) {
        if (c.delivers) {
            std::unique_lock<std::mutex> guard(mutex);
            EXPECT_TRUE(changed.wait_for(guard, kBound, [&] {
                return std::find(paths.begin(), paths.end(), "/" + c.queue) != paths.end();
            })) << c.queue;
        } else {
            EXPECT_TRUE(run.WaitForOutput(" " + c.queue + " POST " + base + "/" + c.queue + " failed (")) << run.Out();
        }
    }
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Err();
    for (const Case& c : cases) {
        EXPECT_EQ(Pendra(space.Args({"count", c.queue})).out, c.delivers ? "0\n" : "1\n") << c.queue;
    }
    server.stop();
    listener.join();
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/unchecked"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/missing"), 0);
}

}  // namespace
}  // namespace ToolTest
