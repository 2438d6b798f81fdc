#pragma once

#include "net/socket.hpp"

namespace tolvaro::testing {

// Whether `socket` carries an option that lets another socket take its port
// while it holds it: SO_REUSEPORT on Linux; on Windows SO_REUSEADDR, or the
// lack of SO_EXCLUSIVEADDRUSE (without it another process asking for reuse
// could still bind the port).
bool shares_its_port(const net::Socket& socket);

// Whether a read of `socket` would not block (bytes, the peer's close or an
// error are waiting), after waiting up to `timeout_ms` for it.
bool readable_within(const net::Socket& socket, int timeout_ms);

}  // namespace tolvaro::testing
