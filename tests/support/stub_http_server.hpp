#pragma once

#include "net/socket.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvaro::testing {

struct StubRequest {
    std::string method;
    std::string target;  // as sent
    std::string path;    // target without the query
    std::string query;   // after '?', undecoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::size_t connection = 0;  // which accepted connection carried it (1 for the first)

    // The query parameter `name`, percent-decoded ('+' as space); "" if absent.
    std::string param(const std::string& name) const;
};

struct StubResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delay_ms = 0;  // wait before answering (latency, time-outs)
    // The body in pieces, each sent after a pause (a slow but steady peer);
    // `body` is then ignored and Content-Length counts every piece.
    std::vector<std::string> chunks;
    int chunk_pause_ms = 0;
    // Sent instead of a reply, as it stands, before the connection closes:
    // bytes that are not HTTP, or a reply cut short.
    std::string raw;
    // The connection closes at once, without a byte of reply (a peer that
    // drops the request, as a reset does).
    bool drop = false;

    static StubResponse json(int status, std::string body);
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port and a thread per
// connection, on the product's own sockets: one request per connection, or
// with keep-alive on as many as the client sends. Stands in for outside
// services.
class StubHttpServer {
public:
    using Handler = std::function<StubResponse(const StubRequest&)>;

    explicit StubHttpServer(Handler handler);
    ~StubHttpServer();
    StubHttpServer(const StubHttpServer&) = delete;
    StubHttpServer& operator=(const StubHttpServer&) = delete;

    std::uint16_t port() const { return _port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    void set_handler(Handler handler);

    // Keep-alive: connections stay open for further requests (off: each
    // reply says "Connection: close", as before).
    void set_keep_alive(bool on);
    // A wait before a new connection's first request is read: what the
    // handshakes of a real network cost.
    void set_connection_delay_ms(int ms);
    // Connections accepted since the start or the last clear_requests().
    std::size_t connection_count() const;

    std::size_t request_count() const;
    std::vector<StubRequest> requests() const;
    void clear_requests();

private:
    void _accept_loop();
    void _serve(net::Socket connection, std::size_t index);

    net::Socket _listener;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _keep_alive{false};
    std::atomic<int> _connection_delay_ms{0};
    std::atomic<std::size_t> _connections{0};
    mutable std::mutex _mutex;
    Handler _handler;
    std::vector<StubRequest> _requests;
    // Connections being served, so that stopping can end their reads.
    std::vector<net::Socket*> _open;
    std::vector<std::thread> _workers;
    std::thread _acceptor;
};

}  // namespace tolvaro::testing
