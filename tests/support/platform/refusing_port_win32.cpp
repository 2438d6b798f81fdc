#include "support/refusing_port.hpp"

#include <stdexcept>

namespace tolvaro::testing {

// The product's bind is exclusive on Windows: nobody else takes the port.
RefusingPort::RefusingPort() {
    std::string error;
    _socket = net::Socket::tcp(&error);
    if (!_socket.valid() || !_socket.bind("127.0.0.1", 0, &error) || (_port = _socket.local_port()) == 0)
        throw std::runtime_error("refusing port: cannot bind: " + error);
}

}  // namespace tolvaro::testing
