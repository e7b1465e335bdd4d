// A queue's refill that runs out of memory after its rows were read: the
// same rows must be read again, so that the queue goes on in order and
// skips none. This program replaces operator new, so that the allocations
// of one size can be made to fail.
#include <gtest/gtest.h>

#include <memory>

#include "http/host_harness.h"
#include "http/pendra/request.h"
#include "memory/failing_new.h"

namespace {

using namespace TestHost;

// The size of the block that holds one request in a queue's memory.
size_t HeldRequestSize() {
    return FailingNew::SizeOfFirst([] { return std::make_shared<const Pendra::Request>(); });
}

TEST(RefillMemory, ARefillThatRunsOutOfMemoryReadsTheSameRowsAgain) {
    // Fails the refill after B (before the queue takes C and D), and then the
    // one after E, each on a first try: the retry delay of 0 tries again at
    // once.
    struct Case {
        const char* name;
        int failures;
    };
    for (const Case& c : {Case{"once", 1}, Case{"twice in a row", 2}}) {
        SCOPED_TRACE(c.name);
        TestSupport::TempPath path("refill-memory");
        const size_t held = HeldRequestSize();
        ASSERT_GT(held, sizeof(Pendra::Request));
        Host host;
        host.decide = [&](const Call& call) {
            // The next such allocation is the refill's, once B's row is deleted.
            if (call.body == "B" || call.body == "E") {
                FailingNew::FailNext(held, c.failures);
            }
            return 200;
        };
        Manager m(host, path.str(), {1, 2, 0});
        host.Hold();
        const std::vector<std::string> bodies{"A", "B", "C", "D", "E", "F", "G"};
        for (const std::string& body : bodies) ASSERT_EQ(m.Submit("q", body), PN_OK);  // C on: in the file only
        Drains::Slot* drained = WatchDrain(m.get(), "q");
        host.Release();

        ASSERT_TRUE(WaitWatched(drained));
        EXPECT_EQ(Bodies(host.Calls(), "q"), bodies);
        EXPECT_EQ(Database(path.str()).Rows(), 0u);
    }
}

}  // namespace
