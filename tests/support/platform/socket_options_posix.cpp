/*
 * Asks the kernel whether a socket has SO_REUSEPORT set and whether poll reports anything within a
 * time limit.
 */
#include "support/socket_options.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace tolvaro::testing {

bool shares_its_port(const net::Socket& socket) {
    int share = -1;
    socklen_t len = sizeof share;
    // A failed query counts as sharing.
    if (::getsockopt(static_cast<int>(socket.native()), SOL_SOCKET, SO_REUSEPORT, &share, &len) != 0) return true;
    return share != 0;
}

bool readable_within(const net::Socket& socket, int timeout_ms) {
    pollfd entry{static_cast<int>(socket.native()), POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) != 0;
}

}  // namespace tolvaro::testing
