#include "support/refusing_port.hpp"

#include <stdexcept>

namespace tolvaro::testing {

// The product's bind is exclusive on Windows: nobody else takes the port.
RefusingPort::RefusingPort(std::uint16_t port) {
    _socket = net::Socket::tcp();
    if (!_socket.valid() || !_socket.bind("127.0.0.1", port) || (_port = _socket.local_port()) == 0) {
        _socket.close();
        _port = 0;
    }
}

RefusingPort::RefusingPort() : RefusingPort(0) {
    if (!held()) throw std::runtime_error("refusing port: cannot bind");
}

}  // namespace tolvaro::testing
