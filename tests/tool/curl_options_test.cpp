// curl's options, given to `pendra add` in place of curl: what arrives at a
// receiver on 127.0.0.1 is compared with what the same receiver records for
// the real curl (/usr/bin/curl) on the same invocation. Then what cannot be
// compared on the wire: TLS checks, per-request time bounds, and the log
// lines of attempts, which show no secrets.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

}  // namespace
}  // namespace ToolTest
