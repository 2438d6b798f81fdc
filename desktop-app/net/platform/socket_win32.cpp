/*
 * Implements an owned TCP socket over Winsock, reporting failures through the return value and an
 * optional error text. A usable handle comes from tcp(), which starts Winsock on first use, or
 * from accept(), which wraps one incoming connection. A server binds and then listens, in the
 * order listen_on runs the steps; a client connects and then uses send_all and recv_some. The
 * destructor, move assignment and abort() all go through close(), which marks the object invalid,
 * so a handle is not closed twice.
 */
#include "net/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace tolvaro::net {
namespace {

// Winsock is started once and never cleaned up: WSACleanup at static
// destruction would pull sockets from under detached connection threads, and
// the system releases everything at process exit anyway.
int start_winsock() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

// 0 when Winsock is usable, else WSAStartup's error code.
int ensure_winsock() {
    // The static is initialised once even when several threads arrive together, and a failed start
    // is remembered too, not tried again.
    static const int result = start_winsock();
    return result;
}

// The default argument is evaluated at the call, before the text is built, so allocating strings
// cannot disturb the error code being reported.
void set_error(std::string* error, const char* what, int err = WSAGetLastError()) {
    if (error) *error = std::string(what) + ": WSA error " + std::to_string(err);
}

// INVALID (-1) converts to the same bits as INVALID_SOCKET, so both sentinels agree.
SOCKET raw(Socket::Native h) { return static_cast<SOCKET>(h); }

bool make_address(const std::string& host, std::uint16_t port, sockaddr_in& addr, std::string* error) {
    ZeroMemory(&addr, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (InetPtonA(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "invalid IPv4 address: " + host;
        return false;
    }
    return true;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the socket and leave the object invalid.
    if (this != &other) {
        close();
        _handle = other.release();
    }
    return *this;
}

void Socket::close() {
    if (_handle != INVALID) {
        closesocket(raw(_handle));
        _handle = INVALID;
    }
}

Socket Socket::tcp(std::string* error) {
    if (int err = ensure_winsock()) {
        // WSAStartup returns its code directly instead of leaving it for WSAGetLastError, so it is
        // passed on explicitly.
        set_error(error, "WSAStartup", err);
        return Socket();
    }
    // Child processes do not inherit the handle; an inherited copy could keep a port held after
    // close() here.
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        set_error(error, "socket");
        return Socket();
    }
    return Socket(static_cast<Native>(s));
}

Socket Socket::listen_on(const std::string& host, std::uint16_t port, int backlog, std::string* error) {
    Socket s = tcp(error);
    // The chain stops at the first failing step, so `error` keeps that step's text, and `s` closes
    // its handle on the way out.
    if (!s.valid() || !s.bind(host, port, error) || !s.listen(backlog, error)) return Socket();
    return s;
}

bool Socket::bind(const std::string& host, std::uint16_t port, std::string* error) {
    // Exclusive use keeps any other process, even one asking for address
    // reuse, off a port that is held; SO_REUSEADDR is never set.
    BOOL exclusive = TRUE;
    // The option has to be set before ::bind to govern it.
    setsockopt(raw(_handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in addr;
    if (!make_address(host, port, addr, error)) return false;
    if (::bind(raw(_handle), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        set_error(error, "bind");
        return false;
    }
    return true;
}

bool Socket::listen(int backlog, std::string* error) {
    if (::listen(raw(_handle), backlog) != 0) {
        set_error(error, "listen");
        return false;
    }
    return true;
}

bool Socket::set_nonblocking(bool on, std::string* error) {
    u_long mode = on ? 1 : 0;
    if (ioctlsocket(raw(_handle), FIONBIO, &mode) != 0) {
        set_error(error, "ioctlsocket");
        return false;
    }
    return true;
}

std::uint16_t Socket::local_port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    // After a bind to port 0 this tells which port the system picked; 0 as a result means the
    // query failed.
    if (getsockname(raw(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

Socket Socket::accept(std::string* peer_ip, std::string* error) const {
    sockaddr_in addr{};
    int len = sizeof addr;
    SOCKET s = ::accept(raw(_handle), reinterpret_cast<sockaddr*>(&addr), &len);
    if (s == INVALID_SOCKET) {
        set_error(error, "accept");
        return Socket();
    }
    if (peer_ip) {
        char buf[INET_ADDRSTRLEN] = {};
        InetNtopA(AF_INET, &addr.sin_addr, buf, sizeof buf);
        *peer_ip = buf;
    }
    return Socket(static_cast<Native>(s));
}

bool Socket::connect(const std::string& host, std::uint16_t port, double timeout_seconds, std::string* error) {
    sockaddr_in addr;
    if (!make_address(host, port, addr, error) || !set_nonblocking(true, error)) return false;
    if (::connect(raw(_handle), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // On a non-blocking socket WSAEWOULDBLOCK means the attempt is under way; any other code
        // is final.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            set_error(error, "connect");
            return false;
        }
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(raw(_handle), &writable);
        FD_SET(raw(_handle), &failed);
        // Splits the seconds into whole seconds and microseconds: 2.5 becomes 2 and 500000.
        timeval tv{static_cast<long>(timeout_seconds), static_cast<long>((timeout_seconds - long(timeout_seconds)) * 1e6)};
        // Winsock ignores the first argument. A completed connection makes the socket writable, a
        // failed one puts it in the exception set, and 0 means the time ran out.
        int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready <= 0 || FD_ISSET(raw(_handle), &failed)) {
            if (error) *error = ready == 0 ? "connect: timed out" : "connect: refused";
            return false;
        }
    }
    return set_nonblocking(false, error);
}

bool Socket::set_timeouts(double recv_seconds, double send_seconds) {
    // Windows takes these options as a DWORD of milliseconds, not a timeval: 1.5 becomes 1500.
    DWORD r = static_cast<DWORD>(recv_seconds * 1000), s = static_cast<DWORD>(send_seconds * 1000);
    return setsockopt(raw(_handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r) == 0 &&
           setsockopt(raw(_handle), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&s), sizeof s) == 0;
}

bool Socket::send_all(std::string_view data, std::string* error) {
    while (!data.empty()) {
        int n = ::send(raw(_handle), data.data(), static_cast<int>(data.size()), 0);
        if (n == SOCKET_ERROR) {
            set_error(error, "send");
            return false;
        }
        // send may take only part of the data: if 4 of 10 bytes go, the loop continues with the
        // other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long Socket::recv_some(char* buffer, std::size_t size, std::string* error) {
    int n = ::recv(raw(_handle), buffer, static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        set_error(error, "recv");
        return -1;
    }
    return n;
}

void Socket::shutdown_both() {
    if (valid()) ::shutdown(raw(_handle), SD_BOTH);
}

void Socket::shutdown_send() {
    if (valid()) ::shutdown(raw(_handle), SD_SEND);
}

void Socket::abort() {
    if (!valid()) return;
    // Linger switched on with zero seconds turns the following close into a reset, so it must be
    // set before close().
    linger option{1, 0};
    setsockopt(raw(_handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
    close();
}

bool send_oneshot(const std::string& host, std::uint16_t port, std::string_view message, double timeout_seconds) {
    Socket s = Socket::tcp();
    if (!s.valid() || !s.connect(host, port, timeout_seconds)) return false;
    s.set_timeouts(timeout_seconds, timeout_seconds);
    // True means the system accepted every byte, not that the peer has read them; the destructor
    // closes the socket on each path.
    return s.send_all(message);
}

}  // namespace tolvaro::net
