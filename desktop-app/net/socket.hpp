#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaro::net {

// An owned IPv4 TCP socket; closed when it goes out of scope. Every listening
// socket of the product is made here, so the port locks (which rely on a
// second bind failing while the port is held) follow one rule per platform.
class Socket {
public:
    using Native = std::intptr_t;
    static constexpr Native INVALID = -1;

    Socket() = default;
    explicit Socket(Native handle) : _handle(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept : _handle(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A new IPv4 stream socket, or an invalid one (with `error` set).
    static Socket tcp(std::string* error = nullptr);

    // Creates, binds (exclusively where the platform needs it) and listens.
    static Socket listen_on(const std::string& host, std::uint16_t port, int backlog,
                            std::string* error = nullptr);

    bool valid() const { return _handle != INVALID; }
    Native native() const { return _handle; }
    Native release() {
        Native h = _handle;
        _handle = INVALID;
        return h;
    }
    void close();

    bool bind(const std::string& host, std::uint16_t port, std::string* error = nullptr);
    bool listen(int backlog, std::string* error = nullptr);
    bool set_nonblocking(bool on, std::string* error = nullptr);
    std::uint16_t local_port() const;

    // Accepts one connection; invalid when none is pending (non-blocking) or on error.
    Socket accept(std::string* peer_ip = nullptr, std::string* error = nullptr) const;

    // Connects with a bound on the wait; the socket stays blocking afterwards.
    bool connect(const std::string& host, std::uint16_t port, double timeout_seconds,
                 std::string* error = nullptr);

    // Per-call bounds for blocking reads and writes (0 means none).
    bool set_timeouts(double recv_seconds, double send_seconds);

    bool send_all(std::string_view data, std::string* error = nullptr);
    // Bytes read, 0 when the peer closed, -1 on error or time-out.
    long recv_some(char* buffer, std::size_t size, std::string* error = nullptr);
    void shutdown_both();
    // Ends the sending direction only: the peer reads the whole reply, then EOF.
    void shutdown_send();
    // Closes with a reset instead of a FIN, so this side keeps no TIME_WAIT
    // entry for the port (for peers that are given up on).
    void abort();

private:
    Native _handle = INVALID;
};

// Sends "show\n"-style one-shot messages: connect, send all, close.
bool send_oneshot(const std::string& host, std::uint16_t port, std::string_view message,
                  double timeout_seconds);

}  // namespace tolvaro::net
