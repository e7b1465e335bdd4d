// PNManagerOpen: the options record and its size rules, and the store-only
// manager, which keeps the file for the next delivering manager and never
// sends.
#include <unistd.h>

#include <cstring>

#include "host_harness.h"
#include "support/thread_state.h"

namespace {

using TestHost::Database;
using TestHost::Drains;
using TestHost::Host;
using TestHost::Manager;

using TestSupport::ThreadCount;

// The braces zero every field, so only the two assigned here differ from 0. The size must be the
// record's own, because PNManagerOpen judges the record by it before anything else can succeed. A
// test that leaves the flag out gets the delivering manager instead.
PNManagerOptions StoreOnly() {
    PNManagerOptions options{};
    options.size = sizeof options;
    options.flags = PN_MANAGER_STORE_ONLY;
    return options;
}

// A store-only manager over `path`, with no send callback: one call of it
// would crash the test.
struct StoreOnlyManager : Manager {
    // Takes no Host, unlike the delivering managers in these tests.
    explicit StoreOnlyManager(const std::string& path) : Manager(path, StoreOnly()) {}
};

// Three managers use one file in turn: the first leaves an undelivered row, the store-only one
// adds to it, and the last one must send the lot. Each is closed by its scope before the next
// opens, since a file has one manager at a time.
TEST(StoreOnlyManager, StoresWhatTheNextDeliveringManagerSendsInOrderAndStartsNoThread) {
    TestSupport::TempPath path("store-only");
    Host host;
    {
        // Rows a delivering manager left: the store-only manager counts
        // them and neither loads nor sends them.
        host.decide = [](const TestHost::Call&) { return 503; };
        // The 503 leaves "b0" undelivered, and the long third value keeps it waiting for its
        // retry, so its row is still there when this scope ends.
        Manager earlier(host, path.str(), {1, 8, 3600});
        ASSERT_EQ(earlier.Submit("b", "b0"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(1));
    }
    // Counted once the first manager is closed, so that its threads do not blur the comparison.
    const size_t threadsBefore = ThreadCount();
    {
        StoreOnlyManager manager(path.str());
        ASSERT_NE(manager.get(), nullptr);
        EXPECT_EQ(ThreadCount(), threadsBefore);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.Submit("a", "a" + std::to_string(i)), PN_OK);
        ASSERT_EQ(manager.Submit("b", "b1"), PN_OK);
        // The first letter is U+00E9, above U+0062 for "b", so this name is listed last.
        ASSERT_EQ(manager.Submit("\xc3\xa9t\xc3\xa9", "e0"), PN_OK);  // "été": after "b" in code unit order
        EXPECT_EQ(manager.Size("a"), 3);
        // "b0" from the earlier manager plus "b1" from this one.
        EXPECT_EQ(manager.Size("b"), 2);
        EXPECT_EQ(manager.Size("none"), 0);
        EXPECT_EQ(manager.Queues(), (std::vector<std::string>{"a", "b", "\xc3\xa9t\xc3\xa9"}));
        // Rows another program writes are counted and listed too.
        Database file(path.str());
        // Written past the manager, so the size and the listing below can only be right if they
        // come from the file.
        file.Exec("INSERT INTO requests (id, queue, type, url, headers, body, allowedStatus, creationTime, status) "
                  "VALUES ('2F1C7A1E-0B7B-4C1D-9A59-3E1D7F6B9A01', 'c', 1, 'https://example.test/x', 'null', "
                  "NULL, '200', '2026-12-25T10:00:00.000+00:00', 0)");
        EXPECT_EQ(manager.Size("c"), 1);
        EXPECT_EQ(manager.Queues(), (std::vector<std::string>{"a", "b", "c", "\xc3\xa9t\xc3\xa9"}));
        EXPECT_EQ(file.Statuses("a"), (std::vector<std::string>{"0", "0", "0"}));  // none taken into memory
        EXPECT_EQ(ThreadCount(), threadsBefore);
    }
    // The first manager's calls, all answered with 503. Nothing can add to them before `next`
    // opens, because the store-only manager has no way to send.
    const size_t refused = host.Calls().size();
    host.decide = [](const TestHost::Call&) { return 200; };
    Manager next(host, path.str(), {2, 8, 0});
    // Each queue must be empty before the calls are copied, or a late delivery would be missing
    // from the comparison.
    for (const char* queue : {"a", "b", "c", "\xc3\xa9t\xc3\xa9"}) ASSERT_TRUE(TestHost::WaitDrained(next.get(), queue));
    std::vector<TestHost::Call> calls = host.Calls();
    // Drops the refused attempts. Otherwise "b0" would appear among the bodies of "b" once for
    // each failed try as well as for its delivery.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(refused));
    EXPECT_EQ(TestHost::Bodies(calls, "a"), (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(TestHost::Bodies(calls, "b"), (std::vector<std::string>{"b0", "b1"}));
    EXPECT_EQ(TestHost::Bodies(calls, "\xc3\xa9t\xc3\xa9"), (std::vector<std::string>{"e0"}));
    // The foreign row has a NULL body, so the number of calls is compared rather than a text.
    EXPECT_EQ(TestHost::Bodies(calls, "c").size(), 1u);
}

// The head of each queue is read for its state: a queue that a row no
// manager can read would stop is shown stopped, and no longer once the row
// is mended, as a delivering manager shows it.
TEST(StoreOnlyManager, TheStateTellsAQueueStoppedByAnUnreadableHead) {
    TestSupport::TempPath path("store-only");
    Host host;
    { Manager earlier(host, path.str(), {1, 8, 0}); }
    {
        Database other(path.str());
        other.Exec(
            "INSERT INTO requests (rowid, id, queue, type, url, headers, body, allowedStatus, creationTime, "
            "status) VALUES (7, 'not-a-guid', 'q', 1, 'https://example.test/', 'null', NULL, '200', "
            "'2026-12-25T10:00:00.000+00:00', 0), (8, '00000000-0000-4000-8000-000000000001', 'fine', 1, "
            "'https://example.test/', 'null', NULL, '200', '2026-12-25T10:00:00.000+00:00', 0)");
    }
    StoreOnlyManager manager(path.str());
    PNQueueState state{};
    state.size = sizeof state;
    ASSERT_EQ(PNGetQueueState(manager.get(), "q", &state), PN_OK);
    EXPECT_EQ(state.pending, 1u);
    EXPECT_EQ(state.stopped, 1u);
    EXPECT_EQ(state.stoppedRowid, 7);
    EXPECT_NE(std::string(state.stoppedReason).find("not-a-guid"), std::string::npos) << state.stoppedReason;
    ASSERT_EQ(PNGetQueueState(manager.get(), "fine", &state), PN_OK);
    EXPECT_EQ(state.pending, 1u);
    EXPECT_EQ(state.stopped, 0u);

    Database(path.str()).Exec("UPDATE requests SET id = '00000000-0000-4000-8000-000000000002' WHERE rowid = 7");
    ASSERT_EQ(PNGetQueueState(manager.get(), "q", &state), PN_OK);
    EXPECT_EQ(state.stopped, 0u);
    EXPECT_STREQ(state.stoppedReason, "");
}

// Nothing is ever sent here, so stored rows can only go by cleanup. The callbacks run inside the
// calls that cause them, which is why the counts are read directly, without a wait.
TEST(StoreOnlyManager, CleanupDeletesTheQueueAndCallsItsWaitersTheOnlyDrainThereIs) {
    TestSupport::TempPath path("store-only-cleanup");
    StoreOnlyManager manager(path.str());
    ASSERT_EQ(manager.Submit("q", "q0"), PN_OK);
    ASSERT_EQ(manager.Submit("q", "q1"), PN_OK);
    ASSERT_EQ(manager.Submit("kept", "k0"), PN_OK);

    Drains drains;
    Drains::Slot* unknown = drains.NewSlot();
    ASSERT_EQ(PNWaitQueue(manager.get(), "none", Drains::Callback, unknown, 0), PN_OK);
    EXPECT_EQ(drains.Count(unknown), 1);  // no stored row: called once, at once
    Drains::Slot* waiting = drains.NewSlot();
    Drains::Slot* cancelled = drains.NewSlot();
    // Two waits on one queue with the same callback: only the slot tells them apart, and the
    // cancellation below names one by it.
    ASSERT_EQ(PNWaitQueue(manager.get(), "q", Drains::Callback, waiting, 1), PN_OK);
    ASSERT_EQ(PNWaitQueue(manager.get(), "q", Drains::Callback, cancelled, 1), PN_OK);
    EXPECT_EQ(drains.Count(waiting), 0);  // stored rows: not drained
    ASSERT_EQ(PNCancelWait(manager.get(), "q", cancelled), PN_OK);

    // Deletes "q0" and "q1" and calls the wait that is left. The cancelled one must stay at 0, and
    // the one on "none" must not be called again.
    ASSERT_EQ(PNCleanupQueue(manager.get(), "q"), PN_OK);
    EXPECT_EQ(drains.Count(waiting), 1);
    EXPECT_EQ(drains.Count(cancelled), 0);
    EXPECT_EQ(drains.Count(unknown), 1);
    EXPECT_EQ(manager.Size("q"), 0);
    EXPECT_EQ(manager.Queues(), (std::vector<std::string>{"kept"}));
    Database file(path.str());
    // Only the row of "k0" is left, so cleanup touched no other queue.
    EXPECT_EQ(file.Rows(), 1u);
    // Cancelling still succeeds after the callback has run and the queue's rows are gone.
    ASSERT_EQ(PNCancelWait(manager.get(), "q", waiting), PN_OK);
}

// Ownership is tried both ways: a store-only manager against a delivering one, then a delivering
// and a second store-only one against a store-only holder.
TEST(StoreOnlyManager, HoldsTheFileAgainstEveryOtherManagerAndIsRefusedWhileOneHoldsIt) {
    TestSupport::TempPath path("store-only-owner");
    Host host;
    const PNManagerOptions options = StoreOnly();
    {
        Manager full(host, path.str(), {1, 8, 0});
        PNManager* refused = nullptr;
        void* error = nullptr;
        uint32_t errorSize = 0;
        EXPECT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, nullptr, &refused, &error, &errorSize),
                  PN_ERROR_CREATE);
        EXPECT_EQ(refused, nullptr);
        ASSERT_NE(error, nullptr);
        // The error arrives as serialized bytes with their length. Its code is the same one
        // FailedAlloc reports below, so both ways of opening name the same cause.
        EXPECT_EQ(Common::ParseSerializedError(static_cast<const uint8_t*>(error), errorSize).GetCode(), 0x1B9000Eu);
        // The caller owns the error bytes and gives them back through PNErrorFree.
        PNErrorFree(error);
    }
    // Opens only because the scope above has closed `full` and let go of the file.
    StoreOnlyManager holder(path.str());
    EXPECT_EQ(TestHost::FailedAlloc(path.str()).GetCode(), 0x1B9000Eu);
    PNManager* second = nullptr;
    // Null error parameters are allowed: the caller then has only the result code.
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, nullptr, &second, nullptr, nullptr), PN_ERROR_CREATE);
    EXPECT_EQ(second, nullptr);
}

// The record's size rules: a size below the first version's or beyond the
// bound, a non-zero byte past the fields the library knows, a flag it does
// not know, all refused with every out-parameter untouched; a longer record
// whose extra bytes are zero is taken.
TEST(ManagerOptions, ARecordIsTakenOnlyWhenTheLibraryCanHonourAllOfIt) {
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t flags;
        size_t nonZeroAt;  // offset of a byte set to 1 (0: none)
        int32_t result;
    };
    constexpr uint32_t kOwn = sizeof(PNManagerOptions);
    const Case cases[] = {
        {"size 0", 0, PN_MANAGER_STORE_ONLY, 0, PN_ERROR_BAD_OPTIONS},
        {"one byte short of the first version", 19, PN_MANAGER_STORE_ONLY, 0, PN_ERROR_BAD_OPTIONS},
        {"the first version", 20, PN_MANAGER_STORE_ONLY, 0, PN_OK},
        {"longer, zeros beyond", kOwn + 64, PN_MANAGER_STORE_ONLY, 0, PN_OK},
        {"longer, a non-zero byte beyond", kOwn + 64, PN_MANAGER_STORE_ONLY, kOwn + 63, PN_ERROR_BAD_OPTIONS},
        {"the largest size", 4096, PN_MANAGER_STORE_ONLY, 0, PN_OK},
        {"beyond the largest size", 4097, PN_MANAGER_STORE_ONLY, 0, PN_ERROR_BAD_OPTIONS},
        {"an unknown flag", kOwn, PN_MANAGER_STORE_ONLY | (1u << 30), 0, PN_ERROR_BAD_OPTIONS},
        {"the highest flag", kOwn, 0x80000000u, 0, PN_ERROR_BAD_OPTIONS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::TempPath path("options");
        // The record at the start of a larger zeroed buffer, so that every
        // size reads only bytes the test owns.
        alignas(PNManagerOptions) unsigned char buffer[4200] = {};
        PNManagerOptions head{};
        head.size = c.size;
        head.flags = c.flags;
        std::memcpy(buffer, &head, sizeof head);
        if (c.nonZeroAt != 0) buffer[c.nonZeroAt] = 1;
        const auto* options = reinterpret_cast<const PNManagerOptions*>(buffer);
        PNManager* manager = nullptr;
        void* error = &manager;
        uint32_t errorSize = 77;
        ASSERT_EQ(PNManagerOpen(options, path.c_str(), nullptr, nullptr, &manager, &error, &errorSize), c.result);
        if (c.result == PN_OK) {
            EXPECT_NE(manager, nullptr);
            EXPECT_EQ(error, nullptr);
        } else {
            EXPECT_EQ(manager, nullptr);
            EXPECT_EQ(error, &manager);
            EXPECT_EQ(errorSize, 77u);
            EXPECT_EQ(access(path.c_str(), F_OK), -1);  // nothing opened
        }
        PNManagerFree(&manager);
    }
}

TEST(ManagerOptions, WithoutTheFlagItIsTheManagerOfAllocWithItsChecks) {
    TestSupport::TempPath path("options-full");
    Host host;
    PNManagerOptions options{};
    options.size = sizeof options;
    options.config = {2, 8, 0};
    PNManager* manager = nullptr;
    // The path and the callback are good here, so the missing record alone decides the result.
    EXPECT_EQ(PNManagerOpen(nullptr, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr),
              PN_ERROR_NO_CONFIG);
    // The same null callback that a store-only manager accepts is refused once the flag is absent.
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), nullptr, nullptr, &manager, nullptr, nullptr),
              PN_ERROR_MISSING_ARGUMENT);
    EXPECT_EQ(PNManagerOpen(&options, nullptr, Host::Send, &host, &manager, nullptr, nullptr),
              PN_ERROR_MISSING_ARGUMENT);
    // Any non-null value makes the parameter count as occupied. It is never used as a manager, so
    // the address of the options will do.
    PNManager* occupied = reinterpret_cast<PNManager*>(&options);
    EXPECT_EQ(PNManagerOpen(&options, path.c_str(), Host::Send, &host, &occupied, nullptr, nullptr),
              PN_ERROR_NO_MANAGER);
    // Succeeds only if the refusals above left `manager` null, since an occupied parameter is
    // refused.
    ASSERT_EQ(PNManagerOpen(&options, path.c_str(), Host::Send, &host, &manager, nullptr, nullptr), PN_OK);
    for (int i = 0; i < 3; ++i) {
        const std::string body = "d" + std::to_string(i);
        const PNBody payload{body.data(), static_cast<uint32_t>(body.size())};
        ASSERT_EQ(PNQueueRequest(manager, "q", 1, "https://example.test/x", nullptr, &payload, nullptr), PN_OK);
    }
    ASSERT_TRUE(TestHost::WaitDrained(manager, "q"));
    EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), (std::vector<std::string>{"d0", "d1", "d2"}));
    // The manager is still open, so a second one over the file gets the code for a file in use.
    EXPECT_EQ(TestHost::FailedAlloc(path.str()).GetCode(), 0x1B9000Eu);
    PNManagerFree(&manager);
}

}  // namespace
