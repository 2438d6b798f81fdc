#pragma once

#include "net/socket.hpp"
#include "roles/server/connection_threads.hpp"
#include "roles/server/tolvaro_handler.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tolvaro::server {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int LISTEN_BACKLOG = 128;
// Threads waiting in accept at once: handing a connection over is the one
// serial step, and a single accepting thread saturates long before the
// connection threads do.
inline constexpr int ACCEPT_THREADS = 4;
// Connections handled at once, each on its own thread; beyond this a new
// connection gets a quick 503, so a flood cannot exhaust the process. One
// process may hold MAX_CONNECTIONS_PER_PROCESS of them (peer_limit.hpp).
inline constexpr int MAX_CONNECTION_THREADS = 256;
// How long a thread that finished its connection waits for the next one.
inline constexpr std::chrono::milliseconds IDLE_THREAD_TIMEOUT{30'000};

// Accepts connections and hands each to a thread of its own (see
// ConnectionThreads); the threads share the context by ownership.
class TolvaroServer {
public:
    // Binds and listens through net::Socket::listen_on; nothing when that fails.
    static std::unique_ptr<TolvaroServer> bind(const std::string& host, std::uint16_t port,
                                               std::shared_ptr<ServerContext> context, std::string* error = nullptr);

    // Accepts (on this thread and ACCEPT_THREADS - 1 more) until stop() is called.
    void serve_forever();
    // Safe from any thread: ends serve_forever() soon after.
    void stop();
    // Closes the listening socket.
    void close();

    int active_connections() const { return _threads.busy(); }

private:
    TolvaroServer(net::Socket listener, std::shared_ptr<ServerContext> context);
    void _accept_loop();

    net::Socket _listener;
    std::uint16_t _port = 0;
    std::shared_ptr<ServerContext> _context;
    PeerLimiter _peers{MAX_CONNECTIONS_PER_PROCESS};
    ConnectionThreads _threads;
    std::atomic<bool> _stopping{false};
    std::mutex _listener_mutex;  // stop() and close() may run on different threads
};

}  // namespace tolvaro::server
