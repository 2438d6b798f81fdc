/*
 * Serves canned HTTP replies to tests from a loopback port, recording what clients send. The
 * acceptor thread hands each connection to a worker thread, which parses a request, stores a copy,
 * asks the handler for a reply and writes it, looping while the connection is kept alive. _mutex
 * guards the handler, the recorded requests, the list of open sockets and the worker list, while
 * the flags and counters are atomic. Shutdown relies on _stopping being set first, because the
 * waits and loops here watch it.
 */
#include "support/stub_http_server.hpp"

#include "support/socket_options.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace http = boost::beast::http;

namespace tolvaro::testing {
namespace {

constexpr int STOP_POLL_MS = 50;

// An escape counts only when two characters follow the percent sign: "%41" becomes "A", while a
// cut-off "%4" at the end is copied as it stands.
std::string percent_decode(const std::string& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%' && i + 2 < in.size()) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

// Names are compared after decoding and the first match wins, so "a=1&a=2" gives "1" for "a". A
// parameter without '=' gives "", the same as an absent one.
std::string StubRequest::param(const std::string& name) const {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        std::size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
        // For "q=a&sl=en" the pairs start at 0 and 4; after the last one pos is 10, past the size
        // of 9, which ends the loop.
        pos = end + 1;
    }
    return {};
}

StubResponse StubResponse::json(int status, std::string body) {
    StubResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    r.body = std::move(body);
    return r;
}

// Port 0 lets the system choose, so the real port is read back afterwards. The thread starts last:
// a failed listen throws while there is nothing to join.
StubHttpServer::StubHttpServer(Handler handler) : _handler(std::move(handler)) {
    std::string error;
    _listener = net::Socket::listen_on("127.0.0.1", 0, 128, &error);
    if (!_listener.valid()) throw std::runtime_error("stub server: cannot listen: " + error);
    _port = _listener.local_port();
    _acceptor = std::thread([this] { _accept_loop(); });
}

// The acceptor is joined before the workers are collected, so no worker can be added after the
// swap.
StubHttpServer::~StubHttpServer() {
    _stopping = true;
    // One connection of its own wakes the blocked accept, which then sees the flag.
    net::send_oneshot("127.0.0.1", _port, "", 5.0);
    if (_acceptor.joinable()) _acceptor.join();
    _listener.close();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        workers.swap(_workers);
        // Reads of idle kept-alive connections end here instead of waiting for the client.
        for (net::Socket* open : _open) open->shutdown_both();
    }
    // Joined without the lock, since a worker needs _mutex to take itself off _open before it
    // ends.
    for (auto& t : workers) t.join();
}

void StubHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(_mutex);
    _handler = std::move(handler);
}

std::size_t StubHttpServer::request_count() const {
    std::lock_guard lock(_mutex);
    return _requests.size();
}

std::vector<StubRequest> StubHttpServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void StubHttpServer::clear_requests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
    // Connections accepted from now on are numbered from 1 again, while one still open keeps its
    // old number.
    _connections = 0;
}

// Read for each reply, so a change also affects connections already open.
void StubHttpServer::set_keep_alive(bool on) { _keep_alive = on; }

void StubHttpServer::set_connection_delay_ms(int ms) { _connection_delay_ms = ms; }

std::size_t StubHttpServer::connection_count() const { return _connections; }

void StubHttpServer::_accept_loop() {
    while (!_stopping) {
        net::Socket connection = _listener.accept();
        if (!connection.valid() || _stopping) continue;
        // Incremented before use, so the first connection gets 1, and counted before its worker
        // starts or its delay runs.
        const std::size_t index = ++_connections;
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, index, c = std::move(connection)]() mutable { _serve(std::move(c), index); });
    }
}

namespace {

// Reads one request through Beast's parser; `pending` holds what arrived
// beyond it (the next request on a kept-alive connection). False when the
// peer closed or sent something that is not HTTP.
bool read_request(net::Socket& sock, const std::atomic<bool>& stopping, std::string& pending,
                  http::request<http::string_body>& out) {
    http::request_parser<http::string_body> parser;
    // Without eager parsing, put would stop after the header even when body bytes are already in
    // the buffer.
    parser.eager(true);
    char buffer[16384];
    boost::system::error_code ec;
    for (;;) {
        while (!pending.empty() && !parser.is_done()) {
            std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            // An incomplete message is no failure: the unused bytes stay in pending until more
            // arrive.
            if (ec == http::error::need_more) ec = {};
            if (ec) return false;
            pending.erase(0, used);
            // The parser can do nothing with these bytes alone; leaving the loop reads more
            // instead of spinning.
            if (used == 0) break;
        }
        if (parser.is_done()) break;
        // Wine's shutdown does not end a read blocked on another thread, so
        // reads wait in short steps and see the server stopping.
        while (!readable_within(sock, STOP_POLL_MS))
            if (stopping) return false;
        long n = sock.recv_some(buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) {
            // A kept-alive connection closed between requests: Beast would
            // take the end of nothing for a whole (empty) request.
            if (!parser.got_some()) return false;
            // Tells the parser that no more will come. A request cut off midway is an error here,
            // so it is never handed on as complete.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) return false;
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    out = parser.release();
    return true;
}

}  // namespace

void StubHttpServer::_serve(net::Socket sock, std::size_t index) {
    {
        std::lock_guard lock(_mutex);
        // Checked under the lock that the destructor takes after setting the flag: a worker either
        // registers in time to have its socket shut down, or leaves here.
        if (_stopping) return;
        _open.push_back(&sock);
    }
    // Sleeps in 5 ms steps so that a long delay does not hold up the destructor.
    auto pause = [this](int ms) {
        for (int waited = 0; waited < ms && !_stopping; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    pause(_connection_delay_ms);
    std::string pending;
    for (;;) {
        http::request<http::string_body> req;
        if (_stopping || !read_request(sock, _stopping, pending, req)) break;

        StubRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        auto q = in.target.find('?');
        in.path = in.target.substr(0, q);
        in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A repeated header keeps its last value.
            in.headers[name] = std::string(field.value());
        }
        in.body = req.body();
        in.connection = index;

        // The request is recorded before the handler runs, so the handler can already find it in
        // requests(). The handler is copied and called without the lock, so it may use the
        // server's own methods; calls from different connections can overlap.
        Handler handler;
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(in);
            handler = _handler;
        }
        StubResponse out = handler ? handler(in) : StubResponse{404, {}, "", 0};
        pause(out.delay_ms);

        // The delay applies to every kind of reply. After it, drop takes precedence over raw, and
        // raw over a normal reply; both end the connection.
        if (out.drop) break;
        if (!out.raw.empty()) {
            sock.send_all(out.raw);
            break;
        }
        std::string body = out.body;
        if (!out.chunks.empty()) {
            body.clear();
            for (const auto& c : out.chunks) body += c;
        }
        // Both sides must agree: the server's setting and what the request's version and
        // Connection header allow.
        const bool keep = _keep_alive && req.keep_alive();
        http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
        for (const auto& [name, value] : out.headers) res.insert(name, value);
        res.keep_alive(keep);
        res.body() = body;
        res.prepare_payload();
        std::ostringstream wire;
        wire << res;
        const std::string text = wire.str();
        bool sent = true;
        if (out.chunks.empty()) {
            sent = sock.send_all(text);
        } else {
            // The body is the tail of the serialized text, so cutting its length off leaves the
            // header. Chunks "ab" and "cde" give Content-Length 5, and the header goes out first
            // without the last 5 bytes.
            sent = sock.send_all(std::string_view(text).substr(0, text.size() - body.size()));
            for (const auto& c : out.chunks) {
                pause(out.chunk_pause_ms);
                if (!sent || _stopping) break;
                sent = sock.send_all(c);
            }
        }
        if (!sent || _stopping || !keep) break;
    }
    sock.shutdown_both();
    std::lock_guard lock(_mutex);
    // The pointer must leave _open before sock is destroyed, or the destructor could shut down a
    // dead socket.
    _open.erase(std::find(_open.begin(), _open.end(), &sock));
}

}  // namespace tolvaro::testing
