/*
 * Runs jobs one after another on a background thread that exists only while there is work. A
 * submitted job starts that thread, joins the queue, takes the place of the newest waiting job or
 * is refused, and the thread empties the queue before it ends. Lane and thread share one
 * mutex-guarded State, which the thread's own shared_ptr keeps alive after the lane is gone.
 */
#include "roles/engine/work_lane.hpp"

#include "common/logging.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvaro::engine {
namespace {

const logging::Logger LOG("work_lane");

// Nothing may escape the lane's thread: a failing job ends in a log line.
void run_guarded(const char* name, const WorkLane::Job& job) {
    try {
        job();
    } catch (const std::exception& e) {
        LOG.error(std::string(name) + " failed: " + e.what());
    } catch (...) {
        LOG.error(std::string(name) + " failed");
    }
}

}  // namespace

WorkLane::WorkLane(const char* name, std::size_t max_waiting, WhenFull when_full)
    : _state(std::make_shared<State>()) {
    _state->name = name;
    _state->max_waiting = max_waiting;
    _state->when_full = when_full;
}

WorkLane::~WorkLane() {
    std::deque<Entry> dropped;
    {
        std::lock_guard lock(_state->mutex);
        // A job already running is neither interrupted nor waited for; _drain sees the flag once
        // that job returns.
        _state->closed = true;
        dropped.swap(_state->waiting);
    }
    // `dropped` is destroyed here, outside the lock.
}

WorkLane::Accepted WorkLane::submit(Job job, int rank) {
    Entry given_up;  // destroyed after the lock is released
    std::unique_lock lock(_state->mutex);
    if (_state->closed) return Accepted::refused;
    if (!_state->running) {
        // The first job goes to the new thread directly: it is in flight, not
        // waiting, so the next submit cannot replace it.
        _state->running = true;
        try {
            std::thread([state = _state, first = std::move(job)] {
                run_guarded(state->name, first);
                _drain(state);
            }).detach();
        } catch (const std::system_error& e) {
            // Left true, this would make later jobs queue for a thread that does not exist.
            _state->running = false;
            lock.unlock();
            LOG.error(std::string(_state->name) + ": could not start a thread: " + e.what());
            return Accepted::refused;
        }
        return Accepted::started;
    }
    // With a limit of 8, one job runs, eight wait and the tenth finds the queue full. With 0, a
    // submit during a run is refused under either policy, as there is no waiting entry to replace.
    if (_state->waiting.size() < _state->max_waiting) {
        _state->waiting.push_back({std::move(job), rank});
        return Accepted::queued;
    }
    if (_state->when_full == WhenFull::replace_newest && !_state->waiting.empty() &&
        _state->waiting.back().rank <= rank) {
        given_up = std::exchange(_state->waiting.back(), Entry{std::move(job), rank});
        return Accepted::replaced;
    }
    given_up.job = std::move(job);
    return Accepted::refused;
}

void WorkLane::_drain(const std::shared_ptr<State>& state) {
    for (;;) {
        Entry next;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed || state->waiting.empty()) {
                // Cleared under the same lock as the empty check, so a concurrent submit either
                // gets its job seen here or starts a new thread.
                state->running = false;
                return;
            }
            next = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
        run_guarded(state->name, next.job);
    }
}

std::size_t WorkLane::waiting() const {
    std::lock_guard lock(_state->mutex);
    return _state->waiting.size();
}

bool WorkLane::running() const {
    std::lock_guard lock(_state->mutex);
    return _state->running;
}

}  // namespace tolvaro::engine
