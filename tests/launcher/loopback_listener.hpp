#pragma once

#include "net/socket.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvaro::testing {

// A stand-in on a fixed loopback port that records each HTTP request and
// then answers it as Tolvaro's server would (its identity, 200 to a POST),
// answers as another program would (404 to everything, or 200 with a page of
// its own), stays silent, or sends bytes that are not HTTP. It always
// lets the client close first, so the port is left without TIME_WAIT entries
// and the next test can bind it at once.
class LoopbackListener {
public:
    enum class Mode { answer, foreign_404, foreign_200, silent, garbage };
    struct Request {
        std::string method, target, body;
        std::map<std::string, std::string> headers;  // names in lower case
    };

    // `port` 0 picks an ephemeral one.
    LoopbackListener(std::uint16_t port, Mode mode);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const { return _socket.valid(); }
    std::uint16_t port() const { return _socket.local_port(); }
    std::vector<Request> requests() const;

private:
    void _accept_loop();
    void _serve(net::Socket client);

    Mode _mode;
    net::Socket _socket;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    std::vector<Request> _requests;
    std::vector<std::thread> _workers;
    std::thread _acceptor;
};

}  // namespace tolvaro::testing
