// Submissions racing the refills of their queue: a request must neither be
// left behind in the store nor be delivered twice. A batch of one or two
// keeps each queue refilling while a thread per queue submits back to back,
// so that stores land before, during and after every fetch.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"

namespace {

using namespace TestHost;

struct Race {
    uint32_t batchSize;
    uint32_t threads;
};

class RefillRace : public ::testing::TestWithParam<Race> {};

TEST_P(RefillRace, EveryRequestSubmittedDuringRefillsIsDeliveredOnceInOrder) {
    constexpr int kQueues = 3;
    constexpr int kEach = 150;
    TestSupport::TempPath path("race");
    Host host;
    Manager m(host, path.str(), {GetParam().threads, GetParam().batchSize, 0});
    std::vector<std::thread> submitters;
    for (int q = 0; q < kQueues; ++q) {
        submitters.emplace_back([&, q] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(m.Submit("q" + std::to_string(q), std::to_string(i)), PN_OK);
            }
        });
    }
    for (std::thread& submitter : submitters) submitter.join();
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(std::to_string(i));
    for (int q = 0; q < kQueues; ++q) {
        const std::string queue = "q" + std::to_string(q);
        ASSERT_TRUE(host.WaitUntil([&](const std::vector<Call>& calls) {
            return Bodies(calls, queue).size() >= expected.size();
        })) << queue
            << " left requests behind";
        ASSERT_TRUE(WaitDrained(m.get(), queue));
        EXPECT_EQ(Bodies(host.Calls(), queue), expected) << queue;
    }
    m.Free();
    EXPECT_EQ(Database(path.str()).Rows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Batches, RefillRace, ::testing::Values(Race{1, 1}, Race{2, 2}, Race{2, 4}),
                         [](const auto& info) {
                             return "Batch" + std::to_string(info.param.batchSize) + "Threads" +
                                    std::to_string(info.param.threads);
                         });

}  // namespace
