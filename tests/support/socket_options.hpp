#pragma once

#include "net/socket.hpp"

namespace tolvaro::testing {

// Whether `socket` carries an option that lets another socket take its port
// while it holds it: SO_REUSEPORT on Linux; on Windows SO_REUSEADDR, or the
// lack of SO_EXCLUSIVEADDRUSE (without it another process asking for reuse
// could still bind the port).
bool shares_its_port(const net::Socket& socket);

}  // namespace tolvaro::testing
