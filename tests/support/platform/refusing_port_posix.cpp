#include "support/refusing_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tolvaro::testing {

// Bound by hand: the product's POSIX bind asks for SO_REUSEADDR, with which
// Linux would let another socket bind the port while this one only holds it.
RefusingPort::RefusingPort(std::uint16_t port) {
    _socket = net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = static_cast<int>(_socket.native());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        _socket.close();
        return;
    }
    _port = ntohs(addr.sin_port);
}

RefusingPort::RefusingPort() : RefusingPort(0) {
    if (!held()) throw std::runtime_error("refusing port: cannot bind");
}

}  // namespace tolvaro::testing
