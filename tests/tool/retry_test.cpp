// pendra run's retries over real HTTP: the doubling, jittered delay as the
// receiver sees it, a request removed while it is being sent, attempts
// counted across a SIGKILL of the run, and a requeued request in its place.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tool/tool_harness.h"

namespace ToolTest {
namespace {

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Each failure in a row doubles the bound of a queue's next pause, up to
// --retry-max-delay; the pause is drawn at random under that bound, and is
// never shorter than the 100 ms a queue always waits. Queues side by side
// give many draws in the time of one.
TEST(ToolRetry, TheDelayDoublesToItsMaximumWithJitterInsideItsBounds) {
    constexpr int kQueues = 8;
    const std::vector<std::chrono::milliseconds> bounds = {1000ms, 2000ms, 2000ms, 2000ms};
    // How late a pause may end, beyond its bound, on a loaded machine.
    constexpr auto kLate = 1000ms;
    Workspace space;
    Receiver receiver;
    for (int q = 0; q < kQueues; ++q) {
        const std::string path = "/q" + std::to_string(q);
        receiver.Script(path, std::vector<Reply>(bounds.size(), {Reply::kStatus, 503}));
        Add(space, {"q" + std::to_string(q), receiver.Url(path)});
    }
    receiver.Start();
    const Finished run = Pendra(space.Args({"run", "--threads", std::to_string(kQueues), "--retry-delay", "1",
                                            "--retry-max-delay", "2", "--until-drained"}));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    int beyondFirstBound = 0;  // pauses only a doubled bound allows
    int wellUnderBound = 0;    // pauses only a random draw gives
    for (int q = 0; q < kQueues; ++q) {
        const std::vector<Arrival> arrivals = receiver.ArrivalsAt("/q" + std::to_string(q));
        ASSERT_EQ(arrivals.size(), bounds.size() + 1) << q;
        for (size_t i = 1; i < arrivals.size(); ++i) {
            const auto pause =
                std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i].at - arrivals[i - 1].at);
            const auto bound = bounds[i - 1];
            // The floor counts from the start of the failed attempt, which
            // reached the receiver once its connection was made: some tens
            // of milliseconds later on a loaded machine, allowed 50 here.
            EXPECT_GE(pause.count(), 50) << "queue " << q << ", pause " << i;
            EXPECT_LE(pause.count(), (bound + kLate).count()) << "queue " << q << ", pause " << i;
            beyondFirstBound += i > 1 && pause > bounds[0] + 200ms;
            wellUnderBound += pause < bound * 6 / 10;
        }
    }
    // Draws under 2 s exceed 1.2 s four times in ten: all 24 missing it
    // has a chance of five in a million. Draws under 60% of their bound
    // are six in ten: all 32 missing it, less than one in 10^12.
    EXPECT_GT(beyondFirstBound, 0);
    EXPECT_GT(wellUnderBound, 0);
}

// The head removed while its exchange is under way, whatever the receiver
// then answers, or while it waits for its retry: it is not sent again, nor
// parked, and the next request of its queue goes at once, not after the
// retry delay.
TEST(ToolRetry, TheHeadRemovedWhileItIsSentOrAwaitsItsRetryIsNeverSentAgain) {
    const struct {
        const char* when;
        Reply reply;
    } cases[] = {
        {"sent, then answered 503", {Reply::kStall, 503}},
        {"sent, then answered 404", {Reply::kStall, 404}},
        {"sent, then answered 200", {Reply::kStall, 200}},
        {"waiting after a 503", {Reply::kStatus, 503}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Workspace space;
        Receiver receiver;
        receiver.Script("/head", {c.reply});
        receiver.Start();
        Add(space, {"q", receiver.Url("/head")});
        Add(space, {"q", receiver.Url("/next")});
        Tool run(space.Args({"run", "--retry-delay", "600", "--until-drained"}));
        ASSERT_TRUE(receiver.WaitForCount(1)) << run.Out();
        if (c.reply.kind == Reply::kStatus) {
            ASSERT_TRUE(run.WaitForOutput("/head 503 ")) << run.Out();
        }
        const Json::Value shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
        ASSERT_EQ(shown.size(), 2u);
        const std::string head = shown[0]["id"].asString();
        const Finished removed = Pendra(space.Args({"rm", "q", head}));
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_EQ(Pendra(space.Args({"rm", "q", head})).code, 1);
        receiver.ReleaseStalls();
        ASSERT_TRUE(receiver.WaitUntil([](const std::vector<Arrival>& all) { return all.size() == 2; }, 10s))
            << run.Out();
        ASSERT_EQ(run.Wait(), 0) << run.Out() << run.Err();
        EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/head", "/next"}));
        EXPECT_EQ(Pendra(space.Args({"show", "q", "--json"})).out, "[]\n");
    }
}

// A run killed with SIGKILL between the attempts of a failing request: the
// attempts whose outcomes were written carry on into the next run, and
// --max-attempts counts them, so a crash loop cannot reset the limit.
TEST(ToolRetry, AttemptsSurviveASigkillOfTheRunAndCountTowardsTheLimit) {
    Workspace space;
    Receiver receiver;
    // Two failures, then an attempt held open while the run is killed; every later one fails.
    std::vector<Reply> replies = {{Reply::kStatus, 503}, {Reply::kStatus, 503}, {Reply::kStall, 503}};
    replies.resize(12, {Reply::kStatus, 503});
    receiver.Script("/down", replies);
    receiver.Start();
    Add(space, {"q", receiver.Url("/down")});
    Add(space, {"q", receiver.Url("/after")});
    ASSERT_EQ(Pendra(space.Args({"skip", "q"})).code, 0);  // /after goes on once /down is parked
    const std::vector<std::string> policy = {"--retry-delay", "0", "--max-attempts", "4"};
    {
        Tool run(space.Args(Joined({"run"}, policy)));
        // The third attempt starts only once the second's outcome is written.
        ASSERT_TRUE(receiver.WaitForCount(3)) << run.Out();
        run.Kill(SIGKILL);
        EXPECT_EQ(run.Wait(), 128 + SIGKILL);
    }
    receiver.ReleaseStalls();

    const Json::Value queues = ParseJson(Pendra(space.Args({"list", "--json"})).out);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0]["pending"].asInt(), 2);
    EXPECT_EQ(queues[0]["headAttempts"].asInt(), 2);
    EXPECT_EQ(queues[0]["headLast"]["status"].asInt(), 503);
    Json::Value shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_EQ(shown.size(), 2u);
    const std::string down = shown[0]["id"].asString();
    EXPECT_EQ(shown[0]["attempts"].asInt(), 2);
    EXPECT_EQ(shown[0]["last"]["status"].asInt(), 503);
    EXPECT_EQ(shown[1]["attempts"].asInt(), 0);

    // Two more failures make four written: parked. The killed attempt,
    // whose outcome nobody wrote, is the one not counted.
    const Finished next = Pendra(space.Args(Joined({"run"}, Joined(policy, {"--until-drained"}))));
    EXPECT_EQ(next.code, 3) << next.out << next.err;
    EXPECT_EQ(receiver.ArrivalsAt("/down").size(), 5u);
    EXPECT_EQ(receiver.ArrivalsAt("/after").size(), 1u);
    shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["id"].asString(), down);
    EXPECT_EQ(shown[0]["state"].asString(), "parked");
    EXPECT_EQ(shown[0]["attempts"].asInt(), 4);
}

// Parked by one run and requeued with none live, a request is sent by the
// next run in its place: before the requests added after it.
TEST(ToolRetry, ARequestRequeuedAfterARestartIsSentInItsPlace) {
    Workspace space;
    Receiver receiver;
    receiver.Script("/bad", {{Reply::kStatus, 404}});  // then 200: the receiver is fixed
    receiver.Start();
    Add(space, {"q", receiver.Url("/first")});
    Add(space, {"q", receiver.Url("/bad")});
    EXPECT_EQ(Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"})).code, 3);
    Add(space, {"q", receiver.Url("/later1")});
    Add(space, {"q", receiver.Url("/later2")});
    const Json::Value parked = ParseJson(Pendra(space.Args({"parked", "--json"})).out);
    ASSERT_EQ(parked.size(), 1u);
    const Finished requeued = Pendra(space.Args({"requeue", "q", parked[0]["id"].asString()}));
    EXPECT_EQ(requeued.code, 0) << requeued.err;
    const Json::Value shown = ParseJson(Pendra(space.Args({"show", "q", "--json"})).out);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["id"], parked[0]["id"]);
    EXPECT_EQ(shown[0]["state"].asString(), "pending");
    EXPECT_EQ(shown[0]["attempts"].asInt(), 0);
    const Finished run = Pendra(space.Args({"run", "--retry-delay", "0", "--until-drained"}));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Paths(receiver.Arrivals()), (std::vector<std::string>{"/first", "/bad", "/bad", "/later1", "/later2"}));
}

}  // namespace
}  // namespace ToolTest
