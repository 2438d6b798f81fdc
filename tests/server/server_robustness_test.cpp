// What hostile or broken clients cannot do to the running server: malformed
// and oversized requests, silent and trickling clients, connection floods,
// and random bytes.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

using namespace tolvaro::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// A raw client socket that stays open until it goes out of scope.
struct OpenConnection {
    // release() hands the descriptor over to this object, so the destructor below is what closes
    // it.
    OpenConnection() : fd(static_cast<int>(connect_loopback(5000).release())) {}
    ~OpenConnection() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice. Deleting it also rules out moves, which is why
    // the flood test holds its connections through unique_ptr.
    OpenConnection(const OpenConnection&) = delete;
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a false result;
    // otherwise SIGPIPE would end the test process. True means at least one byte was taken, not
    // the whole string.
    bool send(const std::string& data) const { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) > 0; }
    // Reads until the server closes, `timeout` passes or (when given) `until`
    // has arrived; empty when nothing came.
    std::string read_all(std::chrono::milliseconds timeout, const std::string& until = "") const {
        std::string data;
        auto deadline = Clock::now() + timeout;
        char buf[4096];
        while (Clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            // The deadline can pass between the loop check and here, and a negative timeout would
            // make poll wait forever, hence the floor of 1 ms. A timeout or an interrupted poll
            // goes back to the deadline check.
            if (::poll(&pfd, 1, std::max(left, 1)) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed, and the bytes read so far are still returned.
            if (n <= 0) {
                closed = true;
                break;
            }
            data.append(buf, static_cast<std::size_t>(n));
            // Searches everything gathered so far, so a marker split over two reads is found.
            // Leaving here does not set `closed`.
            if (!until.empty() && data.find(until) != std::string::npos) break;
        }
        return data;
    }
    int fd = -1;
    mutable bool closed = false;
};

// GoogleTest builds a new fixture for each test, so connections held or floods sent in one test
// meet a fresh `server` in the next.
class ServerRobustness : public ::testing::Test {
protected:
    // The deployment's project, so that a pushed session is handed out again.
    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body, so no test runs against a server that did
        // not start.
        ASSERT_TRUE(server.start({{"SUPABASE_URL", "http://127.0.0.1:9"}, {"SUPABASE_ANON_KEY", "k"}})) << server.output();
    }
    // Asks for a complete 200 reply on the session route: a server that still accepts connections
    // but no longer answers them does not pass.
    bool responsive() { return raw_exchange(make_request("GET", "/api/session"), 10s).status == 200; }
    ServerUnderTest server;
};

TEST_F(ServerRobustness, MalformedRequestsGetStandardErrors) {
    struct Case {
        std::string request;
        int status;
    };
    // The two 431 rows put their 20000 bytes once in a header and once in the target, so both
    // parts of the head are bounded. The 413 rows send no body, so the declared length alone must
    // decide; 9999999999 exceeds 32 bits and still has to count as too large, not as malformed.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},  // no version
        {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost:5000\r\n", 400},  // ends before the head does
        {"GET / HTTP/2.0\r\nHost: localhost:5000\r\n\r\n", 400},
        {"BREW / HTTP/1.1\r\nHost: localhost:5000\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"POST /api/session HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 100000\r\n\r\n", 413},
        {"POST /api/launch-capture HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 9999999999\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        RawReply reply = raw_exchange(c.request, 10s);
        EXPECT_EQ(reply.status, c.status) << c.request.substr(0, 80);
        EXPECT_EQ(reply.header("Content-Type"), "text/html;charset=utf-8") << c.request.substr(0, 80);
    }
    EXPECT_TRUE(responsive());
}

TEST_F(ServerRobustness, OversizedBodyIsRefusedBeforeItIsSent) {
    // Stored first so that the last check can tell whether a refused push changed the session.
    raw_exchange(make_request("POST", "/api/session", {}, R"({"access_token": "a", "user_id": "b"})"));
    // The client announces a large body and sends none of it: the refusal comes at once.
    OpenConnection client;
    ASSERT_TRUE(client.send("POST /api/session HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: 70000\r\n\r\n"));
    auto start = Clock::now();
    // Stops at the blank line that ends the reply's head, so the elapsed time does not depend on
    // when the server closes.
    std::string reply = client.read_all(10s, "\r\n\r\n");  // then this side closes first
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 413");
    EXPECT_LT(Clock::now() - start, 5s);

    // A chunked body is bounded as it arrives.
    std::string chunked = "POST /api/session HTTP/1.1\r\nHost: localhost:5000\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Hex 400 is 1024 bytes, so 80 chunks make 81920. No single chunk is large: the sum has to be
    // counted. The closing zero chunk keeps the body well formed, which leaves its size as the
    // reason for the 413.
    for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(raw_exchange(chunked).status, 413);
    EXPECT_EQ(json::parse(raw_exchange(make_request("GET", "/api/session")).body)["access_token"], "a");
}

TEST_F(ServerRobustness, SilentClientIsDisconnected) {
    OpenConnection silent;
    ASSERT_GE(silent.fd, 0);
    EXPECT_TRUE(responsive()) << "other clients are served meanwhile";
    auto start = Clock::now();
    EXPECT_EQ(silent.read_all(40s), "") << "no reply to a client that sent nothing";
    // read_all returns an empty string on a timeout too; only `closed` shows that the server hung
    // up.
    EXPECT_TRUE(silent.closed);
    EXPECT_LT(Clock::now() - start, 30s);
}

TEST_F(ServerRobustness, TricklingClientCannotHoldItsThread) {
    OpenConnection slow;
    // Sends the request line without the blank line that ends a head, so the server has to keep
    // waiting.
    ASSERT_TRUE(slow.send("GET /index.html HTTP/1.1\r\n"));
    auto start = Clock::now();
    std::string reply;
    // One header byte every 300 ms never completes the head in time.
    while (Clock::now() - start < 60s && !slow.closed) {
        // The bytes extend one unfinished header line. A timeout that restarts with every byte
        // would not fire here; the head needs a limit on its total time.
        if (!slow.send("X")) break;
        // Also sets the pace: without a marker to look for, read_all lasts the full 300 ms unless
        // the server closes.
        reply += slow.read_all(300ms);
    }
    EXPECT_LT(Clock::now() - start, 45s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 408") << reply;
    EXPECT_TRUE(responsive());
}

TEST_F(ServerRobustness, ConnectionFloodDegradesToRefusals) {
    constexpr int FLOOD = 400;
    constexpr int PER_PROCESS = 96;  // this process's share of the 256 threads
    std::vector<std::unique_ptr<OpenConnection>> flood;
    for (int i = 0; i < FLOOD; ++i) flood.push_back(std::make_unique<OpenConnection>());
    // Beyond its process's bound, connections are answered with 503 at once.
    int refused = 0;
    for (auto& c : flood) {
        // An admitted connection stays silent and costs the full 20 ms, about 2 s for 96 of them;
        // a refused one returns as soon as the server closes it.
        std::string reply = c->read_all(c->closed ? 0ms : 20ms);
        if (reply.starts_with("HTTP/1.0 503")) ++refused;
    }
    // With 400 connections and 96 places, 304 refusals are the most allowed and 284 the fewest.
    // More than 304 would mean that the process got less than its share.
    EXPECT_GE(refused, FLOOD - PER_PROCESS - 20);
    EXPECT_LE(refused, FLOOD - PER_PROCESS);
    flood.clear();
    // The server needs time to notice the closed connections and free their places, so early
    // refusals are retried.
    EXPECT_TRUE(wait_until([&] { return responsive(); }, 30s));
    EXPECT_TRUE(server.process().running());
}

TEST_F(ServerRobustness, OneProcessWithManySlowConnectionsCannotTakeTheServer) {
    // Another process opens 500 connections that never finish their head.
    constexpr int ATTACK = 500;
    constexpr int PER_PROCESS = 96;
    const std::string log = utf8_string(server.root() / "attacker.log");
    ChildProcess attacker({bin_path("tolvaro-test-peer-client"), "hold", std::to_string(ATTACK)}, {}, "", log);
    // Waits for the newline, not just for some output, so that sscanf does not parse a
    // half-written line.
    ASSERT_TRUE(wait_until([&] { return read_file(log).find('\n') != std::string::npos; }, 120s)) << read_file(log);
    // Starting at -1 keeps a field that was not parsed from passing for a count of zero.
    int refused = -1, reset = -1, incomplete = -1, still_open = -1;
    ASSERT_EQ(std::sscanf(read_file(log).c_str(), "refused=%d reset=%d incomplete=%d open=%d", &refused, &reset,
                          &incomplete, &still_open),
              4)
        << read_file(log);
    // Every refusal was a whole 503 reply, none a reset; the rest stay held.
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_LE(still_open, PER_PROCESS);
    // With at most 96 still open, at least 404 of the 500 must have been refused.
    EXPECT_EQ(refused + still_open, ATTACK);

    // While those are held, this process is served every time.
    ASSERT_TRUE(attacker.running());
    int served = 0;
    constexpr int REQUESTS = 50;
    for (int i = 0; i < REQUESTS; ++i) served += raw_exchange(make_request("GET", "/api/session"), 10s).status == 200;
    EXPECT_EQ(served, REQUESTS);
    // Had the process ended earlier, the 50 served requests would prove nothing about a server
    // under load.
    EXPECT_TRUE(attacker.running()) << "the attack lasted through the requests";
}

TEST_F(ServerRobustness, RandomBytesNeverStopTheServer) {
    // The fixed seed repeats the same edits on every run of a build, so a failure can be
    // reproduced.
    std::mt19937 rng(20261220);
    const std::string seeds[] = {
        make_request("GET", "/api/session"),
        make_request("POST", "/api/session", {"Origin: http://localhost:5000"}, R"({"access_token": "t", "user_id": "u"})"),
        make_request("GET", "/shared/../index.html?x=%2e%2e"),
        "POST /api/session HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
    };
    auto deadline = Clock::now() + 60s;
    int sent = 0;
    for (int i = 0; i < 300 && Clock::now() < deadline; ++i, ++sent) {
        std::string request = seeds[rng() % std::size(seeds)];
        int edits = 1 + static_cast<int>(rng() % 8);
        // Erasing or cutting can empty the request, and `rng() % 0` would be undefined.
        for (int e = 0; e < edits && !request.empty(); ++e) {
            std::size_t at = rng() % request.size();
            switch (rng() % 4) {
            case 0: request[at] = static_cast<char>(rng() % 256); break;
            case 1: request.erase(at, 1 + rng() % 8); break;
            case 2: request.insert(at, std::string(1 + rng() % 16, static_cast<char>(rng() % 256))); break;
            default: request = request.substr(0, at); break;
            }
        }
        // Every tenth request drops its edits and becomes 0 to 511 purely random bytes.
        if (i % 10 == 0) {
            request.resize(rng() % 512);
            for (char& ch : request) ch = static_cast<char>(rng() % 256);
        }
        // The reply is ignored, as garbage may get one or none; what counts is that the server
        // survives.
        raw_exchange(request, 5s);
    }
    // Guards against a server that stalls: if each exchange used up its 5 s, only about 12 would
    // fit into the 60 s.
    EXPECT_GT(sent, 50);
    EXPECT_TRUE(server.process().running());
    EXPECT_TRUE(responsive());
}

}  // namespace
