#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

    // The query parameter `name`, percent-decoded ('+' as space); "" if absent.
    std::string param(const std::string& name) const;
};

struct StubResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delay_ms = 0;  // wait before answering (latency, time-outs)

    static StubResponse json(int status, std::string body);
};

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port, a thread per
// connection, one request per connection. Stands in for outside services.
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

    std::size_t request_count() const;
    std::vector<StubRequest> requests() const;
    void clear_requests();

private:
    void _accept_loop();
    void _serve(int fd);

    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    Handler _handler;
    std::vector<StubRequest> _requests;
    std::vector<std::thread> _workers;
    std::thread _acceptor;
};

}  // namespace tolvaro::testing
