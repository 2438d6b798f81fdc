#include "roles/server/tolvaro_server.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace tolvaro::server {
namespace {

constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(10);
constexpr double WAKE_CONNECT_TIMEOUT_SECONDS = 0.5;

// Holds one slot of the connection bound for as long as its thread runs.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<int>> active) : _active(std::move(active)) {}
    ~ConnectionSlot() {
        if (_active) _active->fetch_sub(1);
    }
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<std::atomic<int>> _active;
};

}  // namespace

TolvaroServer::TolvaroServer(net::Socket listener, std::shared_ptr<ServerContext> context)
    : _listener(std::move(listener)), _port(_listener.local_port()), _context(std::move(context)) {}

std::unique_ptr<TolvaroServer> TolvaroServer::bind(const std::string& host, std::uint16_t port,
                                                   std::shared_ptr<ServerContext> context, std::string* error) {
    net::Socket listener = net::Socket::listen_on(host, port, LISTEN_BACKLOG, error);
    if (!listener.valid()) return nullptr;
    return std::unique_ptr<TolvaroServer>(new TolvaroServer(std::move(listener), std::move(context)));
}

void TolvaroServer::serve_forever() {
    while (!_stopping) {
        std::string peer_ip;
        net::Socket connection = _listener.accept(&peer_ip);
        if (_stopping) break;
        if (!connection.valid()) {
            // Out of descriptors and the like: pause instead of spinning.
            std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
            continue;
        }
        if (_active->fetch_add(1) >= MAX_CONNECTION_THREADS) {
            _active->fetch_sub(1);
            refuse_connection(std::move(connection), peer_ip);
            continue;
        }
        ConnectionSlot slot(_active);
        try {
            std::thread([context = _context, connection = std::move(connection), peer_ip,
                         slot = std::move(slot)]() mutable {
                handle_connection(*context, std::move(connection), peer_ip);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection closes with the slot.
        }
    }
}

void TolvaroServer::stop() {
    if (_stopping.exchange(true)) return;
    // Wakes a blocked accept: shutting the listener down does it on Linux, a
    // connection of our own does it everywhere.
    {
        std::lock_guard lock(_listener_mutex);
        _listener.shutdown_both();
    }
    net::Socket wake = net::Socket::tcp();
    if (wake.valid()) wake.connect(HOST, _port, WAKE_CONNECT_TIMEOUT_SECONDS);
}

void TolvaroServer::close() {
    std::lock_guard lock(_listener_mutex);
    _listener.close();
}

}  // namespace tolvaro::server
