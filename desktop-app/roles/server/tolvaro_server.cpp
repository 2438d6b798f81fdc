/*
 * Accepts connections on a listening socket from several threads at once and passes each one on to
 * a connection thread. A connection first needs a slot from the peer limiter; without one, or when
 * dispatch declines it, it is refused. bind() makes the server and serve_forever() then blocks its
 * caller. stop(), called from another thread, raises the shared _stopping flag and wakes the
 * acceptors so that serve_forever() can join them and return.
 */
#include "roles/server/tolvaro_server.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvaro::server {
namespace {

constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(10);
constexpr double WAKE_CONNECT_TIMEOUT_SECONDS = 0.5;

}  // namespace

// Members are initialised in the order the header declares them: _port is read once _listener
// holds the socket, and the handler copies the already set _context, so it owns a share of it.
TolvaroServer::TolvaroServer(net::Socket listener, std::shared_ptr<ServerContext> context)
    : _listener(std::move(listener)),
      _port(_listener.local_port()),
      _context(std::move(context)),
      _threads(MAX_CONNECTION_THREADS, IDLE_THREAD_TIMEOUT,
               [context = _context](net::Socket socket, const std::string& peer_ip) {
                   handle_connection(*context, std::move(socket), peer_ip);
               }) {}

std::unique_ptr<TolvaroServer> TolvaroServer::bind(const std::string& host, std::uint16_t port,
                                                   std::shared_ptr<ServerContext> context, std::string* error) {
    net::Socket listener = net::Socket::listen_on(host, port, LISTEN_BACKLOG, error);
    if (!listener.valid()) return nullptr;
    return std::unique_ptr<TolvaroServer>(new TolvaroServer(std::move(listener), std::move(context)));
}

void TolvaroServer::serve_forever() {
    std::vector<std::thread> acceptors;
    for (int i = 1; i < ACCEPT_THREADS; ++i) {
        try {
            acceptors.emplace_back([this] { _accept_loop(); });
        } catch (const std::system_error&) {
            break;  // fewer acceptors still serve
        }
    }
    _accept_loop();
    for (auto& t : acceptors) t.join();
}

void TolvaroServer::_accept_loop() {
    while (!_stopping) {
        std::string peer_ip;
        net::Socket connection = _listener.accept(&peer_ip);
        if (_stopping) break;
        if (!connection.valid()) {
            // Out of descriptors and the like: pause instead of spinning.
            std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
            continue;
        }
        std::optional<PeerSlot> slot = _peers.admit(connection);
        // The socket is not moved into dispatch, because a false result leaves it to be refused
        // here.
        if (!slot || !_threads.dispatch(connection, peer_ip, std::move(*slot)))
            refuse_connection(std::move(connection), peer_ip);
    }
}

void TolvaroServer::stop() {
    // The flag goes up before the wake-ups; an acceptor woken earlier would just block in accept
    // again.
    if (_stopping.exchange(true)) return;
    // Wakes a blocked accept: shutting the listener down does it on Linux, a
    // connection of our own does it everywhere.
    {
        std::lock_guard lock(_listener_mutex);
        _listener.shutdown_both();
    }
    // One connection per possible acceptor, since each accept call takes just one.
    for (int i = 0; i < ACCEPT_THREADS; ++i) {
        net::Socket wake = net::Socket::tcp();
        if (wake.valid()) wake.connect(HOST, _port, WAKE_CONNECT_TIMEOUT_SECONDS);
    }
}

void TolvaroServer::close() {
    std::lock_guard lock(_listener_mutex);
    _listener.close();
}

}  // namespace tolvaro::server
