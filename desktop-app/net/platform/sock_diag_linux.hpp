#pragma once

// The kernel's socket diagnostics (NETLINK_SOCK_DIAG): one TCP-table query
// sent on a socket of its own, read without touching the sockets it lists.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

namespace tolvaro::net::sock_diag {

struct TcpRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A query of the TCP sockets of `family` in `states` (a mask of 1 << state);
// `flags` adds NLM_F_DUMP for a listing rather than one socket's look-up.
inline TcpRequest tcp_request(int family, std::uint32_t states, std::uint16_t flags = 0) {
    TcpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    return request;
}

// The netlink socket a query is sent on, closed with it; each receive waits
// at most the time-out given.
class Channel {
public:
    explicit Channel(long timeout_microseconds)
        : _fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (_fd < 0) return;
        timeval timeout{timeout_microseconds / 1'000'000, timeout_microseconds % 1'000'000};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        if (_fd >= 0) ::close(_fd);
    }

    // False when the socket could not be made or the kernel took no query.
    bool send(const TcpRequest& request) const {
        if (_fd < 0) return false;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(_fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >=
               0;
    }
    // The bytes of one reply datagram, or -1 (time-out, error).
    ssize_t receive(void* buffer, std::size_t size) const { return _fd < 0 ? -1 : ::recv(_fd, buffer, size, 0); }

private:
    int _fd;
};

}  // namespace tolvaro::net::sock_diag
