#include "roles/server/connection_threads.hpp"

#include <system_error>
#include <thread>

namespace tolvaro::server {

ConnectionThreads::ConnectionThreads(int max_threads, std::chrono::milliseconds idle_timeout, Handler handler)
    : _max_threads(max_threads), _idle_timeout(idle_timeout), _handler(std::move(handler)) {}

bool ConnectionThreads::dispatch(net::Socket& connection, const std::string& peer_ip) {
    std::unique_lock lock(_state->mutex);
    bool waiting_thread = _state->idle > static_cast<int>(_state->jobs.size());
    if (!waiting_thread && _state->threads >= _max_threads) return false;
    _state->jobs.push_back({std::move(connection), peer_ip});
    if (waiting_thread) {
        lock.unlock();
        _state->wake.notify_one();
        return true;
    }
    ++_state->threads;
    lock.unlock();
    try {
        std::thread(_work, _state, _handler, _idle_timeout).detach();
    } catch (const std::system_error&) {
        // No thread to be had: take the connection back and refuse it.
        lock.lock();
        --_state->threads;
        connection = std::move(_state->jobs.back().socket);
        _state->jobs.pop_back();
        return false;
    }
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
            bool woken = state->wake.wait_for(lock, idle_timeout, [&] { return !state->jobs.empty(); });
            --state->idle;
            if (!woken) break;
        }
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        handler(std::move(job.socket), job.peer_ip);
        lock.lock();
    }
    --state->threads;
}

}  // namespace tolvaro::server
