#include "startup/single_instance.hpp"

namespace tolvaro::single_instance {

std::optional<net::Socket> try_acquire_lock() {
    net::Socket socket = net::Socket::tcp();
    if (!socket.valid()) return std::nullopt;
    // Any failure to bind means "another engine runs", whoever holds the port.
    if (!socket.bind(LOCK_HOST, LOCK_PORT) || !socket.listen(LOCK_BACKLOG) || !socket.set_nonblocking(true))
        return std::nullopt;
    return socket;
}

bool signal_existing_instance(double timeout) {
    return net::send_oneshot(LOCK_HOST, LOCK_PORT, POKE_MESSAGE, timeout);
}

}  // namespace tolvaro::single_instance
