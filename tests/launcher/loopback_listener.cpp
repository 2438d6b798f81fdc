#include "launcher/loopback_listener.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace tolvaro::testing {

// Without a valid socket no thread starts and listening() is false, which callers check first.
LoopbackListener::LoopbackListener(std::uint16_t port, Mode mode)
    : _mode(mode), _socket(net::Socket::listen_on("127.0.0.1", port, 64)) {
    // Non-blocking, so the accept loop notices the stop within one pause.
    if (_socket.valid() && _socket.set_nonblocking(true)) _acceptor = std::thread([this] { _accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
    _stopping = true;
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        // The threads are moved out under the lock but joined without it: a worker may still need
        // the mutex to record its request, and would otherwise never end.
        workers.swap(_workers);
    }
    for (auto& t : workers) t.join();
}

std::vector<LoopbackListener::Request> LoopbackListener::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

void LoopbackListener::_accept_loop() {
    while (!_stopping) {
        net::Socket client = _socket.accept();
        if (!client.valid()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Workers rely on blocking reads with a timeout, not on polling.
        client.set_nonblocking(false);
        std::lock_guard lock(_mutex);
        _workers.emplace_back([this, c = std::move(client)]() mutable { _serve(std::move(c)); });
    }
}

void LoopbackListener::_serve(net::Socket client) {
    // The short 0.1 s timeout brings a waiting worker back to alive() often enough to notice a
    // stop.
    client.set_timeouts(0.1, 2.0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto alive = [&] { return !_stopping && std::chrono::steady_clock::now() < deadline; };
    std::string data;
    char buffer[4096];
    Request request;
    bool have_request = false;
    while (alive()) {
        long n = client.recv_some(buffer, sizeof buffer);
        if (n == 0) return;  // the client closed first: nothing left to do
        if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
        auto end = data.find("\r\n\r\n");
        if (!have_request && end != std::string::npos) {
            std::istringstream head(data.substr(0, end));
            std::string line;
            std::getline(head, line);
            std::istringstream(line) >> request.method >> request.target;
            while (std::getline(head, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string name = line.substr(0, colon), value = line.substr(colon + 1);
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                // For a value of blanks only, the search gives npos and the whole value is erased.
                value.erase(0, value.find_first_not_of(' '));
                request.headers[name] = value;
            }
            std::size_t length = request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
            // The 4 is the length of the blank line's "\r\n\r\n". With the head ending at 100 and
            // a length of 2, 106 bytes are needed; until then the head is parsed again on the next
            // pass, with the same result.
            if (data.size() < end + 4 + length) continue;
            request.body = data.substr(end + 4, length);
            have_request = true;
            {
                // Recorded before the reply is sent, so a client that has its answer finds the
                // request in requests().
                std::lock_guard lock(_mutex);
                _requests.push_back(request);
            }
            auto reply = [&](const char* status, const std::string& type, const std::string& body) {
                client.send_all(std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
            };
            if (_mode == Mode::answer) {
                if (request.method == "POST")
                    reply("200 OK", "application/json", R"({"status": "success"})");
                else if (request.target == "/api/identity")
                    reply("200 OK", "application/json", R"({"app":"tolvaro","role":"server"})");
                else
                    reply("404 Not Found", "text/html", "<html>404</html>");
            } else if (_mode == Mode::foreign_404) {
                reply("404 Not Found", "text/html", "<html><body>Not Found</body></html>");
            } else if (_mode == Mode::foreign_200) {
                reply("200 OK", "application/json", R"({"app":"other","status":"ok"})");
            } else if (_mode == Mode::garbage) {
                client.send_all("SSH-2.0-OpenSSH_9.2\r\n\r\n");
            }
            // Silent: keep reading until the client gives up and closes.
        }
    }
}

}  // namespace tolvaro::testing
