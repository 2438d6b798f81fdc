#pragma once

#include "net/socket.hpp"

#include <cstdint>
#include <optional>
#include <vector>

// Who is at the other end of a loopback connection the server accepted: the
// operating system's TCP table names the peer socket's owner (its user on
// Linux, its process on both).
namespace tolvaro::server::peer_owner {

// Both ends of an accepted IPv4 connection; addresses as the socket calls
// give them (network byte order), ports in host order.
struct Endpoints {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
    bool operator==(const Endpoints&) const = default;
};

// Nothing when the socket has no peer any more.
std::optional<Endpoints> endpoints_of(const net::Socket& connection);

// True only when the peer socket is known to belong to this process's user;
// a peer that has gone, or whose owner cannot be read, is not.
bool same_user(const Endpoints& connection);

// A process id, as the platform numbers them.
using ProcessKey = std::uint64_t;

// For each connection, in order, the process that holds its peer socket,
// nothing where that cannot be told. One read of the tables for all of them.
std::vector<std::optional<ProcessKey>> owning_processes(const std::vector<Endpoints>& connections);

}  // namespace tolvaro::server::peer_owner
