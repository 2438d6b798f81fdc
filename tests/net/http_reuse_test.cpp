// Connection reuse as the peer sees it, the same for both forms of the HTTP
// client: the stand-in tells which of its connections carried each request,
// which holds where the client cannot count the connections it opened.
#include "net/http_client.hpp"

#include "keep_alive_calls.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaro;
using namespace tolvaro::testing;

TEST(HttpConnectionReuse, RequestsInTurnShareOneConnection) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    for (int i = 0; i < 5; ++i) {
        net::HttpResponse r = get(server.base_url() + "/n" + std::to_string(i));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "\"/n" + std::to_string(i) + "\"");
    }
    EXPECT_EQ(carriers(server), (std::vector<std::size_t>{1, 1, 1, 1, 1}));
}

TEST(HttpConnectionReuse, WithoutReuseEachRequestHasAConnectionOfItsOwnAndLeavesNoneBehind) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        net::HttpResponse r = get(server.base_url() + "/x", false);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "\"/x\"");
    }
    // The next request that may reuse finds nothing to reuse.
    ASSERT_TRUE(get(server.base_url() + "/y").ok);
    EXPECT_EQ(carriers(server), (std::vector<std::size_t>{1, 2, 3, 4}));
}

TEST(HttpConnectionReuse, PeerThatClosesAfterEachReplyIsAskedOnFreshConnections) {
    StubHttpServer server(echo_path);  // "Connection: close" on every reply
    for (int i = 0; i < 3; ++i) {
        net::HttpResponse r = get(server.base_url() + "/c" + std::to_string(i));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "\"/c" + std::to_string(i) + "\"");
    }
    EXPECT_EQ(carriers(server), (std::vector<std::size_t>{1, 2, 3}));
}

// A connection whose reply did not arrive in time must never carry the
// next request: that one would read the old reply.
TEST(HttpConnectionReuse, TimedOutExchangeLeavesNoHalfReadConnectionBehind) {
    StubHttpServer server([](const StubRequest& r) {
        if (r.path == "/late") return StubResponse{200, {}, "late", 1500};
        return echo_path(r);
    });
    server.set_keep_alive(true);
    ASSERT_TRUE(get(server.base_url() + "/first").ok);
    net::HttpRequest hurried;
    hurried.url = server.base_url() + "/late";
    hurried.timeout_seconds = 0.3;
    net::HttpResponse timed_out = net::http_request(hurried);
    EXPECT_TRUE(timed_out.timed_out) << timed_out.error;
    net::HttpResponse after = get(server.base_url() + "/after");
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "\"/after\"");
}

TEST(HttpConnectionReuse, ConcurrentCallersGetTheirOwnRepliesAndLaterRoundsReuseTheConnections) {
    constexpr int THREADS = 8;
    StubHttpServer server([](const StubRequest& r) {
        StubResponse out = echo_path(r);
        out.delay_ms = 40;  // long enough for the callers to overlap
        return out;
    });
    server.set_keep_alive(true);
    std::atomic<int> failures{0};
    concurrent_gets(server.base_url(), THREADS, 1, failures);
    const std::size_t first = server.connection_count();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, static_cast<std::size_t>(THREADS));
    concurrent_gets(server.base_url(), THREADS, 4, failures);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.request_count(), 5u * THREADS);
    EXPECT_EQ(server.connection_count(), first);  // the first round's, found idle by the rounds after it
}
