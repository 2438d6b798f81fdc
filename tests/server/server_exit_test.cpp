// The server's end while its detached connection threads still work.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr int ROUNDS = 3;
constexpr int CLIENTS = 64;
const std::string HALF_REQUEST = "GET /api/session HTTP/1.1\r\nHost: localhost:5000\r\n";

// Client sockets, closed when this goes.
struct Clients {
    ~Clients() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

}  // namespace

// At the stop, connection threads are inside requests: half of them complete
// while the process ends (a reply with its date, a log line), half never do.
// The process ends at once, with its status, neither waiting for the silent
// clients nor crashing in what static destructors would take away.
TEST(ServerExit, RequestsInFlightAtTheStopNeitherHoldNorBreakTheEnd) {
    for (int round = 0; round < ROUNDS; ++round) {
        ServerUnderTest server;
        ASSERT_TRUE(server.start()) << server.output();
        Clients clients;
        for (int i = 0; i < CLIENTS; ++i) {
            int fd = static_cast<int>(connect_loopback(5000).release());
            ASSERT_GE(fd, 0);
            clients.fds.push_back(fd);
            ASSERT_GT(::send(fd, HALF_REQUEST.data(), HALF_REQUEST.size(), MSG_NOSIGNAL), 0);
        }
        const auto stop = std::chrono::steady_clock::now();
        ASSERT_GT(server.process().pid(), 0);  // kill(-1) would reach every process
        ::kill(server.process().pid(), SIGTERM);
        // Spread over the few milliseconds the process takes to end.
        for (int i = 0; i < CLIENTS; i += 2) {
            ::send(clients.fds[i], "\r\n", 2, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200us);
        }
        EXPECT_EQ(server.process().wait(20s), 0) << "round " << round << "\n" << server.output();
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s) << "round " << round;
    }
}
