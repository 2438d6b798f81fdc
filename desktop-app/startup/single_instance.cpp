#include "startup/single_instance.hpp"

namespace tolvaro::single_instance {

std::optional<net::Socket> try_acquire_lock() {
    // Any failure to bind means "another engine runs", whoever holds the port.
    net::Socket socket = net::Socket::listen_on(LOCK_HOST, LOCK_PORT, LOCK_BACKLOG);
    if (!socket.valid() || !socket.set_nonblocking(true)) return std::nullopt;
    return socket;
}

bool signal_existing_instance(double timeout) {
    return net::send_oneshot(LOCK_HOST, LOCK_PORT, POKE_MESSAGE, timeout);
}

}  // namespace tolvaro::single_instance
