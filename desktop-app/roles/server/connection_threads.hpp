#pragma once

#include "net/socket.hpp"
#include "roles/server/peer_limit.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolvaro::server {

// Every accepted connection is handled start to finish on a thread of its
// own. Threads that finish wait a while for the next connection instead of
// ending, because creating a thread costs far more than serving a request.
// The threads are detached, so they never keep the process alive.
class ConnectionThreads {
public:
    using Handler = std::function<void(net::Socket, const std::string& peer_ip)>;
    // Runs `work` on a new thread that nobody joins; throws (as std::thread
    // does) when no thread can be had. Tests pass one that fails on purpose.
    using ThreadStarter = std::function<void(std::function<void()> work)>;
    static void start_detached(std::function<void()> work);

    ConnectionThreads(int max_threads, std::chrono::milliseconds idle_timeout, Handler handler,
                      ThreadStarter start_thread = start_detached);

    // Hands the connection to a waiting thread or a new one; false (the
    // connection given back untouched) when `max_threads` are all busy or no
    // new thread could be started. `slot` is held until the handler returns.
    bool dispatch(net::Socket& connection, const std::string& peer_ip, PeerSlot slot = {});

    int busy() const;

private:
    struct Job {
        net::Socket socket;
        std::string peer_ip;
        PeerSlot slot;
    };
    // Shared with the threads, so it outlives this object if they do.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        int threads = 0;
        int idle = 0;
    };
    static void _work(std::shared_ptr<State> state, Handler handler, std::chrono::milliseconds idle_timeout);

    int _max_threads;
    std::chrono::milliseconds _idle_timeout;
    Handler _handler;
    ThreadStarter _start_thread;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace tolvaro::server
