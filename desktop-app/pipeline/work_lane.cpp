#include "pipeline/work_lane.hpp"

#include "common/logging.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tolvaro::pipeline {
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

WorkLane::~WorkLane() { close(std::chrono::milliseconds(0)); }

bool WorkLane::close(std::chrono::milliseconds bound) {
    std::deque<Entry> dropped;
    std::thread thread;
    bool ended = false;
    {
        std::unique_lock lock(_state->mutex);
        // Closed before and its thread let go: it is waited for no more.
        const bool let_go = _state->closed && !_state->thread.joinable();
        _state->closed = true;
        dropped.swap(_state->waiting);
        ended = _state->idle.wait_for(lock, let_go ? std::chrono::milliseconds(0) : bound,
                                      [&] { return !_state->running; });
        thread = std::move(_state->thread);
    }
    // Outside the lock: the given-up jobs are destroyed, and a thread that
    // has marked itself idle only returns, so the join is immediate.
    dropped.clear();
    if (thread.joinable()) {
        if (ended) thread.join();
        else thread.detach();
    }
    return ended;
}

WorkLane::Accepted WorkLane::submit(Job job, int rank) {
    Entry given_up;  // destroyed after the lock is released
    std::unique_lock lock(_state->mutex);
    if (_state->closed) return Accepted::refused;
    if (!_state->running) {
        // The first job goes to the new thread directly: it is in flight, not
        // waiting, so the next submit cannot replace it.
        _state->running = true;
        // The one before has marked itself idle: it only returns now.
        if (_state->thread.joinable()) _state->thread.join();
        try {
            _state->thread = std::thread([state = _state, first = std::move(job)]() mutable {
                run_guarded(state->name, first);
                first = nullptr;  // what the job holds goes before the lane is idle
                _drain(state);
            });
        } catch (const std::system_error& e) {
            _state->running = false;
            lock.unlock();
            LOG.error(std::string(_state->name) + ": could not start a thread: " + e.what());
            return Accepted::refused;
        }
        return Accepted::started;
    }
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
                state->running = false;
                state->idle.notify_all();
                return;
            }
            next = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
        run_guarded(state->name, next.job);
        next.job = nullptr;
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

}  // namespace tolvaro::pipeline
