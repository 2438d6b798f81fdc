#pragma once

#include "net/socket.hpp"
#include "roles/server/tolvaro_handler.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tolvaro::server {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int LISTEN_BACKLOG = 128;
// Connection threads alive at once; beyond this a new connection gets a
// quick 503 instead of a thread, so a flood cannot exhaust the process.
inline constexpr int MAX_CONNECTION_THREADS = 256;

// A thread per accepted connection; the threads are detached, so they never
// keep the process alive, and they share the context by ownership.
class TolvaroServer {
public:
    // Binds and listens (never with address reuse); nothing when that fails.
    static std::unique_ptr<TolvaroServer> bind(const std::string& host, std::uint16_t port,
                                               std::shared_ptr<ServerContext> context, std::string* error = nullptr);

    // Accepts until stop() is called.
    void serve_forever();
    // Safe from any thread: ends serve_forever() soon after.
    void stop();
    // Closes the listening socket.
    void close();

    int active_connections() const { return _active->load(); }

private:
    TolvaroServer(net::Socket listener, std::shared_ptr<ServerContext> context);

    net::Socket _listener;
    std::uint16_t _port = 0;
    std::shared_ptr<ServerContext> _context;
    std::shared_ptr<std::atomic<int>> _active = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> _stopping{false};
    std::mutex _listener_mutex;  // stop() and close() may run on different threads
};

}  // namespace tolvaro::server
