/*
 * Runs blocking IPv4 TCP over POSIX calls, one descriptor per Socket, with INVALID standing for
 * none. A server starts with listen_on, which chains tcp, bind and listen, and then accepts; a
 * client goes from tcp through connect to send_all and recv_some. Failures come back as false, -1
 * or an invalid Socket, with a text in the error string if the caller passed one. connect makes
 * the descriptor non-blocking for its wait and blocking again on success, because the transfer
 * calls count on blocking mode, bounded by set_timeouts.
 */
#include "net/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tolvaro::net {
namespace {

// The default argument reads errno at the call, so call this directly after the failed function,
// before anything else can change errno.
void set_error(std::string* error, const char* what, int err = errno) {
    if (error) *error = std::string(what) + ": " + std::strerror(err);
}

bool make_address(const std::string& host, std::uint16_t port, sockaddr_in& addr, std::string* error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text passes: inet_pton returns 0 for a name such as "localhost", and
    // nothing is looked up.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "invalid IPv4 address: " + host;
        return false;
    }
    return true;
}

// 2.5 becomes 2 s and 500000 us. Zero or less gives an all-zero timeval, which the socket time-out
// options take as no limit.
timeval to_timeval(double seconds) {
    timeval tv{};
    if (seconds > 0) {
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
        // A tiny bound such as 1e-7 s truncates to zero and would turn into an endless wait, so it
        // is raised to 1 us.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    return tv;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        _handle = other.release();
    }
    return *this;
}

void Socket::close() {
    if (_handle != INVALID) {
        ::close(static_cast<int>(_handle));
        // Descriptor numbers are reused, so a second close must find INVALID rather than a number
        // that may by then belong to another file.
        _handle = INVALID;
    }
}

Socket Socket::tcp(std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) set_error(error, "socket");
    return Socket(fd < 0 ? INVALID : fd);
}

Socket Socket::listen_on(const std::string& host, std::uint16_t port, int backlog, std::string* error) {
    Socket s = tcp(error);
    // The chain stops at the first failing step, so the error text is that step's.
    if (!s.valid() || !s.bind(host, port, error) || !s.listen(backlog, error)) return Socket();
    return s;
}

bool Socket::bind(const std::string& host, std::uint16_t port, std::string* error) {
    // On POSIX systems SO_REUSEADDR only lets a port be bound over connections
    // that linger in TIME_WAIT; a second bind or listen while a socket listens
    // on the port still fails, so the port locks keep working. Without it, a
    // server restarted within a minute of answering anything would find its
    // own old connections in the way and take itself for a running instance.
    // (The Windows form never sets it: there it would let two processes share.)
    int reuse = 1;
    ::setsockopt(static_cast<int>(_handle), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr;
    if (!make_address(host, port, addr, error)) return false;
    if (::bind(static_cast<int>(_handle), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        set_error(error, "bind");
        return false;
    }
    return true;
}

bool Socket::listen(int backlog, std::string* error) {
    if (::listen(static_cast<int>(_handle), backlog) != 0) {
        set_error(error, "listen");
        return false;
    }
    return true;
}

bool Socket::set_nonblocking(bool on, std::string* error) {
    int fd = static_cast<int>(_handle);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        set_error(error, "fcntl");
        return false;
    }
    return true;
}

// After binding port 0 this tells which port the system picked; 0 means the query failed or
// nothing is bound.
std::uint16_t Socket::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

Socket Socket::accept(std::string* peer_ip, std::string* error) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(static_cast<int>(_handle), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        set_error(error, "accept");
        return Socket();
    }
    if (peer_ip) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
        *peer_ip = buf;
    }
    return Socket(fd);
}

bool Socket::connect(const std::string& host, std::uint16_t port, double timeout_seconds, std::string* error) {
    sockaddr_in addr;
    if (!make_address(host, port, addr, error)) return false;
    if (!set_nonblocking(true, error)) return false;
    int fd = static_cast<int>(_handle);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS means the handshake goes on in the background; an rc of 0 means it is already
    // done and needs no wait.
    if (rc != 0 && errno != EINPROGRESS) {
        set_error(error, "connect");
        return false;
    }
    if (rc != 0) {
        // A signal ends poll early: wait again for what is left of the bound.
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
            // Rounded up so that 0.4 ms left still waits 1 ms, and held at 0 or more because poll
            // takes a negative time-out as endless.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ready = ::poll(&pfd, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            if (error) *error = "connect: timed out";
            return false;
        }
        if (ready < 0) {
            set_error(error, "poll");
            return false;
        }
        // Writable only means the attempt has ended, refused or not. The outcome is in SO_ERROR,
        // not errno, hence the explicit code passed below.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            set_error(error, "connect", soerr);
            return false;
        }
    }
    return set_nonblocking(false, error);
}

// Each bound covers a single receive or send call, so a send_all that needs several sends can take
// longer in total.
bool Socket::set_timeouts(double recv_seconds, double send_seconds) {
    int fd = static_cast<int>(_handle);
    timeval r = to_timeval(recv_seconds), s = to_timeval(send_seconds);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s) == 0;
}

bool Socket::send_all(std::string_view data, std::string* error) {
    int fd = static_cast<int>(_handle);
    while (!data.empty()) {
        // The kernel may take only part: of 10 bytes it may accept 4, and the loop sends the other
        // 6. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that
        // would end the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, "send");
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// 0 means the peer has finished sending; -1 covers errors and an expired receive time-out.
long Socket::recv_some(char* buffer, std::size_t size, std::string* error) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(_handle), buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        set_error(error, "recv");
        return -1;
    }
}

// The descriptor stays open and owned, so its number cannot be reused until close.
void Socket::shutdown_both() {
    if (valid()) ::shutdown(static_cast<int>(_handle), SHUT_RDWR);
}

void Socket::shutdown_send() {
    if (valid()) ::shutdown(static_cast<int>(_handle), SHUT_WR);
}

void Socket::abort() {
    if (!valid()) return;
    // Lingering on for zero seconds makes close drop unsent data and reset the connection, so this
    // must be set before close.
    linger option{1, 0};
    ::setsockopt(static_cast<int>(_handle), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close();
}

// True means the kernel took the whole message, not that the peer read it.
bool send_oneshot(const std::string& host, std::uint16_t port, std::string_view message, double timeout_seconds) {
    Socket s = Socket::tcp();
    if (!s.valid() || !s.connect(host, port, timeout_seconds)) return false;
    s.set_timeouts(timeout_seconds, timeout_seconds);
    return s.send_all(message);
}

}  // namespace tolvaro::net
