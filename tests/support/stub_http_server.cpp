#include "support/stub_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <stdexcept>

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace tolvaro::testing {

struct StubHttpServer::Impl {
    int listen_fd = -1;
};

namespace {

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

std::string StubRequest::param(const std::string& name) const {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(pos, end - pos);
        std::size_t eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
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

StubHttpServer::StubHttpServer(Handler handler) : _impl(std::make_unique<Impl>()), _handler(std::move(handler)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
        throw std::runtime_error("stub server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    _impl->listen_fd = fd;
    _acceptor = std::thread([this] { _accept_loop(); });
}

StubHttpServer::~StubHttpServer() {
    _stopping = true;
    if (_acceptor.joinable()) _acceptor.join();
    ::close(_impl->listen_fd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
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
    _connections = 0;
}

void StubHttpServer::set_keep_alive(bool on) { _keep_alive = on; }

void StubHttpServer::set_connection_delay_ms(int ms) { _connection_delay_ms = ms; }

std::size_t StubHttpServer::connection_count() const { return _connections; }

void StubHttpServer::_accept_loop() {
    while (!_stopping) {
        pollfd pfd{_impl->listen_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        int fd = ::accept4(_impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++_connections;
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, fd] { _serve(fd); });
    }
}

void StubHttpServer::_serve(int fd) {
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto pause = [this](int ms) {
        for (int waited = 0; waited < ms && !_stopping; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    pause(_connection_delay_ms);
    boost::beast::flat_buffer buffer;
    for (;;) {
        // An idle kept-alive connection must not hold up the destructor.
        while (buffer.size() == 0 && !_stopping) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 20) != 0) break;
        }
        if (_stopping) break;
        http::request<http::string_body> req;
        http::read(sock, buffer, req, ec);
        if (ec) return;

        StubRequest in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        auto q = in.target.find('?');
        in.path = in.target.substr(0, q);
        in.query = q == std::string::npos ? "" : in.target.substr(q + 1);
        for (const auto& field : req) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in.headers[name] = std::string(field.value());
        }
        in.body = req.body();

        Handler handler;
        {
            std::lock_guard lock(_mutex);
            _requests.push_back(in);
            handler = _handler;
        }
        StubResponse out = handler ? handler(in) : StubResponse{404, {}, "", 0};
        pause(out.delay_ms);

        const bool keep = _keep_alive && req.keep_alive();
        http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
        for (const auto& [name, value] : out.headers) res.set(name, value);
        res.keep_alive(keep);
        res.body() = out.body;
        res.prepare_payload();
        http::write(sock, res, ec);
        if (ec || !keep) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace tolvaro::testing
