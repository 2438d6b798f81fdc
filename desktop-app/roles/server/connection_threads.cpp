/*
 * Runs each connection's handler on a pool of detached threads that grows on demand. dispatch
 * queues a job and either wakes a waiting thread or starts one; _work takes jobs until none comes
 * within the idle timeout. The queue and both counters live in State under one mutex, which is
 * released while a handler runs.
 */
#include "roles/server/connection_threads.hpp"

#include <exception>
#include <thread>

namespace tolvaro::server {

void ConnectionThreads::start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

ConnectionThreads::ConnectionThreads(int max_threads, std::chrono::milliseconds idle_timeout, Handler handler,
                                     ThreadStarter start_thread)
    : _max_threads(max_threads),
      _idle_timeout(idle_timeout),
      _handler(std::move(handler)),
      _start_thread(std::move(start_thread)) {}

bool ConnectionThreads::dispatch(net::Socket& connection, const std::string& peer_ip, PeerSlot slot) {
    std::lock_guard lock(_state->mutex);
    // Jobs already queued have a claim on waiting threads: with two idle and two queued, none is
    // free for this one.
    const bool waiting_thread = _state->idle > static_cast<int>(_state->jobs.size());
    if (!waiting_thread && _state->threads >= _max_threads) return false;
    _state->jobs.push_back({std::move(connection), peer_ip, std::move(slot)});
    if (waiting_thread) {
        _state->wake.notify_one();
        return true;
    }
    // The lock stays held while the thread starts, so no worker can take a
    // job meanwhile: when the start fails, the newest job is still this one.
    try {
        _start_thread([state = _state, handler = _handler, idle_timeout = _idle_timeout] {
            _work(state, handler, idle_timeout);
        });
    } catch (const std::exception&) {
        connection = std::move(_state->jobs.back().socket);
        _state->jobs.pop_back();
        return false;
    }
    // Counted after a successful start; the new thread cannot lower the count first, as it needs
    // this lock.
    ++_state->threads;
    return true;
}

int ConnectionThreads::busy() const {
    std::lock_guard lock(_state->mutex);
    return _state->threads - _state->idle;
}

void ConnectionThreads::_work(std::shared_ptr<State> state, Handler handler, std::chrono::milliseconds idle_timeout) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty()) {
            ++state->idle;
            // Returns the predicate, so a job that arrives right at the timeout is still taken.
            bool woken = state->wake.wait_for(lock, idle_timeout, [&] { return !state->jobs.empty(); });
            --state->idle;
            if (!woken) break;
        }
        {
            Job job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            handler(std::move(job.socket), job.peer_ip);
        }  // the peer's slot is given back before the lock is taken again
        lock.lock();
    }
    --state->threads;
}

}  // namespace tolvaro::server
