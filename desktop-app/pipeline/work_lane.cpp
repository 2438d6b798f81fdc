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

bool WorkLane::_start(const std::shared_ptr<State>& state, Entry first) {
    // The first job goes to the new thread directly: it is in flight, not
    // waiting, so the next submit cannot replace it.
    state->running = true;
    state->running_gone = first.gone;
    try {
        state->thread = std::thread([state, job = std::move(first.job), generation = state->generation]() mutable {
            run_guarded(state->name, job);
            job = nullptr;  // what the job holds goes before the lane is idle
            _drain(state, generation);
        });
    } catch (const std::system_error& e) {
        state->running = false;
        state->running_gone = nullptr;
        LOG.error(std::string(state->name) + ": could not start a thread: " + e.what());
        return false;
    }
    return true;
}

WorkLane::Accepted WorkLane::submit(Job job, int rank, Gone gone) {
    // Given-up jobs are destroyed after the lock is released.
    Entry given_up;
    std::deque<Entry> dropped;
    std::unique_lock lock(_state->mutex);
    if (_state->closed) return Accepted::refused;
    Entry entry{std::move(job), rank, std::move(gone)};
    if (!_state->running) {
        // The one before has marked itself idle: it only returns now.
        if (_state->thread.joinable()) _state->thread.join();
        return _start(_state, std::move(entry)) ? Accepted::started : Accepted::refused;
    }
    auto& waiting = _state->waiting;
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->is_gone()) {
            dropped.push_back(std::move(*it));
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    if (_state->running_gone && _state->running_gone() && _state->left_behind < MAX_LEFT_BEHIND) {
        // The running job is left to end on its own (its thread sees a newer
        // generation and stops after it); what waits goes first on a new one.
        ++_state->left_behind;
        ++_state->generation;
        _state->thread.detach();
        const bool first_is_new = waiting.empty();
        Entry first = first_is_new ? std::move(entry) : std::move(waiting.front());
        if (!first_is_new) {
            waiting.pop_front();
            waiting.push_back(std::move(entry));
        }
        if (_start(_state, std::move(first))) return first_is_new ? Accepted::started : Accepted::queued;
        // No thread: the one left behind drains the lane after all (the job
        // that was to start on the new one is lost, as any refused one).
        --_state->left_behind;
        --_state->generation;
        _state->running = true;
        return first_is_new ? Accepted::refused : Accepted::queued;
    }
    if (waiting.size() < _state->max_waiting) {
        waiting.push_back(std::move(entry));
        return Accepted::queued;
    }
    if (_state->when_full == WhenFull::replace_newest && !waiting.empty() && waiting.back().rank <= rank) {
        given_up = std::exchange(waiting.back(), std::move(entry));
        return Accepted::replaced;
    }
    given_up = std::move(entry);
    return Accepted::refused;
}

void WorkLane::_drain(const std::shared_ptr<State>& state, std::uint64_t generation) {
    for (;;) {
        Entry next;
        {
            std::lock_guard lock(state->mutex);
            if (state->generation != generation) {
                // Left behind: a newer thread drains the lane.
                --state->left_behind;
                return;
            }
            if (state->closed || state->waiting.empty()) {
                state->running = false;
                state->running_gone = nullptr;
                state->idle.notify_all();
                return;
            }
            next = std::move(state->waiting.front());
            state->waiting.pop_front();
            state->running_gone = next.gone;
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
