// A local client of the server as another process, optionally as another
// user (it must start as root for that):
//   tolvaro-test-peer-client [--uid N] request METHOD PATH [BODY]
//       prints the reply's status, a line feed and its body (status 0: none)
//   tolvaro-test-peer-client [--uid N] exec PROGRAM [ARGS...]
//   tolvaro-test-peer-client hold COUNT
//       opens COUNT connections that each send half a request head and wait,
//       then prints "refused=R reset=S incomplete=I open=O" once no reply has
//       come for a while, and keeps the connections until it is ended
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The Host headers in request() and hold() spell this port out, so they have to change with it.
constexpr int SERVER_PORT = 5000;
constexpr int QUIET_MS = 2000;  // no reply for this long: the refusals are all in
constexpr int IO_TIMEOUT_MS = 15000;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// The order matters: once setuid() has given up root, the groups could no longer be changed. The
// uid also serves as the group id.
bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

// A failed connection is reported as status 0 on standard output, and the exit code stays 0, so
// callers must read the output.
int request(const std::string& method, const std::string& path, const std::string& body) {
    int fd = connect_server();
    if (fd < 0) {
        std::printf("0\n");
        return 0;
    }
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: localhost:5000\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The limit applies to each wait, not to the whole reply. Reading normally ends when the
        // server closes the connection.
        if (::poll(&pfd, 1, IO_TIMEOUT_MS) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // In "HTTP/1.1 200" the status begins at offset 9 and the text is 12 characters long. Anything
    // shorter counts as no reply.
    int status = reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
    std::size_t head_end = reply.find("\r\n\r\n");
    std::printf("%d\n%s", status, head_end == std::string::npos ? "" : reply.c_str() + head_end + 4);
    return 0;
}

// A whole 503: its status line, a Content-Length and exactly that much body.
bool whole_refusal(const std::string& reply) {
    if (reply.rfind("HTTP/1.0 503 ", 0) != 0) return false;
    std::size_t head_end = reply.find("\r\n\r\n");
    std::size_t length_at = reply.find("\r\nContent-Length: ");
    // A Content-Length found behind the end of the head belongs to the body and does not count.
    if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) return false;
    // 18 is the length of "\r\nContent-Length: ", line break and space included.
    std::size_t length = std::strtoul(reply.c_str() + length_at + 18, nullptr, 10);
    // With the head ending at 60 and a length of 20, the reply must have exactly 84 bytes. Fewer
    // means it was cut off, more means stray data.
    return reply.size() == head_end + 4 + length;
}

// Does not return: after printing the counts it holds the sockets until the process is ended.
int hold(int count) {
    struct Connection {
        int fd;
        std::string data;
        bool ended = false, reset = false;
    };
    std::vector<Connection> connections;
    for (int i = 0; i < count; ++i) {
        int fd = connect_server();
        // Failed connections are left out, so the four counts can add up to less than COUNT.
        if (fd < 0) continue;
        // The blank line that would end the head is missing, so the server has to keep waiting for
        // the rest.
        const char head[] = "GET /index.html HTTP/1.1\r\nHost: localhost:5000\r\n";
        ::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
        connections.push_back({fd, {}});
    }
    using Clock = std::chrono::steady_clock;
    auto last_event = Clock::now();
    while (Clock::now() - last_event < std::chrono::milliseconds(QUIET_MS)) {
        std::vector<pollfd> fds;
        // Runs parallel to `fds`, so index i means the same connection in both. The pointers stay
        // valid because `connections` no longer grows.
        std::vector<Connection*> open;
        for (auto& c : connections)
            if (!c.ended) {
                fds.push_back({c.fd, POLLIN, 0});
                open.push_back(&c);
            }
        if (fds.empty()) break;
        // The short wait lets the loop test the quiet time again; a timeout does not count as an
        // event.
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            last_event = Clock::now();
            if (n > 0) {
                open[i]->data.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // Both an orderly close and an error end the connection, but only ECONNRESET marks it
            // as reset.
            open[i]->ended = true;
            open[i]->reset = n < 0 && errno == ECONNRESET;
        }
    }
    int refused = 0, reset = 0, incomplete = 0, still_open = 0;
    for (const auto& c : connections) {
        // The order decides: a reset counts as one even if a whole 503 arrived before it. A
        // connection with some data that is still open counts as incomplete.
        if (c.reset)
            ++reset;
        else if (c.ended && whole_refusal(c.data))
            ++refused;
        else if (c.ended || !c.data.empty())
            ++incomplete;
        else
            ++still_open;
    }
    std::printf("refused=%d reset=%d incomplete=%d open=%d\n", refused, reset, incomplete, still_open);
    // Output to a pipe is buffered and this process does not exit by itself, so without the flush
    // the reader would wait for the line forever.
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--uid") {
        if (!become(static_cast<uid_t>(std::strtoul(args[1].c_str(), nullptr, 10)))) {
            std::perror("setuid");
            return 2;
        }
        // With the option removed, the commands below find their words at the same positions
        // either way.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() >= 3 && args[0] == "request") return request(args[1], args[2], args.size() > 3 ? args[3] : "");
    if (args.size() >= 2 && args[0] == "exec") {
        std::vector<char*> exec_args;
        for (std::size_t i = 1; i < args.size(); ++i) exec_args.push_back(args[i].data());
        // execv() needs a null pointer at the end of the list. It does not search PATH, so PROGRAM
        // must be a path, and it returns only on failure.
        exec_args.push_back(nullptr);
        ::execv(exec_args[0], exec_args.data());
        std::perror("execv");
        return 127;
    }
    if (args.size() == 2 && args[0] == "hold") return hold(std::atoi(args[1].c_str()));
    std::fprintf(stderr, "usage: see the top of peer_client_main.cpp\n");
    return 2;
}
