// End-to-end tests of the pendra tool: the real program, as child processes,
// against a real HTTP receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

#include "command.h"
#include "pendra/pendra.h"
#include "support/signal.h"
#include "tool/tool_harness.h"

namespace ToolTest {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c != '\n') {
            line += c;
        } else {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

int Count(const Workspace& space, const std::string& queue) {
    const Finished counted = Pendra(space.Args({"count", queue}));
    EXPECT_EQ(counted.code, 0) << counted.err;
    return std::atoi(counted.out.c_str());
}

std::string AllBytes() {
    std::string bytes;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    }
    return bytes;
}

int32_t Refuse(void*, const PNHttpRequest*, const char*) { return -1; }

TEST(ToolCommandLine, RefusesBadInputWithOneLineAndExitTwo) {
    Workspace space;
    const std::string url = "http://127.0.0.1:9/x";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command"},
        {{"send"}, "unknown command"},
        {{"add", "q"}, "wants QUEUE and URL"},
        {{"add", "q", "ftp://127.0.0.1/x"}, "is not an http:// or https:// URL"},
        {{"add", "q", "http://"}, "is not an http:// or https:// URL"},
        {{"add", "q", url, "-H", "Bad Name: x"}, "is not an HTTP token"},
        {{"add", "q", url, "-H", "X-A: one\r\nX-Injected: two"}, "holds CR or LF"},
        {{"add", "q", url, "-H", "X-A: \xff"}, "is not UTF-8"},
        {{"add", "q", url, "-H", "no-colon"}, "is not 'Name: value'"},
        {{"add", "q", url, "-H", "Pendra-Method: PATCH"}, "is the tool's own"},
        {{"add", "q", url, "-H", "pendra-accept: 200"}, "is the tool's own"},
        {{"add", "q", url, "--accept", "2000"}, "--accept wants"},
        {{"add", "q", url, "--accept", ""}, "--accept wants"},
        {{"add", "q", url, "-X", "GET /"}, "is not an HTTP token"},
        {{"add", "q", url, "--data-binary", "@" + space.Folder() + "/missing"}, "cannot read"},
        {{"add", "q", url, "--accept", "200,ok"}, "--accept wants"},
        {{"add", "q", url, "--bogus"}, "unknown option --bogus; see pendra add --help"},
        {{"add", "q", url, "-H"}, "missing value of -H; see pendra add --help"},
        {{"add", "q", url, "--data-raw"}, "missing value of --data-raw; see pendra add --help"},
        {{"add", "q", url, "--request"}, "missing value of --request;"},
        {{"add", "q", url, "-sH"}, "missing value of -H;"},
        {{"add", "q", url, "--help=x"}, "unknown option --help;"},
        {{"--bogus", "list"}, "unknown option --bogus; see pendra --help"},
        {{"--db"}, "missing value of --db; see pendra --help"},
        {{"run", "--threads"}, "missing value of --threads; see pendra run --help"},
        {{"help", "send"}, "unknown command 'send'"},
        // curl's options that the tool does not take: refused, never misread.
        {{"add", "q", url, "-F", "a=b"}, "-F is not supported by pendra add"},
        {{"add", "q", url, "-o", "out"}, "-o is not supported by pendra add"},
        {{"add", "q", url, "-w", "%{http_code}"}, "-w is not supported by pendra add"},
        {{"add", "q", url, "-sSO"}, "-O is not supported by pendra add"},
        {{"add", "q", url, "--form-string", "a=b"}, "--form-string is not supported by pendra add"},
        {{"add", "q", url, "--upload-file", "x"}, "--upload-file is not supported by pendra add"},
        {{"add", "q", url, "-I"}, "-I is not supported by pendra add"},
        {{"add", "q", url, "-u", "user"}, "-u wants USER:PASSWORD"},
        {{"add", "q", url, "-b", "cookies.txt"}, "reading cookies from a file is not supported"},
        {{"add", "q", url, "-m", "0"}, "-m wants a number of seconds"},
        {{"add", "q", url, "-A", "a\r\nX-Injected: 1"}, "the value of -A holds CR or LF"},
        {{"add", "q", url, "-b", "a=\xff"}, "the value of -b is not UTF-8"},
        {{"add", "q", url, "-H", "Set-Cookie: a=1", "-H", "Set-Cookie: b=2"}, "Set-Cookie can be given once"},
        {{"add", "q", url, "-H", "Pendra-Transfer: insecure"}, "is the tool's own"},
        {{"add", "q", url, "--url-query", "+a b"}, "with the query given is not an http:// or https:// URL"},
        // Queue names that would forge or break a line of output.
        {{"add", "q\nforged", url}, "the queue name holds a control character"},
        {{"add", "q\x1b[31m", url}, "the queue name holds a control character"},
        {{"add", "q\x7f", url}, "the queue name holds a control character"},
        {{"add", "q\xc2\x9b", url}, "the queue name holds a control character"},
        {{"count"}, "wants QUEUE"},
        {{"run", "--threads", "0"}, "--threads wants"},
        {{"run", "--max-time", "soon"}, "--max-time wants"},
    };
    for (const Case& c : cases) {
        const Finished result = Pendra(space.Args(c.args));
        EXPECT_EQ(result.code, 2) << c.message << " " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
    }
    // Nothing was stored by any of them.
    const Finished listed = Pendra(space.Args({"list"}));
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
}

TEST(ToolCommandLine, HelpAndVersion) {
    const Finished help = Pendra({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* text : {"add QUEUE URL", "run [--threads N]", "Pendra-Method", "PENDRA_DB", "Exit codes"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    for (const char* command : {"add", "run", "list", "count", "drop", "show", "parked", "rm", "requeue", "retry"}) {
        const Finished commandHelp = Pendra({command, "--help"});
        EXPECT_EQ(commandHelp.code, 0) << command;
        EXPECT_NE(commandHelp.out.find(std::string("pendra [--db FILE] ") + command), std::string::npos) << command;
    }
    for (const char* option : {"--version", "-V"}) {
        const Finished version = Pendra({option});
        EXPECT_EQ(version.code, 0) << option;
        EXPECT_EQ(version.out, "pendra " PENDRA_TOOL_VERSION " (libpendra " PENDRA_TOOL_VERSION ")\n") << option;
    }
    // The library's part is the loaded library's answer, not the tool's own
    // build: the dynamic linker binds PNVersionString into libpendra.so.1.
    const Finished bound = Pendra({"--version"}, Launch{"", {"LD_DEBUG=bindings"}, {}, false, ""});
    EXPECT_EQ(bound.code, 0) << bound.err;
    EXPECT_NE(bound.err.find("libpendra.so.1 [0]: normal symbol `PNVersionString' [PENDRA_2]"), std::string::npos)
        << bound.err.substr(0, 2000);
    // `pendra help COMMAND` is `pendra COMMAND --help`.
    for (const char* command : {"add", "run", "list", "count", "drop", "show", "parked", "rm", "requeue", "retry"}) {
        const Finished viaHelp = Pendra({"help", command});
        EXPECT_EQ(viaHelp.code, 0) << command;
        EXPECT_EQ(viaHelp.out, Pendra({command, "--help"}).out) << command;
    }
    EXPECT_EQ(Pendra({"help"}).out, help.out);
    // add's help names every option it accepts.
    const std::string addHelp = Pendra({"add", "--help"}).out;
    for (const char* option :
         {"--request", "--header", "--data", "--data-ascii", "--data-raw", "--data-binary", "--data-urlencode",
          "--json", "--get", "--url-query", "--user", "--user-agent", "--referer", "--cookie", "--location",
          "--insecure", "--cacert", "--compressed", "--max-time", "--connect-timeout", "--accept",
          "--no-idempotency-key", "--silent", "--show-error", "--fail", "--fail-with-body", "--globoff", "--verbose",
          "--db", "-X,", "-H,", "-d,", "-G,", "-u,", "-A,", "-e,", "-b,", "-L,", "-k,", "-m,", "-s,", "-S,", "-f,",
          "-g,", "-v,"}) {
        EXPECT_NE(addHelp.find(option), std::string::npos) << option;
    }
}

TEST(ToolCommandLine, ListCountDropWithNoRun) {
    Workspace space;
    for (int i = 0; i < 3; ++i) Add(space, {"a", "http://127.0.0.1:9/a"});
    Add(space, {"b", "http://127.0.0.1:9/b", "--no-idempotency-key"});
    EXPECT_EQ(Pendra(space.Args({"list"})).out, "a\t3\nb\t1\n");
    EXPECT_EQ(Count(space, "a"), 3);
    EXPECT_EQ(Count(space, "unknown"), 0);
    // They open the file without taking its rows into memory: none is
    // marked taken, as another program reading the file sees.
    const Finished statuses =
        Pendra({space.Db(), "SELECT DISTINCT status FROM requests"}, Launch{"", {}, {}, false, "/usr/bin/sqlite3"});
    EXPECT_EQ(statuses.out, "0\n") << statuses.err;
    EXPECT_EQ(Pendra(space.Args({"drop", "a"})).code, 0);
    EXPECT_EQ(Count(space, "a"), 0);
    EXPECT_EQ(Count(space, "b"), 1);
}

// The short commands never load libcurl (the dynamic loader, asked to
// report, names no libcurl); a URL only libcurl can read loads it, and
// arrives as libcurl reads it; run loads it.
TEST(ToolCommandLine, ShortCommandsDoNotLoadLibcurl) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    const Launch reporting{"", {"LD_DEBUG=libs"}, {}, false, ""};
    const auto loadsLibcurl = [](const Finished& finished) {
        return finished.err.find("libcurl.so") != std::string::npos;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "q", receiver.Url("/a?b=1"), "-H", "X: y", "-m", "5", "-u", "u:p w"},
          {"count", "q"}, {"list"}, {"drop", "other"}}) {
        const Finished finished = Pendra(space.Args(args), reporting);
        EXPECT_EQ(finished.code, 0) << args[0] << " " << finished.err;
        EXPECT_FALSE(loadsLibcurl(finished)) << args[0];
        EXPECT_NE(finished.err.find("libpendra.so"), std::string::npos) << args[0];  // the loader did report
    }
    const Finished guessed =
        Pendra(space.Args({"add", "q", "127.0.0.1:" + std::to_string(receiver.Port())}), reporting);
    EXPECT_EQ(guessed.code, 0) << guessed.err;
    EXPECT_TRUE(loadsLibcurl(guessed));
    const Finished run = Pendra(space.Args({"run", "--until-drained"}), reporting);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(loadsLibcurl(run));
    const std::vector<Arrival> arrivals = receiver.Arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].target, "/a?b=1");
    EXPECT_EQ(arrivals[0].Header("x"), "y");
    EXPECT_EQ(arrivals[0].Header("authorization"), "Basic dTpwIHc=");
    EXPECT_EQ(arrivals[1].target, "/");
}

constexpr char kCannotOpen[] =
    "pendra: cannot open the database: it is not one of pendra's, cannot be read or written, or another program holds it";

// A file the library cannot open: every command exits 1 with one sentence;
// with --verbose (and always for run, whose output is a log) the library's
// code and its chain of errors follow, one indented line per error.
// A folder every user may write to, as /tmp: refused, with the folder in the
// library's details and no database left in it, unless --trust-folder says
// the folder is trusted.
TEST(ToolCommandLine, AFolderOthersMayWriteToIsRefusedUnlessTrusted) {
    Workspace space;
    ASSERT_EQ(chmod(space.Folder().c_str(), 01777), 0);
    const Finished refused = Pendra({"--verbose", "--db", space.Db(), "count", "q"});
    EXPECT_EQ(refused.code, 1) << refused.err;
    EXPECT_NE(refused.err.find("other users may write to the folder '" + space.Folder() + "'"), std::string::npos)
        << refused.err;
    EXPECT_NE(access(space.Db().c_str(), F_OK), 0) << "the refused command made the database";
    const Finished trusted = Pendra({"--trust-folder", "--db", space.Db(), "count", "q"});
    EXPECT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_EQ(trusted.out, "0\n");
    ASSERT_EQ(chmod(space.Folder().c_str(), 0700), 0);
}

TEST(ToolCommandLine, FailedOpenSaysSoAndPrintsTheLibrarysErrorChainWhenVerbose) {
    Workspace space;
    std::ofstream(space.Db(), std::ios::binary) << std::string(8192, 'x');
    // "  0x" and 8 hex digits, then the error's message.
    const auto chainLine = [](const std::string& line) {
        return line.size() > 14 && line.compare(0, 4, "  0x") == 0 && line[12] == ' ' &&
               std::all_of(line.begin() + 4, line.begin() + 12, [](char c) { return std::isxdigit(c) != 0; });
    };
    const std::vector<std::vector<std::string>> commands = {
        {"add", "q", "http://127.0.0.1:9/"}, {"count", "q"}, {"run", "--until-drained"}};
    for (const std::vector<std::string>& args : commands) {
        for (const bool verbose : {false, true}) {
            std::vector<std::string> given = space.Args(args);
            if (verbose) given.insert(given.begin(), "--verbose");
            const Finished result = Pendra(given);
            EXPECT_EQ(result.code, 1) << args[0] << " " << result.err;
            const std::vector<std::string> lines = Lines(result.err);
            ASSERT_GE(lines.size(), 1u) << args[0];
            EXPECT_EQ(lines[0], kCannotOpen) << args[0];
            if (!verbose && args[0] != "run") {
                EXPECT_EQ(lines.size(), 1u) << args[0] << " " << result.err;
                continue;
            }
            ASSERT_GE(lines.size(), 3u) << args[0] << " " << result.err;
            const char* opened = args[0] == "run" ? "  PNManagerAlloc returned 2:" : "  PNManagerOpen returned 2:";
            EXPECT_EQ(lines[1], opened) << args[0];
            for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(chainLine(lines[i])) << lines[i];
        }
    }
}

// Another host of the library holds the file: the tool opens no second
// manager on it, and works again once that host has let go.
TEST(ToolCommandLine, AFileHeldByAnotherHostIsLeftAlone) {
    Workspace space;
    const PNManagerConfig config = {1, 1, 3600};
    PNManager* manager = nullptr;
    ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"add", "q", "http://127.0.0.1:9/"}, {"list"}, {"run", "--until-drained"}}) {
        const Finished result = Pendra(space.Args(args));
        EXPECT_EQ(result.code, 1) << args[0] << " " << result.err;
        EXPECT_EQ(result.err.rfind(std::string(kCannotOpen) + "\n", 0), 0u) << args[0] << " " << result.err;
    }
    int32_t size = -1;
    EXPECT_EQ(PNGetQueueSize(manager, "q", &size), PN_OK);
    EXPECT_EQ(size, 0);
    PNManagerFree(&manager);
    Add(space, {"q", "http://127.0.0.1:9/"});
    EXPECT_EQ(Count(space, "q"), 1);
}

TEST(ToolCommandLine, DefaultDatabaseIsPerUserUnlessPendraDbNamesOne) {
    Workspace space;
    const std::string state = space.Folder() + "/state";  // missing: add creates it
    const std::string home = space.Folder() + "/home";
    const std::string chosen = space.Folder() + "/chosen.db";
    const Launch byState{"", {"XDG_STATE_HOME=" + state}, {"PENDRA_DB"}, false, ""};
    const Launch byHome{"", {"HOME=" + home}, {"PENDRA_DB", "XDG_STATE_HOME"}, false, ""};
    const Launch byName{"", {"PENDRA_DB=" + chosen, "XDG_STATE_HOME=" + state}, {}, false, ""};
    const std::vector<std::string> add = {"add", "q", "http://127.0.0.1:9/"};
    EXPECT_EQ(Pendra(add, byState).code, 0);
    EXPECT_EQ(Pendra(add, byHome).code, 0);
    EXPECT_EQ(Pendra(add, byName).code, 0);
    EXPECT_EQ(Pendra(add, byName).code, 0);
    for (const auto& [file, added] : {std::pair{state + "/pendra/requests.db", "1\n"},
                                      std::pair{home + "/.local/state/pendra/requests.db", "1\n"},
                                      std::pair{chosen, "2\n"}}) {
        struct stat info {};
        EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(Pendra({"--db", file, "count", "q"}).out, added) << file;
    }
    struct stat folder {};
    ASSERT_EQ(stat((state + "/pendra").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// The tool creates its database in WAL, private to its user; a file that
// exists keeps its journal mode. The mode is in the file's header: bytes 18
// and 19 are 2 in WAL, 1 in the rollback journal.
TEST(ToolCommandLine, CreatesItsDatabaseInWalAndKeepsAnExistingFilesMode) {
    Workspace space;
    const auto header = [](const std::string& file) {
        std::string bytes(20, '\0');
        std::ifstream(file, std::ios::binary).read(bytes.data(), 20);
        return std::pair{static_cast<int>(bytes[18]), static_cast<int>(bytes[19])};
    };
    Add(space, {"q", "http://127.0.0.1:9/"});
    EXPECT_EQ(header(space.Db()), std::pair(2, 2));
    struct stat info {};
    ASSERT_EQ(stat(space.Db().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Count(space, "q"), 1);

    const std::string rollback = space.Folder() + "/rollback.db";
    const PNManagerConfig config = {1, 1, 3600};
    PNManager* manager = nullptr;
    ASSERT_EQ(PNManagerAlloc(&config, rollback.c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
    PNManagerFree(&manager);
    EXPECT_EQ(Pendra({"--db", rollback, "add", "q", "http://127.0.0.1:9/"}).code, 0);
    EXPECT_EQ(header(rollback), std::pair(1, 1));
    EXPECT_EQ(Pendra({"--db", rollback, "count", "q"}).out, "1\n");
}

// What add stores, read back by another host of the library: the header
// with an empty value that curl spells "Name;" (which the receiver of these
// tests cannot show), the method codes and the tool's own headers.
struct SeenRequests {
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::map<std::string, std::string>>> requests;
    TestSupport::Signal both;
};

int32_t Record(void* context, const PNHttpRequest* request, const char*) {
    auto& seen = *static_cast<SeenRequests*>(context);
    std::lock_guard<std::mutex> guard(seen.mutex);
    std::map<std::string, std::string> headers;
    for (uint32_t i = 0; i < request->headers.count; ++i) {
        headers[request->headers.items[i].name] = request->headers.items[i].value;
    }
    seen.requests.emplace_back(request->method, headers);
    if (seen.requests.size() == 2) seen.both.Raise();
    return 200;
}

TEST(ToolCommandLine, AddStoresWhatAnotherHostReadsBack) {
    Workspace space;
    const std::string key = Add(space, {"q", "http://127.0.0.1:9/a", "-X", "PUT", "-H", "X-Empty;", "--accept", "202,200"});
    Add(space, {"q", "http://127.0.0.1:9/b", "-X", "PATCH", "--no-idempotency-key"});
    SeenRequests seen;
    const PNManagerConfig config = {1, 4, 3600};
    PNManager* manager = nullptr;
    ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Record, &seen, &manager, nullptr, nullptr), PN_OK);
    const bool both = seen.both.Wait(kBound);
    PNManagerFree(&manager);
    ASSERT_TRUE(both);
    // Each add is named by a UUID of its own (the tool's header, never sent).
    std::set<std::string> names;
    for (auto& [code, headers] : seen.requests) {
        EXPECT_EQ(headers["Pendra-Add"].size(), 36u) << headers["Pendra-Add"];
        names.insert(headers["Pendra-Add"]);
        headers.erase("Pendra-Add");
    }
    EXPECT_EQ(names.size(), 2u);
    const auto& [putCode, putHeaders] = seen.requests[0];
    EXPECT_EQ(putCode, PN_METHOD_TYPE2);
    // Without data, a PUT or PATCH is sent with no body at all, as curl sends it.
    EXPECT_EQ(putHeaders, (std::map<std::string, std::string>{{"Idempotency-Key", key},
                                                               {"Pendra-Accept", "202,200"},
                                                               {"Pendra-Transfer", "no-body"},
                                                               {"User-Agent", "pendra/" PENDRA_TOOL_VERSION},
                                                               {"X-Empty", ""}}));
    const auto& [patchCode, patchHeaders] = seen.requests[1];
    EXPECT_EQ(patchCode, PN_METHOD_DEFAULT);
    EXPECT_EQ(patchHeaders, (std::map<std::string, std::string>{{"Pendra-Method", "PATCH"},
                                                                 {"Pendra-Transfer", "no-body"},
                                                                 {"User-Agent", "pendra/" PENDRA_TOOL_VERSION}}));
}

TEST(ToolDelivery, MethodsHeadersAndBinaryBodiesArriveIntact) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    const std::string bytes = AllBytes();
    const std::string file = space.Folder() + "/body.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string reversed(bytes.rbegin(), bytes.rend());
    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string method;
        std::string body;
    } cases[] = {
        {{"--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"}, "", "POST", bytes},
        {{"--data-binary", "@-", "-X", "PUT"}, reversed, "PUT", reversed},
        {{"-X", "DELETE"}, "", "DELETE", ""},
        {{"-H", "X-Text: caf\xc3\xa9 \xe2\x82\xac", "-H", "X-Spaced: \t a b \t"}, "", "GET", ""},
        {{"-X", "PATCH", "-d", "a=1", "-d", "b=2"}, "", "PATCH", "a=1&b=2"},
        {{"-X", "OPTIONS"}, "", "OPTIONS", ""},
        {{"-H", "Idempotency-Key: chosen-by-me", "--data-raw", "@literal"}, "", "POST", "@literal"},
        {{"--no-idempotency-key", "-X", "HEAD"}, "", "HEAD", ""},
    };
    std::vector<std::string> keys;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> args = {"q", receiver.Url("/r" + std::to_string(i))};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        keys.push_back(Add(space, args, cases[i].input));
    }
    EXPECT_TRUE(receiver.Arrivals().empty()) << "add sent a request";
    EXPECT_EQ(keys[6], "chosen-by-me");
    EXPECT_EQ(keys[7], "");
    const Finished run = Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;

    const std::vector<Arrival> arrivals = receiver.Arrivals();
    ASSERT_EQ(arrivals.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Arrival& arrival = arrivals[i];
        EXPECT_EQ(arrival.path, "/r" + std::to_string(i));
        EXPECT_EQ(arrival.method, cases[i].method) << i;
        EXPECT_EQ(arrival.body, cases[i].body) << i;
        EXPECT_EQ(arrival.Header("idempotency-key"), keys[i]) << i;
        EXPECT_EQ(arrival.headers.count("pendra-method"), 0u) << i;
    }
    EXPECT_EQ(arrivals[0].Header("content-type"), "application/octet-stream");
    EXPECT_EQ(arrivals[3].Header("x-text"), "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(arrivals[3].Header("x-spaced"), "a b");
    EXPECT_EQ(arrivals[7].headers.count("idempotency-key"), 0u);
    // Random version 4 UUIDs, all different.
    const std::set<std::string> distinct(keys.begin(), keys.begin() + 6);
    EXPECT_EQ(distinct.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(keys[i].size(), 36u);
        EXPECT_EQ(keys[i][14], '4') << keys[i];
    }
    // One log line per attempt: method, URL and status.
    EXPECT_NE(run.out.find(" q PUT " + receiver.Url("/r1") + " 200 "), std::string::npos) << run.out;
}

TEST(ToolDelivery, RefusalStallAndDroppedConnectionAreRetriedAfterTheDelay) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/refused", {{Reply::kStatus, 503}});
    receiver.Script("/stalled", {{Reply::kStall}});
    receiver.Script("/dropped", {{Reply::kDrop}});
    // 200 is not among the statuses this request allows; 202 is. Every
    // failure is retried with --retry-all-errors only.
    receiver.Script("/picky", {{Reply::kStatus, 200}, {Reply::kStatus, 202}});
    receiver.Start();
    const std::map<std::string, std::vector<std::string>> extra = {
        {"/refused", {}}, {"/stalled", {}}, {"/dropped", {}}, {"/picky", {"--accept", "202"}}};
    std::map<std::string, std::string> keys;
    for (const auto& [path, options] : extra) {
        std::vector<std::string> args = {path.substr(1), receiver.Url(path), "-d", path};
        args.insert(args.end(), options.begin(), options.end());
        keys[path] = Add(space, args);
    }
    const Finished run = Pendra(
        space.Args({"run", "--retry-delay", "1", "--max-time", "1", "--retry-all-errors", "--until-drained"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::set<std::string> distinct;
    for (const auto& [path, options] : extra) {
        const std::vector<Arrival> arrivals = receiver.ArrivalsAt(path);
        ASSERT_EQ(arrivals.size(), 2u) << path;
        // The delay is drawn up to --retry-delay, never below a queue's 100 ms floor.
        EXPECT_GE(arrivals[1].at - arrivals[0].at, 90ms) << path;
        EXPECT_LE(arrivals[1].at - arrivals[0].at, 2500ms) << path;
        EXPECT_EQ(arrivals[0].Header("idempotency-key"), keys[path]) << path;
        EXPECT_EQ(arrivals[1].Header("idempotency-key"), keys[path]) << path;
        EXPECT_EQ(arrivals[1].body, path);
        EXPECT_EQ(arrivals[1].headers.count("pendra-accept"), 0u) << path;
        distinct.insert(keys[path]);
    }
    EXPECT_EQ(distinct.size(), extra.size());
    EXPECT_NE(run.out.find(receiver.Url("/refused") + " 503 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(receiver.Url("/stalled") + " failed (Operation timed out"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(receiver.Url("/dropped") + " failed ("), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(receiver.Url("/picky") + " 202 "), std::string::npos) << run.out;
}

// curl's --retry rule: these statuses are retried, any other that the
// request does not accept parks it at once, and its queue goes on.
TEST(ToolParking, AStatusThatCannotSucceedIsParkedAndTheRestArriveInOrder) {
    Workspace space;
    Receiver receiver;
    const struct {
        std::string path;
        int status;
        bool parks;
        std::vector<std::string> options;
    } cases[] = {
        {"/400", 400, true, {}},  {"/404", 404, true, {}},  {"/410", 410, true, {}},
        {"/301", 301, true, {}},  {"/picky", 200, true, {"--accept", "202"}},
        {"/408", 408, false, {}}, {"/429", 429, false, {}}, {"/500", 500, false, {}},
        {"/502", 502, false, {}}, {"/503", 503, false, {}}, {"/504", 504, false, {}},
    };
    std::vector<std::string> expected;
    std::map<std::string, std::string> keys;
    for (const auto& c : cases) {
        receiver.Script(c.path, {{Reply::kStatus, c.status, c.status == 301 ? "/elsewhere" : ""}});
        std::vector<std::string> args = {"q", receiver.Url(c.path)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        keys[c.path] = Add(space, args);
        Add(space, {"q", receiver.Url("/good" + c.path)});
        expected.push_back(c.path);
        if (!c.parks) expected.push_back(c.path);
        expected.push_back("/good" + c.path);
    }
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // the rest goes on past each parked one
    receiver.Start();
    const Finished run = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
    EXPECT_EQ(run.code, 3) << run.out << run.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), expected);
    size_t parkedLines = 0;
    for (const std::string& line : Lines(run.out)) parkedLines += line.rfind("parked q ", 0) == 0;
    EXPECT_EQ(parkedLines, 5u) << run.out;
    EXPECT_NE(run.out.find(receiver.Url("/404") + " after 1 attempts, last 404"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(receiver.Url("/404") + " 404 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("5 requests are parked"), std::string::npos) << run.out;
    EXPECT_EQ(Count(space, "q"), 0);

    // The parked ones stay for the next run, which leaves them alone.
    const Finished again = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
    EXPECT_EQ(again.code, 3) << again.out << again.err;
    EXPECT_EQ(receiver.Arrivals().size(), expected.size());
}

// A queue holds by default: what follows a parked request waits for it, so
// that a receiver never sees an update or a delete before its create.
TEST(ToolParking, AQueueHoldsAtItsParkedRequestUntilItIsRequeued) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/create", {{Reply::kStatus, 404}});  // once; then accepted
    receiver.Start();
    for (const char* path : {"/create", "/update", "/delete"}) Add(space, {"orders", receiver.Url(path)});

    const Finished first = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
    EXPECT_EQ(first.code, 3) << first.out << first.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/create"}));
    const Json::Value held = ParseJson(Pendra(space.Args({"list", "--json"})).out);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["mode"], "hold");
    EXPECT_EQ(held[0]["pending"].asInt(), 2);

    ASSERT_EQ(Pendra(space.Args({"requeue", "orders", "--all"})).code, 0);
    const Finished second = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/create", "/create", "/update", "/delete"}));
    EXPECT_EQ(Count(space, "orders"), 0);
}

TEST(ToolParking, RetryAllErrorsRetriesAnyStatus) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/404", {{Reply::kStatus, 404}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/404")});
    const Finished run = Pendra(space.Args({"run", "--retry-delay", "0", "--retry-all-errors", "--until-drained"}));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/404", "/404"}));
}

std::string HttpDate(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// Retry-After, as seconds or as an HTTP date, holds the queue at least that
// long, whatever the shorter retry delay.
TEST(ToolParking, RetryAfterIsWaitedFor) {
    // The date is whole seconds: the wait it asks for is known from the
    // first attempt's time, to within a second.
    const auto date = std::chrono::system_clock::now() + 8s;
    const struct {
        std::string value;
        std::optional<std::chrono::system_clock::time_point> until;
    } cases[] = {{"2", std::nullopt}, {HttpDate(date), date}};
    for (const auto& c : cases) {
        Workspace space;
        Receiver receiver;
        receiver.Script("/busy", {{Reply::kStatus, 503, "", c.value}});
        receiver.Start();
        Add(space, {"q", receiver.Url("/busy")});
        const Finished run = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        const std::vector<Arrival> arrivals = receiver.Arrivals();
        ASSERT_EQ(arrivals.size(), 2u) << c.value;
        std::chrono::nanoseconds least = 2s;
        if (c.until) {
            const auto firstAt = std::chrono::system_clock::now() - (Clock::now() - arrivals[0].at);
            least = *c.until - firstAt - 1s;
            EXPECT_GE(least, 1s) << "the first attempt came too late to tell the date's wait from none";
        }
        EXPECT_GE(arrivals[1].at - arrivals[0].at, least) << c.value;
        EXPECT_LE(arrivals[1].at - arrivals[0].at, least + 10s) << c.value;
    }
}

// --max-attempts and --max-age park a request that keeps failing.
TEST(ToolParking, LimitsParkARequestThatKeepsFailing) {
    const struct {
        std::vector<std::string> limit;
        size_t leastArrivals, mostArrivals;
    } cases[] = {{{"--max-attempts", "3"}, 3, 3}, {{"--max-age", "1s"}, 1, 100}};
    for (const auto& c : cases) {
        Workspace space;
        Receiver receiver;
        receiver.Script("/down", std::vector<Reply>(200, {Reply::kStatus, 500}));
        receiver.Start();
        Add(space, {"q", receiver.Url("/down")});
        Add(space, {"q", receiver.Url("/after")});
        ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // /after goes on past the parked /down
        const auto added = Clock::now();
        std::vector<std::string> args = {"run", "--retry-delay", "0"};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        args.push_back("--until-drained");
        const Finished run = Pendra(space.Args(args));
        EXPECT_EQ(run.code, 3) << c.limit[0] << run.out << run.err;
        const std::vector<Arrival> down = receiver.ArrivalsAt("/down");
        EXPECT_GE(down.size(), c.leastArrivals) << c.limit[0];
        EXPECT_LE(down.size(), c.mostArrivals) << c.limit[0];
        ASSERT_EQ(receiver.ArrivalsAt("/after").size(), 1u) << c.limit[0];
        if (c.limit[0] == "--max-age") {
            EXPECT_GE(down.back().at - added, 900ms);
        }
        EXPECT_NE(run.out.find("parked q "), std::string::npos) << run.out;
    }
}

// The ids of the parked requests, as `pendra parked --json` gives them.
std::vector<std::string> ParkedIds(const Workspace& space) {
    const Finished parked = Pendra(space.Args({"parked", "--json"}));
    EXPECT_EQ(parked.code, 0) << parked.err;
    std::vector<std::string> ids;
    for (const Json::Value& request : ParseJson(parked.out)) ids.push_back(request["id"].asString());
    return ids;
}

// A 404 between two good requests, with a live run: the good ones arrive,
// list and show say why the bad one is parked, the receiver is fixed, the
// request is requeued and arrives; nothing is restarted.
TEST(ToolParking, AParkedRequestIsSeenThenRequeuedAndArrivesWithoutARestart) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/bad", {{Reply::kStatus, 404}});  // then 200: the receiver is fixed
    receiver.Start();
    Add(space, {"q", receiver.Url("/good1")});
    Add(space, {"q", "http://user:secret@127.0.0.1:" + std::to_string(receiver.Port()) + "/bad", "-d", "12345"});
    Add(space, {"q", receiver.Url("/good2")});
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // /good2 goes on past the parked /bad
    Tool run(space.Args({"run", "--retry-delay", "0"}));
    ASSERT_TRUE(run.WaitForOutput("/bad 404 ")) << run.Out();
    ASSERT_TRUE(receiver.WaitUntil([](const std::vector<Arrival>& all) { return all.size() == 3; }));
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/good1", "/bad", "/good2"}));

    const Finished list = Pendra(space.Args({"list"}));
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out.rfind("q\t", 0), 0u) << list.out;
    EXPECT_NE(list.out.find("\tparked 1\t"), std::string::npos) << list.out;
    const Json::Value queues = ParseJson(Pendra(space.Args({"list", "--json"})).out);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0]["queue"].asString(), "q");
    EXPECT_EQ(queues[0]["parked"].asUInt(), 1u);

    const Finished show = Pendra(space.Args({"show", "q"}));
    EXPECT_EQ(show.code, 0) << show.err;
    const std::vector<std::string> ids = ParkedIds(space);
    ASSERT_EQ(ids.size(), 1u);
    const std::string bad = ids[0];
    EXPECT_NE(show.out.find(bad + "\tparked\tPOST\thttp://***@127.0.0.1:" + std::to_string(receiver.Port()) +
                            "/bad\tage "),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("\tbody 5\tattempts 1\tlast 404\n"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find("secret"), std::string::npos) << show.out;
    const Json::Value shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_GE(shown.size(), 1u);
    EXPECT_EQ(shown[0]["id"].asString(), bad);
    EXPECT_EQ(shown[0]["state"].asString(), "parked");
    EXPECT_EQ(shown[0]["last"]["status"].asInt(), 404);

    const Finished requeued = Pendra(space.Args({"requeue", "q", bad}));
    EXPECT_EQ(requeued.code, 0) << requeued.err;
    ASSERT_TRUE(receiver.WaitForCount(4));
    EXPECT_EQ(receiver.Arrivals()[3].path, "/bad");
    ASSERT_TRUE(run.WaitForOutput("/bad 200 ")) << run.Out();
    EXPECT_EQ(Pendra(space.Args({"requeue", "q", bad})).code, 1);
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    EXPECT_TRUE(ParkedIds(space).empty());
    EXPECT_EQ(Count(space, "q"), 0);
}

// show and parked give the method a request is sent with, PATCH and any
// other -X method included, and "?" (null) when what is stored makes none;
// they print no header value, the tool's own included.
TEST(ToolParking, ShowAndParkedGiveTheMethodSentAndNoHeaderValue) {
    Workspace space;
    Receiver receiver;
    const std::vector<std::pair<std::string, std::string>> methods = {
        {"/patch", "PATCH"}, {"/propfind", "PROPFIND"}, {"/delete", "DELETE"}, {"/get", "GET"}, {"/odd", ""}};
    for (const auto& [path, method] : methods) {
        receiver.Script(path, {{Reply::kStatus, 404}});
        Add(space, {"q", receiver.Url(path), "-X", method.empty() ? "DELETE" : method, "-d", "x", "-H",
                    "X-Token: s3cret", "-u", "user:pw0rd", "--accept", "200"});
    }
    receiver.Start();
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // every one is tried, and parked
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    // A DELETE that also carries the tool's method header makes no method.
    const Finished edited = Pendra({space.Db(), "UPDATE requests SET headers = json_set(headers, '$.\"Pendra-Method\"', "
                                                "'PATCH') WHERE url LIKE '%/odd'"},
                                   Launch{"", {}, {}, false, "/usr/bin/sqlite3"});
    ASSERT_EQ(edited.code, 0) << edited.err;

    const Finished show = Pendra(space.Args({"show", "q"}));
    const Finished parked = Pendra(space.Args({"parked", "q", "--json"}));
    ASSERT_EQ(show.code, 0) << show.err;
    ASSERT_EQ(parked.code, 0) << parked.err;
    const std::vector<std::string> lines = Lines(show.out);
    const Json::Value listed = ParseJson(parked.out);
    ASSERT_EQ(lines.size(), methods.size()) << show.out;
    ASSERT_EQ(listed.size(), methods.size()) << parked.out;
    for (size_t i = 0; i < methods.size(); ++i) {
        const auto& [path, method] = methods[i];
        SCOPED_TRACE(path);
        EXPECT_NE(lines[i].find("\tparked\t" + (method.empty() ? "?" : method) + "\t" + receiver.Url(path) + "\t"),
                  std::string::npos)
            << lines[i];
        EXPECT_EQ(listed[static_cast<Json::ArrayIndex>(i)]["method"],
                  method.empty() ? Json::Value(Json::nullValue) : Json::Value(method));
    }
    for (const std::string& out : {show.out, parked.out, Pendra(space.Args({"show", "q", "--json"})).out,
                                   Pendra(space.Args({"parked"})).out}) {
        for (const char* hidden : {"s3cret", "pw0rd", "Pendra-", "user"}) {
            EXPECT_EQ(out.find(hidden), std::string::npos) << hidden << " in " << out;
        }
    }
}

// With no run live nothing is scheduled: list says the head waits for the
// next run (JSON null); a live run gives when it tries it.
TEST(ToolParking, ListSaysWhenTheHeadIsTriedWithAndWithoutARun) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/gone", {{Reply::kStatus, 410}});
    receiver.Script("/later", {{Reply::kStall}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/gone")});
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // /later goes on past the parked /gone
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    const auto nextOf = [&](const std::string& args) {
        const Finished list = Pendra(space.Args({"list"}));
        EXPECT_EQ(list.code, 0) << list.err;
        const Json::Value queues = ParseJson(Pendra(space.Args({"list", "--json"})).out);
        EXPECT_EQ(queues.size(), 1u) << args;
        const std::vector<std::string> columns = [&] {
            std::vector<std::string> parts;
            std::stringstream line(list.out.substr(0, list.out.find('\n')));
            for (std::string part; std::getline(line, part, '\t');) parts.push_back(part);
            return parts;
        }();
        return std::pair{columns.size() > 4 ? columns[4] : list.out, queues[0]["nextAttemptMs"]};
    };
    EXPECT_EQ(nextOf("all parked"), std::pair(std::string("next in -"), Json::Value(Json::nullValue)));
    Add(space, {"q", receiver.Url("/later")});
    EXPECT_EQ(nextOf("pending, no run"), std::pair(std::string("next at the next run"), Json::Value(Json::nullValue)));
    Tool run(space.Args({"run", "--retry-delay", "0"}));
    ASSERT_TRUE(receiver.WaitUntil([](const std::vector<Arrival>& all) { return all.size() == 2; }));
    EXPECT_EQ(nextOf("being sent"), std::pair(std::string("next in 0s"), Json::Value(Json::Int64{0})));
    run.Kill(SIGTERM);
    ASSERT_TRUE(run.WaitForOutput("SIGTERM received")) << run.Out();
    receiver.ReleaseStalls();
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
}

// With no run: parked, rm, requeue --all and retry work on the file itself.
TEST(ToolParking, WithNoRunParkedRequestsAreListedRemovedAndRequeued) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/gone", {{Reply::kStatus, 410}});
    receiver.Script("/missing", {{Reply::kStatus, 404}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/gone")});
    Add(space, {"q", receiver.Url("/missing")});
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // both are tried, and parked
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    const std::vector<std::string> ids = ParkedIds(space);
    ASSERT_EQ(ids.size(), 2u);
    const Finished parked = Pendra(space.Args({"parked", "q"}));
    EXPECT_EQ(parked.out.rfind(ids[0] + "\tparked\tGET\t" + receiver.Url("/gone"), 0), 0u) << parked.out;
    EXPECT_EQ(Pendra(space.Args({"rm", "q", ids[0]})).code, 0);
    EXPECT_EQ(Pendra(space.Args({"rm", "q", ids[0]})).code, 1);
    EXPECT_EQ(ParkedIds(space), (std::vector<std::string>{ids[1]}));
    EXPECT_EQ(Pendra(space.Args({"retry"})).code, 0);
    EXPECT_EQ(Pendra(space.Args({"requeue", "q", "--all"})).code, 0);
    EXPECT_EQ(Count(space, "q"), 1);
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 0);
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/gone", "/missing", "/missing"}));
}

// add prints its request's Idempotency-Key: rm and requeue take it as they
// take the id show prints, with no run and through a live one; a key that
// several requests carry names none of them.
TEST(ToolParking, TheKeyAddPrintsNamesItsRequestForRmAndRequeue) {
    Workspace space;
    Receiver receiver;
    for (const char* path : {"/gone", "/dupA", "/dupB", "/kept"}) receiver.Script(path, {{Reply::kStatus, 404}});
    receiver.Start();
    const std::string gone = Add(space, {"q", receiver.Url("/gone")});
    Add(space, {"q", receiver.Url("/dupA"), "-H", "Idempotency-Key: same"});
    Add(space, {"q", receiver.Url("/dupB"), "-H", "Idempotency-Key: same"});
    const std::string kept = Add(space, {"q", receiver.Url("/kept")});
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // every one is tried, and parked
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    ASSERT_EQ(ParkedIds(space).size(), 4u);

    const Finished ambiguous = Pendra(space.Args({"rm", "q", "same"}));
    EXPECT_EQ(ambiguous.code, 1);
    EXPECT_NE(ambiguous.err.find("2 requests of queue q carry the Idempotency-Key same"), std::string::npos)
        << ambiguous.err;
    EXPECT_EQ(Pendra(space.Args({"rm", "q", kept})).code, 0);
    EXPECT_EQ(Pendra(space.Args({"rm", "q", kept})).code, 1);
    EXPECT_EQ(ParkedIds(space).size(), 3u);

    Tool run(space.Args({"run", "--retry-delay", "0"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Out();
    const Finished requeued = Pendra(space.Args({"requeue", "q", gone}));
    EXPECT_EQ(requeued.code, 0) << requeued.err;
    ASSERT_TRUE(receiver.WaitForCount(5));
    EXPECT_EQ(Pendra(space.Args({"rm", "q", "same"})).code, 1);
    run.Kill(SIGTERM);
    run.Finish();
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/gone", "/dupA", "/dupB", "/kept", "/gone"}));
    EXPECT_EQ(ParkedIds(space).size(), 2u);
}

TEST(ToolDelivery, ReceiverDownAtFirstThenUpGetsEverythingInOrder) {
    Workspace space;
    Receiver receiver;  // refusing connections for now
    for (int i = 0; i < 5; ++i) Add(space, {"q", receiver.Url("/" + std::to_string(i))});
    Tool run(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
    ASSERT_TRUE(run.WaitForOutput(receiver.Url("/0") + " failed (")) << run.Out();
    receiver.Start();
    ASSERT_EQ(run.Wait(), 0) << run.Out() << run.Err();
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4"}));
}

// SIGTERM or SIGINT while an exchange is under way: the exchange completes
// and its outcome is recorded; the rest stays for the next run.
TEST(ToolInterruption, SignalLetsTheExchangeFinishAndKeepsTheRest) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        Workspace space;
        Receiver receiver;
        receiver.Script("/0", {{Reply::kStall}});
        receiver.Start();
        for (int i = 0; i < 3; ++i) Add(space, {"q", receiver.Url("/" + std::to_string(i))});
        {
            Tool run(space.Args({"run", "--retry-delay", "1"}));
            ASSERT_TRUE(receiver.WaitForCount(1));
            run.Kill(signal);
            ASSERT_TRUE(run.WaitForOutput(std::string("SIG") + sigabbrev_np(signal) + " received")) << run.Out();
            receiver.ReleaseStalls();
            const Finished stopped = run.Finish();
            EXPECT_EQ(stopped.code, 128 + signal) << stopped.out << stopped.err;
            EXPECT_NE(stopped.out.find("undelivered requests stay in"), std::string::npos) << stopped.out;
        }
        EXPECT_EQ(Count(space, "q"), 2);
        const Finished next = Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/0", "/1", "/2"}));
    }
}

// A stopping run refuses the attempts that would start, unmade: the request
// behind the exchange that finishes is left pending with no attempt
// counted, however low the limit of attempts.
TEST(ToolInterruption, AnAttemptRefusedWhileStoppingIsNotCounted) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/0", {{Reply::kStall}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/0")});
    Add(space, {"q", receiver.Url("/1")});
    Tool run(space.Args({"run", "--retry-delay", "0", "--max-attempts", "1"}));
    ASSERT_TRUE(receiver.WaitForCount(1));
    run.Kill(SIGTERM);
    ASSERT_TRUE(run.WaitForOutput("SIGTERM received")) << run.Out();
    receiver.ReleaseStalls();
    const Finished stopped = run.Finish();
    EXPECT_EQ(stopped.code, 128 + SIGTERM) << stopped.out << stopped.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/0"}));
    const Json::Value shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0]["url"].asString(), receiver.Url("/1"));
    EXPECT_EQ(shown[0]["state"].asString(), "pending");
    EXPECT_EQ(shown[0]["attempts"].asUInt(), 0u);
    EXPECT_TRUE(shown[0]["last"].isNull()) << shown;
}

// SIGKILL in the middle of an exchange: nothing records its outcome, so the
// next run sends that request again, with the same Idempotency-Key.
TEST(ToolInterruption, SigkillLeavesEveryUndeliveredRequestForTheNextRun) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/1", {{Reply::kStall}});
    receiver.Start();
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i) keys.push_back(Add(space, {"q", receiver.Url("/" + std::to_string(i))}));
    {
        Tool run(space.Args({"run", "--retry-delay", "1"}));
        ASSERT_TRUE(receiver.WaitForCount(2)) << run.Out();
        run.Kill(SIGKILL);
        EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    }
    receiver.ReleaseStalls();
    // The dead run's socket file is left behind; the commands still work.
    EXPECT_EQ(Count(space, "q"), 3);
    const Finished next = Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
    EXPECT_EQ(next.code, 0) << next.err;
    const std::vector<Arrival> arrivals = receiver.Arrivals();
    EXPECT_EQ(Paths(arrivals), (std::vector<std::string>{"/0", "/1", "/1", "/2", "/3"}));
    ASSERT_EQ(arrivals.size(), 5u);
    EXPECT_EQ(arrivals[1].Header("idempotency-key"), keys[1]);
    EXPECT_EQ(arrivals[2].Header("idempotency-key"), keys[1]);
}

// While a run is live the other commands go through it: were they to wait
// for the file, they would wait for the run's end.
TEST(ToolOwnership, ListCountAndDropGoThroughALiveRun) {
    Workspace space;
    Receiver receiver;  // refusing connections for now
    Tool run(space.Args({"run", "--retry-delay", "1"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    for (int i = 0; i < 3; ++i) Add(space, {"q", receiver.Url("/q" + std::to_string(i))});
    Add(space, {"r", receiver.Url("/r")});
    EXPECT_EQ(QueueSizes(Pendra(space.Args({"list"})).out), "q\t3\nr\t1\n");
    ASSERT_TRUE(run.WaitForOutput(receiver.Url("/q0") + " failed (")) << run.Out();
    EXPECT_EQ(Pendra(space.Args({"drop", "q"})).code, 0);
    EXPECT_EQ(Count(space, "q"), 0);
    EXPECT_EQ(Count(space, "r"), 1);
    receiver.Start();
    ASSERT_TRUE(receiver.WaitForCount(1)) << run.Out();
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Err();
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/r"}));
    EXPECT_EQ(Pendra(space.Args({"list"})).out, "");
}

// Producers add before, while and after a run starts: every request
// arrives, each producer's in the order its commands returned.
TEST(ToolOwnership, AddsFromManyProcessesAroundARunStartAllArriveInOrder) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    constexpr int kProducers = 4, kEach = 8;
    std::vector<std::thread> producers;
    TestSupport::Signal firstReturned;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                const std::string seq = std::to_string(p) + "-" + std::to_string(i);
                Add(space, {"q", receiver.Url("/" + seq), "-H", "X-Seq: " + seq});
                firstReturned.Raise();
            }
        });
    }
    ASSERT_TRUE(firstReturned.Wait(kBound));
    Tool run(space.Args({"run", "--retry-delay", "1"}));
    for (std::thread& producer : producers) producer.join();
    ASSERT_TRUE(receiver.WaitForCount(kProducers * kEach)) << run.Out();
    EXPECT_TRUE(run.WaitForOutput("pendra run: delivering"));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);

    const std::vector<Arrival> arrivals = receiver.Arrivals();
    ASSERT_EQ(arrivals.size(), static_cast<size_t>(kProducers * kEach));
    std::vector<int> next(kProducers, 0);
    for (const Arrival& arrival : arrivals) {
        const std::string seq = arrival.Header("x-seq");
        const int p = seq[0] - '0';
        EXPECT_EQ(seq, std::to_string(p) + "-" + std::to_string(next[p])) << "out of order";
        ++next[p];
    }
}

// Every folder above `path` lets other users through.
bool OthersCanReach(const std::string& path) {
    for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); folder != folder.root_path();
         folder = folder.parent_path()) {
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

// When this variable names a run's socket, this program is not the tests
// but a client of that socket: it sends one `count` command as the tool
// would, without checking who answers, and copies the raw answer to stdout.
// Each step that fails exits with a code of its own.
constexpr char kRawClient[] = "TOOL_TEST_RAW_CLIENT";

[[maybe_unused]] const bool rawClientDone = [] {
    const char* path = std::getenv(kRawClient);
    if (path == nullptr) return false;
    PendraTool::Command command;
    command.verb = "count";
    command.queue = "q";
    const std::string payload = PendraTool::Encode(command);
    const auto size = static_cast<uint32_t>(payload.size());
    const std::string message = std::string(reinterpret_cast<const char*>(&size), sizeof size) + payload;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) _exit(4);
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(5);
    // The run may answer and close before it reads: the answer is read all the same.
    [[maybe_unused]] const ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(n)) != n) _exit(7);
    }
    _exit(0);
}();

TEST(ToolOwnership, SocketIsPrivateAndServesItsOwnUserOnly) {
    Workspace space;
    Tool run(space.Args({"run"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    const std::string socketPath = space.Db() + ".sock";
    struct stat info {};
    ASSERT_EQ(stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second run on the file is refused while this one lives.
    const Finished second = Pendra(space.Args({"run"}));
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.err.find("already live"), std::string::npos) << second.err;

    if (geteuid() != 0) GTEST_SKIP() << "checking another user's connection needs root";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const std::string& path : {std::string(PENDRA_TOOL_PATH), self, space.Folder()}) {
        if (!OthersCanReach(path)) GTEST_SKIP() << "another user cannot reach " << path;
    }
    // Opened to everyone, the socket still serves nobody else: the tool run
    // as another user refuses the run it reaches, and a client that sends a
    // command all the same gets a refusal back.
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    ASSERT_EQ(chmod(space.Folder().c_str(), 0755), 0);
    const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    std::vector<std::string> toolArgs = asNobody;
    toolArgs.push_back(PENDRA_TOOL_PATH);
    for (const std::string& arg : space.Args({"count", "q"})) toolArgs.push_back(arg);
    const Finished tool = Pendra(toolArgs, Launch{"", {}, {}, false, "/usr/bin/setpriv"});
    EXPECT_EQ(tool.code, 1) << tool.err;
    EXPECT_NE(tool.err.find("the peer runs as uid 0, not as this user"), std::string::npos) << tool.err;

    std::vector<std::string> clientArgs = asNobody;
    clientArgs.push_back(self);
    const Finished client =
        Pendra(clientArgs, Launch{"", {std::string(kRawClient) + "=" + socketPath}, {}, false, "/usr/bin/setpriv"});
    ASSERT_EQ(client.code, 0) << client.err;
    PendraTool::Outcome outcome;
    ASSERT_GE(client.out.size(), 4u);
    ASSERT_TRUE(PendraTool::Decode(std::string_view(client.out).substr(4), outcome));
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("the peer runs as uid 65534"), std::string::npos) << outcome.err;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
}

// On a terminal, run keeps one progress line up to date instead of logging
// each attempt. The refusal asks for 2 s: a jittered delay could end before
// the line's next redraw.
TEST(ToolDelivery, OnATerminalRunDrawsOneProgressLine) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/1", {{Reply::kStatus, 503, "", "2"}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/0")});
    Add(space, {"q", receiver.Url("/1")});
    const Finished run =
        Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}), Launch{"", {}, {}, true, ""});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\r\033[Kdelivered 1, waiting 1, retrying 1 queue, last: q 503"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\r\033[Kdelivered 2, waiting 0, retrying 0 queues, last: q 200"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find(" q GET "), std::string::npos) << run.out;
}

// Requests written by another host of the library, with headers the tool
// would never have accepted: no attempt sends them.
TEST(ToolDelivery, StoredRequestWithBadHeaderIsNeverSent) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    {
        const PNManagerConfig config = {1, 1, 3600};
        PNManager* manager = nullptr;
        ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
        const struct {
            const char* queue;
            int32_t type;
            PNHeader header;
        } stored[] = {
            {"name", 1, {"Bad Name", "x"}},
            {"value", 1, {"X-Split", "a\r\nX-Injected: 1"}},
            {"method", 0, {"Pendra-Method", "GET /"}},
            {"transfer", 1, {"Pendra-Transfer", "location teleport"}},
            {"good", 1, {"X-Fine", "yes"}},
        };
        for (const auto& s : stored) {
            const PNHeaderList headers = {&s.header, 1};
            const std::string url = receiver.Url(std::string("/") + s.queue);
            ASSERT_EQ(PNQueueRequest(manager, s.queue, s.type, url.c_str(), &headers, nullptr, nullptr), PN_OK);
        }
        PNManagerFree(&manager);
    }
    Tool run(space.Args({"run", "--retry-delay", "1"}));
    ASSERT_TRUE(run.WaitForOutput("failed (header name 'Bad Name' is not an HTTP token)")) << run.Out();
    ASSERT_TRUE(run.WaitForOutput("failed (header X-Split holds CR or LF)")) << run.Out();
    ASSERT_TRUE(run.WaitForOutput("failed (header Pendra-Method does not hold an HTTP token)")) << run.Out();
    ASSERT_TRUE(run.WaitForOutput("failed (header Pendra-Transfer holds 'teleport', unknown to this pendra)"))
        << run.Out();
    ASSERT_TRUE(receiver.WaitForCount(1));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    const std::vector<Arrival> arrivals = receiver.Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].path, "/good");
    // A new manager knows the queues that still hold requests.
    EXPECT_EQ(QueueSizes(Pendra(space.Args({"list"})).out), "method\t1\nname\t1\ntransfer\t1\nvalue\t1\n");
}

}  // namespace
}  // namespace ToolTest

namespace {

using namespace ToolTest;

// A queue holds at a parked request by default: list and show say by which
// and why; skip and hold change the mode with no run and through a live
// one, and a skipping queue delivers past the parked request.
TEST(ToolModes, HoldAndSkipAreSetWithAndWithoutARunAndShownByListAndShow) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/gone", {{Reply::kStatus, 410}});
    receiver.Start();
    Add(space, {"q", receiver.Url("/gone")});
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    Add(space, {"q", receiver.Url("/after")});  // behind the parked one
    const std::vector<std::string> ids = ParkedIds(space);
    ASSERT_EQ(ids.size(), 1u);

    const Finished list = Pendra(space.Args({"list"}));
    EXPECT_NE(list.out.find("\thold\theld by " + ids[0] + ", last 410\n"), std::string::npos) << list.out;
    Json::Value queues = ParseJson(Pendra(space.Args({"list", "--json"})).out);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0]["mode"], "hold");
    EXPECT_EQ(queues[0]["held"]["id"], ids[0]);
    EXPECT_EQ(queues[0]["held"]["status"], 410);
    const Finished show = Pendra(space.Args({"show", "q"}));
    EXPECT_NE(show.out.find("\tlast 410\tholds the queue\n"), std::string::npos) << show.out;
    Json::Value requests = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["holding"], true);
    EXPECT_EQ(requests[1]["holding"], false);
    EXPECT_EQ(requests[1]["mode"], "hold");

    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);
    queues = ParseJson(Pendra(space.Args({"list", "--json"})).out);
    EXPECT_EQ(queues[0]["mode"], "skip");
    EXPECT_TRUE(queues[0]["held"].isNull());
    EXPECT_EQ(ParseJson(Pendra(space.Args({"show", "q", "--json"})).out)[0]["mode"], "skip");
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/gone", "/after"}));

    // Through a live run: it serves once it delivers.
    Add(space, {"r", receiver.Url("/ready")});
    Tool run(space.Args({"run", "--retry-delay", "0"}));
    ASSERT_TRUE(receiver.WaitUntil([](const std::vector<Arrival>& all) { return all.size() == 3; }));
    for (const char* mode : {"hold", "skip", "hold"}) {
        SCOPED_TRACE(mode);
        const Finished set = Pendra(space.Args({mode, "q"}));
        EXPECT_EQ(set.code, 0) << set.err;
        std::string listed;
        for (const Json::Value& queue : ParseJson(Pendra(space.Args({"list", "--json"})).out)) {
            if (queue["queue"] == "q") listed = queue["mode"].asString();
        }
        EXPECT_EQ(listed, mode);
    }
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    EXPECT_EQ(Pendra(space.Args({"skip"})).code, 2);  // wants QUEUE
}

}  // namespace
