#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvaro::pipeline {

// Jobs run one after another, in the order they were accepted, on at most one
// thread of the lane's own: a flood of requests costs no threads and no
// requests beyond the bound. The thread starts with the first job and ends
// once nothing waits, so an idle lane holds none. A lane closed with a bound
// joins its thread within it; a job still running past the bound, or when the
// lane goes unclosed, keeps what it captured and ends on its own.
//
// A job may say when it is gone (its result wanted no more). A new job that
// finds the running one gone does not wait for it: the gone job is left to
// end on its own, at most MAX_LEFT_BEHIND at a time, and the lane goes on
// with what waits on a thread of its own.
class WorkLane {
public:
    using Job = std::function<void()>;
    using Gone = std::function<bool()>;

    // Jobs left to end on their own at once; past it the next job waits.
    static constexpr int MAX_LEFT_BEHIND = 1;

    // What a full lane does with one more job.
    enum class WhenFull {
        replace_newest,  // the newest waiting job gives way to it (the latest wins)
        refuse,          // it is not taken
    };
    enum class Accepted { started, queued, replaced, refused };

    // `name` goes to the log line of a job that fails.
    WorkLane(const char* name, std::size_t max_waiting, WhenFull when_full);
    ~WorkLane();
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;

    // A job of a lower `rank` never replaces a waiting one of a higher rank:
    // it is refused instead; a waiting job that is gone is given up first. A
    // job given up (replaced, refused, or waiting when the lane goes) is
    // destroyed without running. `gone` may be asked from any thread.
    Accepted submit(Job job, int rank = 0, Gone gone = {});

    // No further jobs; the waiting ones are given up and the running one is
    // waited for up to `bound`, then joined. True when the lane's thread has
    // ended; false when it still runs (it is then left to end on its own).
    bool close(std::chrono::milliseconds bound);

    // Jobs waiting, and whether one runs (for tests and the log).
    std::size_t waiting() const;
    bool running() const;

private:
    struct Entry {
        Job job;
        int rank = 0;
        Gone gone;
        bool is_gone() const { return gone && gone(); }
    };
    struct State {
        const char* name;
        std::size_t max_waiting;
        WhenFull when_full;
        mutable std::mutex mutex;
        std::deque<Entry> waiting;
        bool running = false;  // a thread of the lane is alive
        bool closed = false;
        Gone running_gone;          // the running job's
        std::uint64_t generation = 0;  // of the thread that drains; older ones only finish their job
        int left_behind = 0;
        std::condition_variable idle;  // `running` became false
        std::thread thread;            // the newest thread; an older one has ended
    };
    static void _drain(const std::shared_ptr<State>& state, std::uint64_t generation);
    // Starts the lane's thread with `first`; false when no thread could start.
    static bool _start(const std::shared_ptr<State>& state, Entry first);

    std::shared_ptr<State> _state;
};

}  // namespace tolvaro::pipeline
