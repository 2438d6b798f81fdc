/*
 * Reads a socket's address options and polls it through Winsock.
 */
#include "support/socket_options.hpp"

#include <winsock2.h>

namespace tolvaro::testing {

bool shares_its_port(const net::Socket& socket) {
    auto option = [&](int name) {
        BOOL value = -1;
        int len = sizeof value;
        const SOCKET s = static_cast<SOCKET>(socket.native());
        return getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &len) == 0 ? value : -1;
    };
    // Unshared means reuse off and exclusive use on; a failed query gives -1, which fits neither
    // and so reports sharing.
    return option(SO_REUSEADDR) != FALSE || option(SO_EXCLUSIVEADDRUSE) != TRUE;
}

bool readable_within(const net::Socket& socket, int timeout_ms) {
    WSAPOLLFD entry{static_cast<SOCKET>(socket.native()), POLLRDNORM, 0};
    return WSAPoll(&entry, 1, timeout_ms) != 0;
}

}  // namespace tolvaro::testing
