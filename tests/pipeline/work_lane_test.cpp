// The lanes that bound the engine's workers: order, the waiting bound with
// its two full-lane rules, and the threads a flood costs (counted in
// /proc/self/task).
#include "pipeline/work_lane.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using tolvaro::pipeline::WorkLane;
using Accepted = WorkLane::Accepted;

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Jobs that record their names and wait at a gate the test opens.
class Jobs {
public:
    WorkLane::Job named(const std::string& name) {
        return [this, name] {
            std::unique_lock lock(_mutex);
            _started.push_back(name);
            _changed.notify_all();
            _changed.wait(lock, [&] { return _open; });
            _finished.push_back(name);
            _changed.notify_all();
        };
    }
    // A job whose destruction the test can see (a given-up watch ticket).
    WorkLane::Job tracked(const std::string& name, std::weak_ptr<int>* alive) {
        auto token = std::make_shared<int>(0);
        *alive = token;
        return [job = named(name), token] { job(); };
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool wait_started(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _started.size() >= n; });
    }
    bool wait_finished(std::size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _finished.size() >= n; });
    }
    std::vector<std::string> finished() {
        std::lock_guard lock(_mutex);
        return _finished;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    std::vector<std::string> _started, _finished;
};

bool wait_idle(const WorkLane& lane) {
    for (int i = 0; i < 1000 && lane.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !lane.running();
}

}  // namespace

TEST(WorkLane, OneInFlightOneWaitingAndTheLatestWins) {
    Jobs jobs;
    WorkLane lane("Capture", 1, WorkLane::WhenFull::replace_newest);
    // A sanitizer starts a helper thread of its own at the first thread.
    std::thread([] {}).join();
    const std::size_t before = thread_count();
    EXPECT_EQ(lane.submit(jobs.named("first"), 1), Accepted::started);
    ASSERT_TRUE(jobs.wait_started(1));
    std::weak_ptr<int> second;
    EXPECT_EQ(lane.submit(jobs.tracked("second", &second), 1), Accepted::queued);
    // A flood while the first hangs: each takes the waiting place, none a thread.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(lane.submit(jobs.named("press " + std::to_string(i)), 1), Accepted::replaced);
    EXPECT_TRUE(second.expired()) << "a replaced job is given up at once";
    // A lower rank never pushes a higher one out.
    std::weak_ptr<int> watch;
    EXPECT_EQ(lane.submit(jobs.tracked("watch", &watch), 0), Accepted::refused);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(lane.waiting(), 1u);
    EXPECT_EQ(thread_count(), before + 1);

    jobs.open();
    ASSERT_TRUE(jobs.wait_finished(2));
    ASSERT_TRUE(wait_idle(lane));
    EXPECT_EQ(jobs.finished(), (std::vector<std::string>{"first", "press 29"}));
    EXPECT_EQ(lane.waiting(), 0u);
    // An idle lane holds no thread; the next job starts one again.
    for (int i = 0; i < 100 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(lane.submit(jobs.named("later"), 0), Accepted::started);
    ASSERT_TRUE(jobs.wait_finished(3));
}

TEST(WorkLane, ANewJobNeverWaitsBehindOneThatIsGoneButAWaitingOneKeepsItsPlace) {
    Jobs jobs;
    WorkLane lane("Capture", 1, WorkLane::WhenFull::replace_newest);
    auto gone_flag = std::make_shared<std::atomic<bool>>(false);
    const WorkLane::Gone gone = [gone_flag] { return gone_flag->load(); };
    EXPECT_EQ(lane.submit(jobs.named("old cue"), 0, gone), Accepted::started);
    ASSERT_TRUE(jobs.wait_started(1));
    EXPECT_EQ(lane.submit(jobs.named("press"), 1), Accepted::queued);
    // Not gone yet: the next cue waits behind the press (which keeps its place).
    EXPECT_EQ(lane.submit(jobs.named("cue too early"), 0), Accepted::refused);
    // The old cue's subtitle has left: the press starts at once on a thread
    // of its own, the new cue waits behind the press, the old one hangs on.
    gone_flag->store(true);
    EXPECT_EQ(lane.submit(jobs.named("new cue"), 0), Accepted::queued);
    ASSERT_TRUE(jobs.wait_started(2));
    EXPECT_TRUE(lane.running());
    jobs.open();
    ASSERT_TRUE(jobs.wait_finished(3));
    ASSERT_TRUE(wait_idle(lane));
    const auto finished = jobs.finished();
    EXPECT_EQ(std::count(finished.begin(), finished.end(), "old cue"), 1) << "left to end on its own";
    EXPECT_EQ(std::find(finished.begin(), finished.end(), "press") < std::find(finished.begin(), finished.end(), "new cue"),
              true);
}

TEST(WorkLane, AtMostOneGoneJobIsLeftBehindAndAWaitingGoneJobGivesWay) {
    Jobs jobs;
    WorkLane lane("Capture", 1, WorkLane::WhenFull::replace_newest);
    auto always = [] { return true; };
    EXPECT_EQ(lane.submit(jobs.named("first"), 0, always), Accepted::started);
    ASSERT_TRUE(jobs.wait_started(1));
    EXPECT_EQ(lane.submit(jobs.named("second"), 0, always), Accepted::started);  // first left behind
    ASSERT_TRUE(jobs.wait_started(2));
    // Both still run: no third thread; the waiting place, and a gone job in
    // it gives way to a newer one even of a lower rank.
    EXPECT_EQ(lane.submit(jobs.named("third"), 1, always), Accepted::queued);
    EXPECT_EQ(lane.submit(jobs.named("fourth"), 0), Accepted::queued);
    EXPECT_EQ(lane.waiting(), 1u);
    jobs.open();
    ASSERT_TRUE(jobs.wait_finished(3));
    ASSERT_TRUE(wait_idle(lane));
    auto finished = jobs.finished();
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"first", "fourth", "second"}));
}

TEST(WorkLane, AFullRefusingLaneKeepsItsOrderAndTurnsTheRestAway) {
    Jobs jobs;
    WorkLane lane("Save", 2, WorkLane::WhenFull::refuse);
    EXPECT_EQ(lane.submit(jobs.named("a")), Accepted::started);
    ASSERT_TRUE(jobs.wait_started(1));
    EXPECT_EQ(lane.submit(jobs.named("b")), Accepted::queued);
    EXPECT_EQ(lane.submit(jobs.named("c")), Accepted::queued);
    EXPECT_EQ(lane.submit(jobs.named("d")), Accepted::refused);
    EXPECT_EQ(lane.submit(jobs.named("e"), 5), Accepted::refused);  // rank does not matter here
    jobs.open();
    ASSERT_TRUE(jobs.wait_finished(3));
    ASSERT_TRUE(wait_idle(lane));
    EXPECT_EQ(jobs.finished(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WorkLane, AFailingJobIsLoggedAndALaneGoneLetsItsRunningJobEnd) {
    tolvaro::testing::LogCapture logs;
    Jobs jobs;
    std::weak_ptr<int> waiting;
    {
        WorkLane lane("Capture", 1, WorkLane::WhenFull::replace_newest);
        lane.submit([] { throw std::runtime_error("boom"); });
        lane.submit(jobs.named("after the failure"));
        ASSERT_TRUE(jobs.wait_started(1));
        EXPECT_EQ(logs.count("Capture failed: boom"), 1);
        lane.submit(jobs.tracked("never", &waiting));
        EXPECT_FALSE(waiting.expired());
    }
    // Gone: the waiting job is given up, the running one is not waited for.
    EXPECT_TRUE(waiting.expired());
    jobs.open();
    ASSERT_TRUE(jobs.wait_finished(1));
    EXPECT_EQ(jobs.finished(), std::vector<std::string>{"after the failure"});
}
