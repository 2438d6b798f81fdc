#pragma once

#include "net/socket.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvaro::single_instance {

inline constexpr const char* LOCK_HOST = "127.0.0.1";
inline constexpr std::uint16_t LOCK_PORT = 51477;
inline constexpr int LOCK_BACKLOG = 5;
inline constexpr std::string_view POKE_MESSAGE = "show\n";
inline constexpr double DEFAULT_POKE_TIMEOUT = 1.5;

// The listening, non-blocking lock socket, or nothing when another process
// already holds the port. Holding the socket is holding the lock.
std::optional<net::Socket> try_acquire_lock();

// Pokes the running engine; true when the poke was delivered. Logs nothing.
bool signal_existing_instance(double timeout = DEFAULT_POKE_TIMEOUT);

// Whether a process listens on the lock's address, as the system's socket
// table lists it: nothing is bound or connected, so an engine starting at
// that moment still gets its lock and a running one is not poked.
bool lock_held();

}  // namespace tolvaro::single_instance
