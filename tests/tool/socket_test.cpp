// The pendra run against what can go wrong around it: a run that dies
// between storing an add and answering it, local processes abusing its
// socket, its database file removed or replaced, a zero retry delay, and a
// second Ctrl-C. The real program, as child processes, with a real HTTP
// receiver on 127.0.0.1.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command.h"
#include "pendra/pendra.h"
#include "ownership.h"
#include "tool/tool_harness.h"

namespace ToolTest {
namespace {

// When this variable is set, this program is not the tests but a wrapper
// that runs the tool with its arguments under a seccomp filter: the kernel
// kills the tool the moment it first sends on a socket with the flags the
// run answers commands with, that is after it executed its first command
// and before a byte of the answer leaves. (The run's other sends, curl's,
// use other flags.) No core file is written.
constexpr char kKillAtAnswer[] = "TOOL_TEST_KILL_AT_ANSWER";

[[maybe_unused]] const bool killAtAnswerWrapper = [] {
    if (std::getenv(kKillAtAnswer) == nullptr) return false;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
    args[0] = PENDRA_TOOL_PATH;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MSG_NOSIGNAL | MSG_DONTWAIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        _exit(120);
    }
    execv(argv[0], argv.data());
    _exit(121);
}();

// The exit of a run killed by the filter above.
constexpr int kKilledAtAnswer = 128 + SIGSYS;

Launch KilledAtItsFirstAnswer() {
    return Launch{"", {std::string(kKillAtAnswer) + "=1"}, {}, false, std::filesystem::read_symlink("/proc/self/exe")};
}

int Count(const Workspace& space, const std::string& queue) {
    const Finished counted = Pendra(space.Args({"count", queue}));
    EXPECT_EQ(counted.code, 0) << counted.err;
    return std::atoi(counted.out.c_str());
}

// A field of /proc/PID/status, such as VmRSS (in kB) or Threads.
long Status(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// A connection to a run's socket, closed on destruction.
class Client {
public:
    explicit Client(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
        }
    }
    ~Client() { close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends what fits now; never waits.
    void Send(const std::string& bytes) const {
        [[maybe_unused]] const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The run's answer, or nothing when the connection closed first.
    std::optional<PendraTool::Outcome> Answer() const {
        const std::optional<std::string> bytes = Raw();
        PendraTool::Outcome outcome;
        if (!bytes || !PendraTool::Decode(*bytes, outcome)) return std::nullopt;
        return outcome;
    }
    // The payload of the run's answer, unread; nothing when the connection
    // closed first.
    std::optional<std::string> Raw() const {
        std::string bytes;
        char buffer[4096];
        pollfd item = {fd, POLLIN, 0};
        while (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        if (bytes.size() < 4) return std::nullopt;
        return bytes.substr(4);
    }
    // Waits for the run to close the connection.
    bool ClosedWithin(std::chrono::seconds bound) const {
        pollfd item = {fd, POLLIN, 0};
        char byte = 0;
        return poll(&item, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) == 1 &&
               read(fd, &byte, 1) <= 0;
    }

private:
    const int fd;
};

std::string Framed(const std::string& payload) {
    const auto size = static_cast<uint32_t>(payload.size());
    return std::string(reinterpret_cast<const char*>(&size), sizeof size) + payload;
}

std::optional<PendraTool::Outcome> Ask(const Workspace& space, const PendraTool::Command& command) {
    const Client client(space.Db() + ".sock");
    client.Send(Framed(PendraTool::Encode(command)));
    return client.Answer();
}

// The run commits the add, then dies before its answer: the client sends
// the add again to the next owner of the file (here its own fallback, no
// run being live), which finds it stored. One row, one delivery, exit 0.
TEST(ToolAddOnce, RunKilledBetweenItsCommitAndItsAnswerStoresTheAddOnce) {
    Workspace space;
    Receiver receiver;  // refusing connections until the end: nothing is delivered early
    Tool run(space.Args({"run", "--retry-delay", "1"}), KilledAtItsFirstAnswer());
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    const Finished added = Pendra(space.Args({"add", "q", receiver.Url("/once"), "-d", "body"}));
    EXPECT_EQ(run.Wait(), kKilledAtAnswer) << run.Err();
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(Count(space, "q"), 1);
    receiver.Start();
    const Finished drained = Pendra(space.Args({"run", "--retry-delay", "1", "--until-drained"}));
    EXPECT_EQ(drained.code, 0) << drained.err;
    const std::vector<Arrival> arrivals = receiver.ArrivalsAt("/once");
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].Header("idempotency-key") + "\n", added.out);
    EXPECT_EQ(arrivals[0].headers.count("pendra-add"), 0u);
}

// The same lost answer, with the add retried only once its request was
// delivered by the next run (its row deleted): the run and, with no run
// live, the command's own fallback still know the name; a name never
// stored is stored.
TEST(ToolAddOnce, ARetryFindsItsAddAfterItWasDelivered) {
    Workspace space;
    Receiver receiver;
    PendraTool::Command add;
    add.verb = "add";
    add.queue = "q";
    add.type = 1;
    add.url = receiver.Url("/named");
    add.key = "key-1";
    add.headers = {{"Idempotency-Key", "key-1"}};
    add.addName = "5f0c6a3e-2b1d-4c8e-9a7f-0d3b2e1c4a5b";
    {
        Tool run(space.Args({"run", "--retry-delay", "1"}), KilledAtItsFirstAnswer());
        ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
        EXPECT_FALSE(Ask(space, add));
        EXPECT_EQ(run.Wait(), kKilledAtAnswer);
    }
    receiver.Start();
    add.retry = true;
    {
        Tool run(space.Args({"run", "--retry-delay", "1"}));
        ASSERT_TRUE(receiver.WaitForCount(1)) << run.Out();
        ASSERT_TRUE(run.WaitForOutput(" 200 ")) << run.Out();
        const std::optional<PendraTool::Outcome> again = Ask(space, add);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->exitCode, 0) << again->err;
        EXPECT_EQ(again->out, "key-1\n");
        EXPECT_EQ(Count(space, "q"), 0);
        run.Kill(SIGTERM);
        EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    }
    const PendraTool::DatabaseFiles files(space.Db());
    const PendraTool::Outcome local = PendraTool::Dispatch(files, add);
    EXPECT_EQ(local.exitCode, 0) << local.err;
    EXPECT_EQ(Count(space, "q"), 0);
    PendraTool::Command fresh = add;
    fresh.addName = "0b6f7c2d-8e4a-4f1b-b3c5-9d2e7a6f1c08";
    EXPECT_EQ(PendraTool::Dispatch(files, fresh).exitCode, 0);
    EXPECT_EQ(Count(space, "q"), 1);
    EXPECT_EQ(receiver.ArrivalsAt("/named").size(), 1u);
}

int32_t Refuse(void*, const PNHttpRequest*, const char*) { return -1; }

// Rows whose names never reached the journal, as when an owner dies between
// the library's commit and its record (here there is no journal at all): the
// next owner reads the names from the rows before its manager opens, and a
// retried add finds its row.
TEST(ToolAddOnce, NamesTheJournalMissedAreReadBackFromTheRows) {
    Workspace space;
    const std::string name = "9c1d2e3f-4a5b-4c6d-8e7f-a0b1c2d3e4f5";
    {
        const PNManagerConfig config = {1, 1, 3600};
        PNManager* manager = nullptr;
        ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
        const PNHeader header = {PendraTool::kAddNameHeader, name.c_str()};
        const PNHeaderList headers = {&header, 1};
        ASSERT_EQ(PNQueueRequest(manager, "q", 1, "http://127.0.0.1:9/", &headers, nullptr, nullptr), PN_OK);
        PNManagerFree(&manager);
    }
    PendraTool::Command add;
    add.verb = "add";
    add.queue = "q";
    add.url = "http://127.0.0.1:9/";
    add.addName = name;
    add.retry = true;
    const PendraTool::DatabaseFiles files(space.Db());
    EXPECT_EQ(PendraTool::Dispatch(files, add).exitCode, 0);
    EXPECT_EQ(Count(space, "q"), 1);
    add.addName = "1e2d3c4b-5a69-4788-97a6-b5c4d3e2f100";
    EXPECT_EQ(PendraTool::Dispatch(files, add).exitCode, 0);
    EXPECT_EQ(Count(space, "q"), 2);
}

// A named row the journal does not know (written by another host of the
// library while the journal was closed) is recorded before it is delivered:
// once it is delivered and its row deleted, a retry of that add still
// finds it.
TEST(ToolAddOnce, ADeliveredRowIsRecordedBeforeItsSend) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    ASSERT_EQ(Pendra(space.Args({"add", "first", receiver.Url("/first")})).code, 0);  // the journal, closed
    const std::string name = "3b4c5d6e-7f80-4192-a3b4-c5d6e7f80912";
    const std::string url = receiver.Url("/named");
    {
        const PNManagerConfig config = {1, 1, 3600};
        PNManager* manager = nullptr;
        ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
        const PNHeader header = {PendraTool::kAddNameHeader, name.c_str()};
        const PNHeaderList headers = {&header, 1};
        ASSERT_EQ(PNQueueRequest(manager, "q", 1, url.c_str(), &headers, nullptr, nullptr), PN_OK);
        PNManagerFree(&manager);
    }
    ASSERT_EQ(Pendra(space.Args({"run", "--until-drained"})).code, 0);
    ASSERT_EQ(receiver.ArrivalsAt("/named").size(), 1u);
    PendraTool::Command add;
    add.verb = "add";
    add.queue = "q";
    add.url = url;
    add.addName = name;
    add.retry = true;
    EXPECT_EQ(PendraTool::Dispatch(PendraTool::DatabaseFiles(space.Db()), add).exitCode, 0);
    EXPECT_EQ(Count(space, "q"), 0);
}

// Local processes connect and stay idle, announce messages of a gigabyte
// and send a few bytes of them, or send garbage: the run's resident size
// and threads stay where they were, commands still go through, delivery
// goes on, and an idle connection is closed within the read bound.
TEST(ToolSocket, AbuseKeepsTheRunBoundedAndDelivering) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    Tool run(space.Args({"run", "--retry-delay", "1"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    const Finished first = Pendra(space.Args({"add", "q", receiver.Url("/before")}));
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_TRUE(receiver.WaitForCount(1)) << run.Out();
    const long rssBefore = Status(run.Pid(), "VmRSS");
    const long threadsBefore = Status(run.Pid(), "Threads");
    ASSERT_GT(rssBefore, 0);

    const std::string socketPath = space.Db() + ".sock";
    const std::string huge("\x00\x00\x01\x40", 4);  // announces 1 GiB + 64 KiB, the most a message may hold
    const std::string garbage = Framed(std::string(64, '\x07'));
    std::vector<std::unique_ptr<Client>> abusers;
    for (int i = 0; i < 600; ++i) {
        auto client = std::make_unique<Client>(socketPath);
        if (i % 3 == 1) client->Send(huge);
        if (i % 6 == 1) client->Send(std::string(64 * 1024, '\x55'));
        if (i % 3 == 2) client->Send(garbage);
        abusers.push_back(std::move(client));
    }
    // Commands and deliveries go on while every abuser stays connected.
    for (int i = 0; i < 3; ++i) {
        const Finished added = Pendra(space.Args({"add", "q", receiver.Url("/during" + std::to_string(i))}));
        EXPECT_EQ(added.code, 0) << added.err;
    }
    EXPECT_TRUE(receiver.WaitForCount(4)) << run.Out();
    EXPECT_LT(Status(run.Pid(), "VmRSS"), rssBefore + 64 * 1024) << "kB before: " << rssBefore;
    EXPECT_LE(Status(run.Pid(), "Threads"), threadsBefore);
    // The last abuser, idle since, is closed by the run.
    const Client idle(socketPath);
    EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(30)));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Out() << run.Err();
}

// Length-prefixed fields, as the socket's messages are made of.
std::string Fields(const std::vector<std::string>& fields) {
    std::string bytes;
    for (const std::string& field : fields) bytes += Framed(field);
    return bytes;
}

// A command of another build, made by hand, is refused with an error that
// names what this build does not read, nothing of it done; a command with
// fields left out takes their defaults. A command of a build before the
// format had versions (here an add with one header of the layout before
// `json` and `id`, which a reader of the later layout took silently as an
// add without headers) gets its answer in the form that build reads.
TEST(ToolSocket, AMessageOfAnotherBuildIsRefusedByNameAndNothingIsDone) {
    Workspace space;
    Receiver receiver;  // refusing connections: nothing is delivered
    Tool run(space.Args({"run", "--retry-delay", "60"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    const std::string url = receiver.Url("/x");
    const struct {
        const char* name;
        std::string payload;
        int exitCode;
        const char* said;  // in err, or in out for a command taken
        bool unversioned;
    } cases[] = {
        {"before versions",
         Fields({"add", "q", "0", url, "", "", "", "0", "1", "X-Tag", "0", "-1"}), 1, "no format version", true},
        {"unknown field",
         Fields({"pendra-command", "1", "verb", "add", "queue", "q", "url", url, "priority", "high"}), 1,
         "the field 'priority'", false},
        {"unknown command", Fields({"pendra-command", "1", "verb", "purge", "queue", "q"}), 1, "'purge'", false},
        {"later version", Fields({"pendra-command", "2", "verb", "count", "queue", "q"}), 1, "version '2'", false},
        {"repeated field",
         Fields({"pendra-command", "1", "verb", "add", "queue", "q", "url", url, "url", url}), 1,
         "the field 'url' twice", false},
        {"bad value", Fields({"pendra-command", "1", "verb", "add", "queue", "q", "url", url, "type", "POST"}), 1,
         "the field 'type'", false},
        {"fields left out", Fields({"pendra-command", "1", "verb", "count", "queue", "q"}), 0, "0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Client client(space.Db() + ".sock");
        client.Send(Framed(c.payload));
        const std::optional<std::string> answer = client.Raw();
        ASSERT_TRUE(answer.has_value());
        PendraTool::Outcome outcome;
        bool unversioned = false;
        ASSERT_TRUE(PendraTool::Decode(*answer, outcome, &unversioned));
        EXPECT_EQ(unversioned, c.unversioned);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
        EXPECT_NE((c.exitCode == 0 ? outcome.out : outcome.err).find(c.said), std::string::npos)
            << outcome.out << outcome.err;
        if (c.exitCode != 0) {
            EXPECT_NE(outcome.err.find("nothing was done"), std::string::npos) << outcome.err;
        }
    }
    EXPECT_EQ(Count(space, "q"), 0);
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Out() << run.Err();
}

// The tool reaching a run of a build before the format had versions (played
// here by a listener on the run's socket that answers as such a build
// does, in its form, that it knows no such command): exit 1, saying the run
// is of an older build, whatever the command; an add is not in doubt.
TEST(ToolSocket, AToolReachingARunOfAnOlderBuildSaysSo) {
    Workspace space;
    const std::string path = space.Db() + ".sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);
    std::vector<std::string> verbsSeen;
    std::thread oldRun([&] {
        for (int served = 0; served < 3; ++served) {
            pollfd item = {listener, POLLIN, 0};
            if (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) return;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::string bytes;
            char buffer[4096];
            uint32_t size = 0;
            while (bytes.size() < 4 || bytes.size() < 4 + size) {
                pollfd in = {fd, POLLIN, 0};
                if (poll(&in, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) != 1) break;
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                bytes.append(buffer, static_cast<size_t>(n));
                if (bytes.size() >= 4) std::memcpy(&size, bytes.data(), 4);
            }
            uint32_t first = 0;
            if (bytes.size() >= 8) std::memcpy(&first, bytes.data() + 4, 4);
            const std::string verb = bytes.size() >= 8 + first ? bytes.substr(8, first) : "";
            verbsSeen.push_back(verb);
            const std::string answer = Fields({"2", "", "pendra: unknown command '" + verb + "'\n"});
            const std::string framed = Framed(answer);
            [[maybe_unused]] const ssize_t n = send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
            close(fd);
        }
    });
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"show", "q"}, {"add", "q", "http://127.0.0.1:9/x"}, {"count", "q"}}) {
        SCOPED_TRACE(command[0]);
        const Finished tool = Pendra(space.Args(command));
        EXPECT_EQ(tool.code, 1) << tool.err;
        EXPECT_NE(tool.err.find("is of an older build of pendra"), std::string::npos) << tool.err;
        EXPECT_NE(tool.err.find("unknown command"), std::string::npos) << tool.err;
        EXPECT_NE(tool.err.find("nothing was done"), std::string::npos) << tool.err;
    }
    oldRun.join();
    close(listener);
    EXPECT_EQ(verbsSeen, std::vector<std::string>(3, "pendra-command"));
}

// The CPU time a process has used so far.
std::chrono::duration<double> CpuTime(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses: utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::atof(field.c_str());
    }
    return std::chrono::duration<double>(ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// A run with few descriptors, flooded with idle connections: accepting
// fails with EMFILE, and the run pauses instead of trying again at once,
// giving back the descriptor of its oldest reader each time, until even the
// last connection is closed.
TEST(ToolSocket, AtTheDescriptorLimitAcceptPausesInsteadOfSpinning) {
    Workspace space;
    std::vector<std::string> args = {"--nofile=24:24", "--", PENDRA_TOOL_PATH};
    for (const std::string& arg : space.Args({"run"})) args.push_back(arg);
    Tool run(args, Launch{"", {}, {}, false, "/usr/bin/prlimit"});
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    const auto wallBefore = Clock::now();
    const auto cpuBefore = CpuTime(run.Pid());
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(space.Db() + ".sock"));
    EXPECT_TRUE(idle.back()->ClosedWithin(std::chrono::seconds(40)));
    const std::chrono::duration<double> wall = Clock::now() - wallBefore;
    const std::chrono::duration<double> cpu = CpuTime(run.Pid()) - cpuBefore;
    EXPECT_LT(cpu.count(), wall.count() / 4) << "CPU " << cpu.count() << " s in " << wall.count() << " s";
    // Killed: a clean stop is shown elsewhere, and here UndefinedBehaviorSanitizer
    // would check the dynamic type of each ending thread's state through
    // pipes of its own, which it cannot always create at the limit.
    run.Kill(SIGKILL);
    EXPECT_EQ(run.Wait(), 128 + SIGKILL) << run.Out() << run.Err();
}

// A stopping run declines the attempts of the other queues while an
// exchange is under way; with --retry-delay 0 they are not offered again
// at once, over and over, but after the longest delay: the run waits for
// the exchange without spinning.
TEST(ToolRunPace, AStoppingRunDoesNotSpinOnTheAttemptsItDeclines) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/a", {{Reply::kStall}});
    receiver.Script("/b", std::vector<Reply>(1000, {Reply::kStatus, 503}));
    receiver.Start();
    ASSERT_EQ(Pendra(space.Args({"add", "a", receiver.Url("/a")})).code, 0);
    ASSERT_EQ(Pendra(space.Args({"add", "b", receiver.Url("/b")})).code, 0);
    Tool run(space.Args({"run", "--retry-delay", "0", "--max-time", "3"}));
    ASSERT_TRUE(receiver.WaitUntil([](const std::vector<Arrival>& all) {
        return std::count_if(all.begin(), all.end(), [](const Arrival& a) { return a.path == "/b"; }) >= 2 &&
               std::any_of(all.begin(), all.end(), [](const Arrival& a) { return a.path == "/a"; });
    }));
    // Watched for its end without reaping it: the times of its last moments
    // stay readable until it is reaped.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, run.Pid(), 0));
    ASSERT_GE(ended, 0) << std::strerror(errno);
    run.Kill(SIGTERM);
    ASSERT_TRUE(run.WaitForOutput("SIGTERM received")) << run.Out();
    const auto wallBefore = Clock::now();
    const auto cpuBefore = CpuTime(run.Pid());
    // The stop lasts until the stalled exchange times out.
    pollfd item = {ended, POLLIN, 0};
    EXPECT_EQ(poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
    const std::chrono::duration<double> wall = Clock::now() - wallBefore;
    const std::chrono::duration<double> cpu = CpuTime(run.Pid()) - cpuBefore;
    close(ended);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM) << run.Out() << run.Err();
    receiver.ReleaseStalls();
    EXPECT_GE(wall.count(), 1.0) << "the stop did not wait for the exchange under way";
    EXPECT_LT(cpu.count(), wall.count() / 4) << "CPU " << cpu.count() << " s in " << wall.count() << " s";
}

// The database file removed, or replaced by another, under a live run: the
// run says so in one line and exits 1, without waiting to record the
// exchange that ends meanwhile (the file is not there to record it in); the
// requests it acknowledged are in the file it acknowledged them into.
TEST(ToolRunFile, RemovedOrReplacedDatabaseStopsTheRun) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        Workspace space;
        Receiver receiver;
        receiver.Script("/held", {{Reply::kStall}});
        receiver.Start();
        const std::string other = space.Folder() + "/other.db";
        const std::string kept = space.Folder() + "/kept.db";
        if (replace) {
            ASSERT_EQ(Pendra({"--db", other, "add", "elsewhere", "http://127.0.0.1:9/"}).code, 0);
        }
        Tool run(space.Args({"run", "--retry-delay", "3600"}));
        ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
        ASSERT_EQ(Pendra(space.Args({"add", "held", receiver.Url("/held")})).code, 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Pendra(space.Args({"add", "q", "http://127.0.0.1:9/" + std::to_string(i)})).code, 0);
        }
        ASSERT_TRUE(receiver.WaitForCount(1));
        // The database is in WAL: its WAL and shared-memory files go with it,
        // as they must whenever a file in WAL is moved.
        const auto move = [](const std::string& from, const std::string& to) {
            for (const char* beside : {"", "-wal", "-shm"}) {
                std::error_code ignored;  // the other file may have none
                std::filesystem::rename(from + beside, to + beside, ignored);
            }
        };
        if (replace) {
            move(space.Db(), kept);
            move(other, space.Db());
        } else {
            for (const char* beside : {"", "-wal", "-shm"}) std::filesystem::remove(space.Db() + beside);
        }
        EXPECT_TRUE(run.WaitForOutput("was removed or replaced")) << run.Out();
        receiver.ReleaseStalls();
        const Finished stopped = run.Finish();
        EXPECT_EQ(stopped.code, 1) << stopped.out << stopped.err;
        EXPECT_NE(stopped.out.find("pendra run: " + space.Db() + " was removed or replaced while this run had it open"),
                  std::string::npos)
            << stopped.out;
        if (replace) {
            EXPECT_EQ(QueueSizes(Pendra({"--db", kept, "list"}).out), "held\t1\nq\t3\n");
            EXPECT_EQ(Pendra(space.Args({"list"})).out, "elsewhere\t1\n");
        }
    }
}

// Against a closed port with --retry-delay 0, attempts of the queue come
// 100 ms apart at the least: eleven of them span a second.
TEST(ToolRunPace, ZeroRetryDelayTriesAQueueAtMostEvery100ms) {
    Workspace space;
    Receiver receiver;  // refusing connections
    ASSERT_EQ(Pendra(space.Args({"add", "q", receiver.Url("/closed")})).code, 0);
    Tool run(space.Args({"run", "--retry-delay", "0"}));
    const std::string failed = receiver.Url("/closed") + " failed (";
    ASSERT_TRUE(run.WaitForOutput(failed)) << run.Out();
    const auto first = Clock::now();
    const auto attempts = [&failed](const std::string& out) {
        size_t count = 0;
        for (size_t at = out.find(failed); at != std::string::npos; at = out.find(failed, at + 1)) ++count;
        return count;
    };
    ASSERT_TRUE(run.WaitUntilOut([&](const std::string& out) { return attempts(out) >= 11; })) << run.Out();
    // Counted at the end: the attempts made while the first eleven were.
    const size_t made = attempts(run.Out());
    const auto spent = Clock::now() - first;
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
    ASSERT_GE(made, 11u);
    EXPECT_LE(static_cast<double>(made - 1), std::chrono::duration<double>(spent).count() * 10 + 1) << made;
}

// A second SIGINT or SIGTERM while exchanges are still under way stops the
// run at once; the request cut short stays stored and the next run sends it
// again, with the same Idempotency-Key.
TEST(ToolInterruption, SecondSignalStopsAtOnceAndTheNextRunSendsAgain) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sigabbrev_np(signal));
        Workspace space;
        Receiver receiver;
        receiver.Script("/slow", {{Reply::kStall}});
        receiver.Start();
        const Finished added = Pendra(space.Args({"add", "q", receiver.Url("/slow")}));
        ASSERT_EQ(added.code, 0) << added.err;
        {
            Tool run(space.Args({"run", "--max-time", "60"}));
            ASSERT_TRUE(receiver.WaitForCount(1)) << run.Out();
            run.Kill(signal);
            ASSERT_TRUE(run.WaitForOutput("received, finishing the exchanges under way")) << run.Out();
            run.Kill(signal);
            EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 128 + signal) << run.Out();
            EXPECT_TRUE(run.WaitForOutput("again, stopping now; 1 exchange under way left unrecorded")) << run.Out();
        }
        receiver.ReleaseStalls();
        EXPECT_EQ(Count(space, "q"), 1);
        EXPECT_EQ(Pendra(space.Args({"run", "--until-drained"})).code, 0);
        const std::vector<Arrival> arrivals = receiver.ArrivalsAt("/slow");
        ASSERT_EQ(arrivals.size(), 2u);
        EXPECT_EQ(arrivals[1].Header("idempotency-key"), arrivals[0].Header("idempotency-key"));
    }
}

}  // namespace
}  // namespace ToolTest

namespace {

using namespace ToolTest;

// An add beyond the library's bounds is refused by the command line and, the
// same check, by the run's socket before it keeps more of the message.
TEST(ToolBounds, AnAddBeyondTheBoundsIsRefusedOnTheCommandLineAndOnTheSocket) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    std::vector<std::string> args = {"add", "q", receiver.Url("/x")};
    for (uint32_t i = 0; i < PN_MOST_HEADERS; ++i) {
        args.push_back("-H");
        args.push_back("X-H" + std::to_string(i) + ": v");
    }
    const Finished refused = Pendra(space.Args(args));
    EXPECT_EQ(refused.code, PendraTool::kExitUsage);
    EXPECT_NE(refused.err.find("headers the library takes"), std::string::npos) << refused.err;

    Tool run(space.Args({"run", "--retry-delay", "1"}));
    ASSERT_TRUE(run.WaitForOutput("pendra run: delivering")) << run.Err();
    PendraTool::Command command;
    command.verb = "add";
    command.queue = "q";
    command.url = receiver.Url("/x");
    command.addName = "00000000-0000-4000-8000-000000000001";
    for (uint32_t i = 0; i < PN_MOST_HEADERS; ++i) command.headers.emplace_back("X-H" + std::to_string(i), "v");
    std::optional<PendraTool::Outcome> answer = Ask(space, command);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exitCode, PendraTool::kExitFailure);
    EXPECT_TRUE(answer->refused);
    EXPECT_NE(answer->err.find("headers the library takes"), std::string::npos) << answer->err;
    command.headers.pop_back();  // the add's own name makes it PN_MOST_HEADERS
    answer = Ask(space, command);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exitCode, PendraTool::kExitOk) << answer->err;
    ASSERT_TRUE(receiver.WaitForCount(1));
    run.Kill(SIGTERM);
    EXPECT_EQ(run.Wait(), 128 + SIGTERM);
}

// Texts another program wrote into the file reach the output escaped: a
// queue name with a terminal escape, a line break and a tab forges no line
// or column of `pendra list` or of the run's log; a URL without a scheme is
// never guessed into one, and the run parks its request unsent.
TEST(ToolForeignRows, ControlCharactersAreEscapedAndAUrlWithoutASchemeIsNeverSent) {
    Workspace space;
    Receiver receiver;
    receiver.Start();
    const std::string evil = "evil\x1b[31m\nforged\t99";
    {
        const PNManagerConfig config = {1, 1, 3600};
        PNManager* manager = nullptr;
        ASSERT_EQ(PNManagerAlloc(&config, space.Db().c_str(), Refuse, nullptr, &manager, nullptr, nullptr), PN_OK);
        const std::string url = receiver.Url("/evil");
        ASSERT_EQ(PNQueueRequest(manager, evil.c_str(), 1, url.c_str(), nullptr, nullptr, nullptr), PN_OK);
        ASSERT_EQ(PNQueueRequest(manager, "guess", 1, "12345", nullptr, nullptr, nullptr), PN_OK);
        PNManagerFree(&manager);
    }
    const std::string shown = "evil\\x1B[31m\\x0Aforged\\x0999";
    const Finished list = Pendra(space.Args({"list"}));
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;
    EXPECT_EQ(QueueSizes(list.out), shown + "\t1\nguess\t1\n");

    const Finished run = Pendra(space.Args({"run", "--until-drained"}));
    EXPECT_EQ(run.code, PendraTool::kExitParked) << run.out << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" " + shown + " "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\nforged"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("failed (the URL is not an absolute http:// or https:// URL)"), std::string::npos)
        << run.out;
    EXPECT_EQ(Paths(receiver.Arrivals()), std::vector<std::string>{"/evil"});
}

}  // namespace
