#pragma once

#include "net/socket.hpp"

#include <cstdint>
#include <string>

namespace tolvaro::testing {

// A loopback port where connections are refused for as long as this lives:
// the socket is bound (without address reuse) but never listens, so neither a
// listener nor an outgoing connection of another process can take the port
// meanwhile, as they could a port that was merely closed.
class RefusingPort {
public:
    // An ephemeral port; throws when none can be bound.
    RefusingPort();
    // A given port; held() tells whether it could be bound (a connection of
    // an earlier test that lingers in TIME_WAIT can keep it for a while).
    explicit RefusingPort(std::uint16_t port);

    bool held() const { return _port != 0; }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return _port; }
    // "http://127.0.0.1:<port>"
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    net::Socket _socket;
    std::uint16_t _port = 0;
};

}  // namespace tolvaro::testing
