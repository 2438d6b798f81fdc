/*
 * Holds a loopback port with a socket that is bound but never listens, until the destructor closes
 * it.
 */
#include "support/refusing_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvaro::testing {

RefusingPort::RefusingPort() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks one, and getsockname writes it back here.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (_fd >= 0) ::close(_fd);
        throw std::runtime_error("refusing port: cannot bind");
    }
    _port = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(_fd); }

}  // namespace tolvaro::testing
