// Queue modes through the C interface: every kind of manager obeys a parked
// request that holds its queue, PNGetQueueState tells by which request and
// why, PNSetQueueMode stores a mode (before a first submission too), and
// the options flag gives the queues a manager creates.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host_harness.h"
#include "http/pendra/sqlite_storage.h"
#include "strings/utf8.h"

namespace {

using TestHost::Call;
using TestHost::Database;
using TestHost::Host;
using TestHost::Manager;

PNManagerOptions Options(uint32_t flags, bool withPolicy = false) {
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = flags;
    options.config = PNManagerConfig{1, 8, 1};
    if (withPolicy) options.maxAttempts = 3;
    return options;
}

PNQueueState StateOf(PNManager* manager, const char* queue) {
    PNQueueState state{};
    state.size = sizeof state;
    EXPECT_EQ(PNGetQueueState(manager, queue, &state), PN_OK);
    return state;
}

Pendra::Request Make(const std::u16string& queue, const std::string& body) {
    Pendra::Request r;
    Common::NewGuid(r.id, 0);
    r.queue = queue;
    r.type = 1;
    r.url = u"https://example.test/x";
    r.allowedStatus = {200};
    r.body.assign(body.begin(), body.end());
    r.creationTime = Common::DateTime(Common::DateTime::Kind::Utc, 1714997007, 0);
    return r;
}

class HeldQueue : public ::testing::Test {
protected:
    // q: p parked after a 401, then x pending; then z in queue "a", the
    // barrier: with one worker, z's send comes after the first read of q.
    void SetUp() override {
        Pendra::SqliteStorage store(Strings::ToUtf16(path.str()));
        store.KeepAttempts();
        store.StoreRequest(parked);
        store.StoreRequest(Make(u"q", "x"));
        store.StoreRequest(Make(u"a", "z"));
        store.RecordAttempt(parked.id, Pendra::AttemptRecord{1, 401, "no credentials", 1000}, true);
    }
    void ExpectHeldByP(PNManager* manager) {
        const PNQueueState state = StateOf(manager, "q");
        EXPECT_EQ(state.mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
        EXPECT_EQ(state.held, 1u);
        EXPECT_EQ(std::string(state.heldId), Common::GuidToString(parked.id));
        EXPECT_EQ(state.heldStatus, 401);
        EXPECT_EQ(std::string(state.heldDetail), "no credentials");
        EXPECT_EQ(state.pending, 1u);
        EXPECT_EQ(state.parked, 1u);
    }
    std::vector<std::string> Statuses() { return Database(path.str()).Statuses("q"); }

    TestSupport::TempPath path{"held"};
    Pendra::Request parked = Make(u"q", "p");
};

// Whatever manager opens the file next, the request behind the parked one
// stays unsent; the other queue delivers.
TEST_F(HeldQueue, EveryManagerLeavesTheRequestsBehindTheParkedOneUnsent) {
    const struct {
        const char* what;
        bool alloc;
        PNManagerOptions options;
    } cases[] = {{"PNManagerAlloc", true, {}},
                 {"with a policy", false, Options(0, true)},
                 {"with a policy, creating skipping queues", false, Options(PN_MANAGER_QUEUES_SKIP, true)},
                 {"store-only", false, Options(PN_MANAGER_STORE_ONLY)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path.str());
        SetUp();
        Host host;
        const bool sends = (c.options.flags & PN_MANAGER_STORE_ONLY) == 0;
        std::unique_ptr<Manager> m = c.alloc ? std::make_unique<Manager>(host, path.str(), PNManagerConfig{1, 8, 1})
                                             : std::make_unique<Manager>(path.str(), c.options, &host);
        if (sends) {
            ASSERT_TRUE(host.WaitForFinished(1));
            EXPECT_EQ(TestHost::Bodies(host.Calls(), "a"), std::vector<std::string>{"z"});
        }
        ExpectHeldByP(m->get());
        EXPECT_TRUE(TestHost::Bodies(host.Calls(), "q").empty());
        m.reset();
        EXPECT_EQ(Statuses(), (std::vector<std::string>{"3", "0"}));
    }
}

// Requeued under PNManagerAlloc, the parked request is sent first, then the
// one behind it.
TEST_F(HeldQueue, ARequeuedHeadIsSentBeforeTheRequestsBehindIt) {
    Host host;
    Manager m(host, path.str(), PNManagerConfig{1, 8, 1});
    ASSERT_TRUE(host.WaitForFinished(1));
    ASSERT_EQ(PNRequeueRequest(m.get(), "q", Common::GuidToString(parked.id).c_str()), PN_OK);
    ASSERT_TRUE(host.WaitForFinished(3));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"p", "x"}));
    EXPECT_EQ(StateOf(m.get(), "q").held, 0u);
}

// Switched to skip while no manager delivers, the queue goes on past its
// parked request at the next open, and leaves the parked one in the file.
TEST_F(HeldQueue, SwitchedToSkipTheQueueDeliversPastTheParkedRequest) {
    {
        Manager storeOnly(path.str(), Options(PN_MANAGER_STORE_ONLY));
        ASSERT_EQ(PNSetQueueMode(storeOnly.get(), "q", PN_QUEUE_SKIP), PN_OK);
        const PNQueueState state = StateOf(storeOnly.get(), "q");
        EXPECT_EQ(state.mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
        EXPECT_EQ(state.held, 0u);
        EXPECT_EQ(std::string(state.heldId), "");
    }
    Host host;
    Manager m(host, path.str(), PNManagerConfig{1, 8, 1});
    ASSERT_TRUE(host.WaitForFinished(2));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), std::vector<std::string>{"x"});
    m.Free();
    EXPECT_EQ(Statuses(), std::vector<std::string>{"3"});
}

// A queue that had parked requests when a file of an earlier build is
// first opened was parked while queues skipped: it skips.
TEST_F(HeldQueue, AQueueParkedBeforeModesExistedSkips) {
    Database(path.str()).Exec("DROP TABLE queue_modes");
    Host host;
    Manager m(host, path.str(), PNManagerConfig{1, 8, 1});
    ASSERT_TRUE(host.WaitForFinished(2));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), std::vector<std::string>{"x"});
    EXPECT_EQ(StateOf(m.get(), "q").mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
}

// The mode round trip, its arguments, and the options flag.
TEST(QueueMode, IsStoredBySettingItOrByTheCreatorsFlagAndKeptAcrossManagers) {
    TestSupport::TempPath path("mode");
    {
        Manager m(path.str(), Options(PN_MANAGER_STORE_ONLY));
        EXPECT_EQ(StateOf(m.get(), "unknown").mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
        ASSERT_EQ(PNSetQueueMode(m.get(), "early", PN_QUEUE_SKIP), PN_OK);  // before its first request
        ASSERT_EQ(m.Submit("early", "1"), PN_OK);
        ASSERT_EQ(m.Submit("plain", "2"), PN_OK);
        for (const int32_t bad : {2, -1, 0x7FFFFFFF})
            EXPECT_EQ(PNSetQueueMode(m.get(), "plain", bad), PN_ERROR_QUEUE_MODE);
        EXPECT_EQ(PNSetQueueMode(m.get(), nullptr, PN_QUEUE_SKIP), PN_ERROR_MISSING_ARGUMENT);
        EXPECT_EQ(PNSetQueueMode(nullptr, "plain", PN_QUEUE_SKIP), PN_ERROR_NO_MANAGER);
        EXPECT_EQ(StateOf(m.get(), "plain").mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
    }
    {
        Manager m(path.str(), Options(PN_MANAGER_STORE_ONLY | PN_MANAGER_QUEUES_SKIP));
        EXPECT_EQ(StateOf(m.get(), "early").mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
        EXPECT_EQ(StateOf(m.get(), "plain").mode, static_cast<uint32_t>(PN_QUEUE_HOLD));  // known: kept
        ASSERT_EQ(m.Submit("fresh", "3"), PN_OK);
        EXPECT_EQ(StateOf(m.get(), "fresh").mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
        ASSERT_EQ(PNSetQueueMode(m.get(), "early", PN_QUEUE_HOLD), PN_OK);
        ASSERT_EQ(PNCleanupQueue(m.get(), "fresh"), PN_OK);  // forgets its mode
    }
    Host host;
    Manager m(host, path.str(), PNManagerConfig{1, 8, 1});
    EXPECT_EQ(StateOf(m.get(), "early").mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
    EXPECT_EQ(StateOf(m.get(), "fresh").mode, static_cast<uint32_t>(PN_QUEUE_HOLD));
    ASSERT_EQ(PNSetQueueMode(m.get(), "plain", PN_QUEUE_SKIP), PN_OK);
    EXPECT_EQ(StateOf(m.get(), "plain").mode, static_cast<uint32_t>(PN_QUEUE_SKIP));
    EXPECT_EQ(Database(path.str()).Column("SELECT queue || '=' || mode FROM queue_modes ORDER BY queue"),
              (std::vector<std::string>{"early=0", "plain=1"}));
}

}  // namespace
