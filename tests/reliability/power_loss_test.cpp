// Power loss, which a killed process cannot show (the page cache outlives
// it): a manager submits and delivers over a VFS that keeps unsynced writes
// apart, and the power goes at its first sync call, then at its second, and
// so on until a run ends before its cut. After each cut the writes not yet
// synced are lost, whole or torn, and a new manager opens the file: it
// opens without error, delivers every request acknowledged before the cut,
// in order, and never one whose delete had committed before it.
//
// Each test runs on a file in the rollback journal and on one in WAL. The
// cut moments and the torn sectors come from a seed, printed on failure;
// PENDRA_POWER_SEED repeats a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialized_error.h"
#include "http/host_harness.h"
#include "pendra/pendra.h"
#include "support/journal_mode.h"
#include "support/power_vfs.h"
#include "strings/utf8.h"
#include "support/temp_path.h"

namespace {

using TestSupport::JournalMode;
using TestSupport::Loss;
using TestSupport::PowerVfs;
using TestSupport::TempPath;

constexpr int kRequests = 8;  // over two queues
// Bodies that take the WAL past its automatic checkpoint (1,000 pages)
// within a run, so that cuts land in the checkpoint and after the WAL
// started over.
constexpr size_t kPastACheckpoint = 600 * 1024;
constexpr int kMostCuts = 400;
const char* const kQueues[] = {"a", "b"};

// A request's body: its name, then `padding` dots.
std::string MakeBody(const std::string& name, size_t padding) { return name + std::string(padding, '.'); }

// The name in a body, marked when the dots are not all there.
std::string NameOf(const std::string& body, size_t padding) {
    const std::string name = body.substr(0, body.find('.'));
    return body == MakeBody(name, padding) ? name : name + " (damaged)";
}

// The run before the cut: what was sent, and whether the power had gone by
// the time each send started.
class Recorder {
public:
    Recorder(PowerVfs& vfs, size_t padding) : vfs(vfs), padding(padding) {}

    struct Send {
        std::string queue, body;
        bool afterCut;
    };

    static int32_t OnSend(void* context, const PNHttpRequest* request, const char* queue) {
        auto* self = static_cast<Recorder*>(context);
        const bool afterCut = self->vfs.IsCut();
        std::lock_guard<std::mutex> guard(self->mutex);
        self->sends.push_back(
            {queue, NameOf(std::string(static_cast<const char*>(request->body.data), request->body.size), self->padding),
             afterCut});
        self->changed.notify_all();
        return 200;
    }
    void Notify() {
        std::lock_guard<std::mutex> guard(mutex);
        changed.notify_all();
    }
    // Until the power goes or every body of `wanted` was sent.
    bool WaitCutOrSent(const std::set<std::string>& wanted) {
        std::unique_lock<std::mutex> guard(mutex);
        return changed.wait_for(guard, TestHost::kBound, [&] {
            if (vfs.IsCut()) return true;
            std::set<std::string> sent;
            for (const Send& s : sends) sent.insert(s.body);
            return std::includes(sent.begin(), sent.end(), wanted.begin(), wanted.end());
        });
    }
    std::vector<Send> Sends() {
        std::lock_guard<std::mutex> guard(mutex);
        return sends;
    }

private:
    PowerVfs& vfs;
    const size_t padding;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Send> sends;
};

struct Outcome {
    bool cut = false;
    int syncs = 0;
};

std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& i : items) text += (text.empty() ? "" : " ") + i;
    return text;
}

// One run over a fresh file with the power cut at sync `cutAt`, then a new
// manager over what the cut left. Failures are the test's.
Outcome RunAndRecover(JournalMode mode, size_t padding, int cutAt, Loss loss, uint32_t seed) {
    TempPath path("power");
    TestSupport::CreateInMode(path.str(), mode);
    Outcome outcome;
    std::map<std::string, std::vector<std::string>> submitted, acknowledged;  // by queue, in order
    std::vector<Recorder::Send> sends;
    {
        PowerVfs vfs(cutAt, seed);
        Recorder recorder(vfs, padding);
        vfs.OnCut([&] { recorder.Notify(); });
        const PNManagerConfig config{2, 2, 1};  // batches of two: refills mark and fetch
        PNManager* manager = nullptr;
        if (PNManagerAlloc(&config, path.c_str(), Recorder::OnSend, &recorder, &manager, nullptr, nullptr) == PN_OK) {
            std::set<std::string> wanted;
            for (int i = 0; i < kRequests; ++i) {
                const std::string queue = kQueues[i % 2], body = queue + std::to_string(i / 2);
                const std::string content = MakeBody(body, padding);
                const PNBody payload{content.data(), static_cast<uint32_t>(content.size())};
                submitted[queue].push_back(body);
                const int32_t result = PNQueueRequest(manager, queue.c_str(), 1, "https://example.test/p", nullptr,
                                                      &payload, nullptr);
                if (result == PN_OK) {
                    acknowledged[queue].push_back(body);
                    wanted.insert(body);
                } else {
                    EXPECT_TRUE(vfs.IsCut()) << "submission " << body << " failed with " << result << " before the cut";
                }
            }
            EXPECT_TRUE(recorder.WaitCutOrSent(wanted)) << "neither delivered nor cut";
            PNManagerFree(&manager);
        } else {
            EXPECT_TRUE(vfs.IsCut()) << "alloc failed before the cut";
        }
        outcome.cut = vfs.IsCut();
        outcome.syncs = vfs.Syncs();
        sends = recorder.Sends();
        vfs.Settle(loss);
    }

    // A new manager over what the cut left.
    TestHost::Host host;
    {
        const PNManagerConfig config{2, 2, 1};
        PNManager* manager = nullptr;
        void* error = nullptr;
        uint32_t size = 0;
        const int32_t opened = PNManagerAlloc(&config, path.c_str(), TestHost::Host::Send, &host, &manager, &error, &size);
        if (error != nullptr) {
            std::string chain;
            for (Common::Error e = Common::ParseSerializedError(static_cast<const uint8_t*>(error), size);
                 !e.IsEmpty(); e = e.GetReason()) {
                chain += " / " + Strings::ToUtf8(e.GetMessage());
            }
            ADD_FAILURE() << "the file does not open after the cut" << chain;
            delete[] static_cast<uint8_t*>(error);
        }
        if (opened != PN_OK) return outcome;
        for (const char* queue : kQueues) EXPECT_TRUE(TestHost::WaitDrained(manager, queue)) << queue;
        PNManagerFree(&manager);
    }
    EXPECT_EQ(TestHost::Database(path.str()).Rows(), 0u) << "rows left after the new manager drained";
    EXPECT_EQ(TestSupport::ReadJournalMode(path.str()), mode == JournalMode::Wal ? "wal" : "delete");

    for (const char* queue : kQueues) {
        SCOPED_TRACE(std::string("queue ") + queue);
        const std::vector<std::string>& order = submitted[queue];
        auto place = [&](const std::string& body) {
            return std::find(order.begin(), order.end(), body) - order.begin();
        };
        std::vector<std::string> before;  // sent before the new manager, in order
        std::set<std::string> committed;  // their deletes committed before the cut
        for (const Recorder::Send& s : sends) {
            if (s.queue != queue) continue;
            // A queue sends its next request only once the delete of the one before committed.
            if (!s.afterCut && !before.empty() && before.back() != s.body) committed.insert(before.back());
            before.push_back(s.body);
        }
        std::vector<std::string> after;
        for (const std::string& body : TestHost::Bodies(host.Calls(), queue)) after.push_back(NameOf(body, padding));
        SCOPED_TRACE("sent before the cut: " + Join(before) + "; after: " + Join(after) +
                     "; acknowledged: " + Join(acknowledged[queue]));
        for (size_t i = 1; i < after.size(); ++i) {
            EXPECT_LT(place(after[i - 1]), place(after[i])) << "out of order or repeated";
        }
        int repeated = 0;
        for (const std::string& body : after) {
            EXPECT_LT(place(body), static_cast<long>(order.size())) << body << " was never submitted";
            EXPECT_EQ(committed.count(body), 0u) << body << " came back after its delete committed";
            if (std::find(before.begin(), before.end(), body) != before.end()) ++repeated;
        }
        EXPECT_LE(repeated, 1) << "more than the request in flight at the cut came back";
        for (const std::string& body : acknowledged[queue]) {
            const bool sentBefore = std::find(before.begin(), before.end(), body) != before.end();
            const bool sentAfter = std::find(after.begin(), after.end(), body) != after.end();
            EXPECT_TRUE(sentBefore || sentAfter) << body << " was acknowledged and is lost";
        }
    }
    return outcome;
}

// Cuts the power at each sync of a run in turn, until a run ends before its
// cut.
void CutAtEachSyncInTurn(JournalMode mode, size_t padding) {
    const char* fixed = std::getenv("PENDRA_POWER_SEED");
    const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                                           : std::random_device{}();
    SCOPED_TRACE("PENDRA_POWER_SEED=" + std::to_string(seed));
    std::map<Loss, int> survived;
    int syncs = 0;
    bool ended = false;
    for (int cutAt = 1; cutAt <= kMostCuts && !ended && !::testing::Test::HasFailure(); ++cutAt) {
        for (Loss loss : {Loss::Whole, Loss::Torn}) {
            SCOPED_TRACE("cut at sync " + std::to_string(cutAt) + (loss == Loss::Whole ? ", whole" : ", torn"));
            const Outcome outcome = RunAndRecover(mode, padding, cutAt, loss, seed + static_cast<uint32_t>(cutAt));
            if (!outcome.cut) {
                ended = true;  // the run ended before its cut
                syncs = outcome.syncs;
                break;
            }
            if (!::testing::Test::HasFailure()) ++survived[loss];
        }
    }
    if (!::testing::Test::HasFailure()) {
        EXPECT_TRUE(ended) << "runs still cut after " << kMostCuts << " syncs";
    }
    std::printf("power cuts survived: %d (%d losing every unsynced write, %d torn); a whole run makes %d syncs\n",
                survived[Loss::Whole] + survived[Loss::Torn], survived[Loss::Whole], survived[Loss::Torn], syncs);
}

class PowerLoss : public ::testing::TestWithParam<JournalMode> {};

TEST_P(PowerLoss, EachSyncOfARunCutInTurnLosesNothingAcknowledgedAndBringsBackNoCommittedDelete) {
    CutAtEachSyncInTurn(GetParam(), 0);
}

// In WAL a checkpoint copies the WAL into the file and syncs it; the next
// commit then writes the WAL over from its beginning.
TEST(PowerLossInWal, CutsDuringAndAfterAnAutomaticCheckpointLoseNothingAcknowledged) {
    CutAtEachSyncInTurn(JournalMode::Wal, kPastACheckpoint);
}

// A transaction's commit must be durable once it returned, however soon the
// power goes: at the first sync of the next transaction, before which the
// file system may still hold the directory as it was during the commit.
TEST_P(PowerLoss, ACommitOutlivesACutAtTheFirstSyncOfTheNextTransaction) {
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "the commit of a delete" : "the commit of a submission");
        TempPath path("power-commit");
        TestSupport::CreateInMode(path.str(), GetParam());
        {
            PowerVfs vfs(0, 1);
            TestHost::Host host;
            host.decide = [&](const TestHost::Call&) { return deleted ? 200 : 503; };
            // A batch of one: W fills the queue's memory and waits in its
            // send, so X's submission is one transaction, the last before Y.
            TestHost::Manager m(host, path.str(), {2, 1, 3600});
            host.Hold();
            if (!deleted) {
                ASSERT_EQ(m.Submit("q", "W"), PN_OK);
                ASSERT_TRUE(host.WaitForCalls(1));
            }
            ASSERT_EQ(m.Submit("q", "X"), PN_OK);
            if (deleted) {
                ASSERT_TRUE(host.WaitForCalls(1));  // the queue cannot drain before the watch
                TestHost::Drains::Slot* drained = TestHost::WatchDrain(m.get(), "q");
                host.Release();
                ASSERT_TRUE(TestHost::WaitWatched(drained));  // X sent and its row deleted
            }
            vfs.CutAtSync(vfs.Syncs() + 1);
            EXPECT_EQ(m.Submit("q", "Y"), PN_ERROR_QUEUE_REQUEST);
            EXPECT_TRUE(vfs.IsCut());
            host.Release();  // W refused: its row stays
            m.Free();
            vfs.Settle(Loss::Whole);
        }
        TestHost::Host host;
        TestHost::Manager m(host, path.str(), {2, 2, 1});
        ASSERT_TRUE(TestHost::WaitDrained(m.get(), "q"));
        m.Free();
        const std::vector<std::string> expected = deleted ? std::vector<std::string>{} : std::vector<std::string>{"W", "X"};
        EXPECT_EQ(TestHost::Bodies(host.Calls(), "q"), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss, TestSupport::kJournalModes, TestSupport::ModeName);

}  // namespace
