// The send callback may call its manager: no send of the queues a manager
// resumes from its file starts before the handle is in the host's hands.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host_harness.h"

namespace {

using namespace TestHost;

struct Watcher {
    PNManager* manager = nullptr;  // written by PNManagerAlloc through its out-parameter
    std::atomic<int> sends{0};
    std::atomic<int> before{0};  // sends that found no handle yet
};

int32_t Watch(void* context, const PNHttpRequest*, const char* queue) {
    auto* watcher = static_cast<Watcher*>(context);
    if (watcher->manager == nullptr) {
        ++watcher->before;
    } else {
        int32_t size = -1;
        EXPECT_EQ(PNGetQueueSize(watcher->manager, queue, &size), PN_OK);  // the callback uses its manager
    }
    ++watcher->sends;
    return 200;
}

TEST(HandleFirst, NoResumedSendStartsBeforeTheHandleIsReturned) {
    constexpr int kQueues = 40;
    TestSupport::TempPath path("first");
    {
        Host host;
        host.decide = [](const Call&) { return 503; };  // all stay stored
        Manager m(host, path.str(), {4, 8, 3600});
        for (int q = 0; q < kQueues; ++q) ASSERT_EQ(m.Submit("q" + std::to_string(q), "x"), PN_OK);
        ASSERT_TRUE(host.WaitForFinished(kQueues));
    }
    Watcher watcher;
    const PNManagerConfig config{8, 8, 3600};
    ASSERT_EQ(PNManagerAlloc(&config, path.str().c_str(), Watch, &watcher, &watcher.manager, nullptr, nullptr), PN_OK);
    for (int q = 0; q < kQueues; ++q) ASSERT_TRUE(WaitDrained(watcher.manager, "q" + std::to_string(q)));
    EXPECT_EQ(watcher.sends.load(), kQueues);
    EXPECT_EQ(watcher.before.load(), 0) << "sends started before PNManagerAlloc returned the handle";
    PNManagerFree(&watcher.manager);
}

}  // namespace
