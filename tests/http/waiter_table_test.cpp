// WaiterTable on its own: what a cancellation guarantees while notifications
// run on other threads, and what it leaves behind.
#include "http/pendra/waiter_table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/signal.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace std::chrono_literals;
using TestSupport::Signal;

// The heap in use now; with a sanitizer, its own count (freed blocks it keeps
// in quarantine are not in use).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A waiter that counts its calls and, when asked, stays inside its callback
// until released.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    bool blocks = false;
    Signal entered;
    Signal release;

    static void Callback(void* context) {
        auto* probe = static_cast<Probe*>(context);
        ++probe->calls;
        probe->entered.Raise();
        if (probe->blocks) probe->release.Wait(20s);
        probe->returned = true;
    }
};

// A notification already running when the cancellation comes must not call
// the cancelled waiter afterwards.
TEST(WaiterTable, ACancelledWaiterIsNotCalledByANotificationAlreadyRunning) {
    Pendra::WaiterTable table;
    Probe first, cancelled, last;
    first.blocks = true;
    for (Probe* p : {&first, &cancelled, &last}) table.AddWaiter(u"q", Probe::Callback, p);
    std::thread notifier([&] { table.NotifyWaiters(u"q"); });
    ASSERT_TRUE(first.entered.Wait(20s));
    table.RemoveWaiter(u"q", &cancelled);
    first.release.Raise();
    notifier.join();
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(last.calls, 1);
}

// A cancellation that meets a call of its waiter on another thread returns
// only once that call has returned.
TEST(WaiterTable, CancelWaitsForACallInProgressOnAnotherThread) {
    Pendra::WaiterTable table;
    Probe busy;
    busy.blocks = true;
    table.AddWaiter(u"q", Probe::Callback, &busy);
    std::thread notifier([&] { table.NotifyWaiters(u"q"); });
    ASSERT_TRUE(busy.entered.Wait(20s));
    std::atomic<bool> returnedBeforeCancel{false};
    Signal cancelDone;
    std::thread canceller([&] {
        table.RemoveWaiter(u"q", &busy);
        returnedBeforeCancel = busy.returned.load();
        cancelDone.Raise();
    });
    // Long enough for a cancellation that does not wait to finish; one that
    // waits stays blocked, so passing the bound is the expected outcome.
    EXPECT_FALSE(cancelDone.Wait(300ms));
    busy.release.Raise();
    canceller.join();
    notifier.join();
    EXPECT_TRUE(returnedBeforeCancel);
    table.NotifyWaiters(u"q");
    EXPECT_EQ(busy.calls, 1);
}

struct SelfCancelling {
    Pendra::WaiterTable* table;
    int calls = 0;

    static void Callback(void* context) {
        auto* self = static_cast<SelfCancelling*>(context);
        ++self->calls;
        self->table->RemoveWaiter(u"q", self);  // must not wait for itself
    }
};

TEST(WaiterTable, AWaiterMayCancelItselfFromItsOwnCallback) {
    Pendra::WaiterTable table;
    SelfCancelling self{&table};
    table.AddWaiter(u"q", SelfCancelling::Callback, &self);
    table.NotifyWaiters(u"q");
    table.NotifyWaiters(u"q");
    EXPECT_EQ(self.calls, 1);
}

// Cancelling under names that were never registered keeps nothing.
TEST(WaiterTable, CancellingUnderUnknownNamesDoesNotGrowTheTable) {
    Pendra::WaiterTable table;
    Probe probe;
    table.RemoveWaiter(u"warm-up", &probe);
    const size_t before = HeapInUse();
    for (int i = 0; i < 20000; ++i) table.RemoveWaiter(u"unknown-queue-" + std::u16string(1, char16_t(i + 1)) + u"-name", &probe);
    const size_t after = HeapInUse();
    // An entry kept per name would take well over a megabyte.
    EXPECT_LT(after, before + (256u << 10)) << static_cast<long long>(after) - static_cast<long long>(before);
}

}  // namespace
