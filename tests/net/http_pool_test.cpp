// The process-wide connection pool behind http_request: connections are
// reused across requests and threads, and a slow or failing exchange never
// holds up the others.
#include "net/http_client.hpp"

#include "keep_alive_calls.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace tolvaro;
using namespace tolvaro::testing;

TEST(ConnectionPool, RequestsInTurnShareOneConnection) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    std::vector<long> opened;
    for (int i = 0; i < 5; ++i) {
        net::HttpResponse r = get(server.base_url() + "/n" + std::to_string(i));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "\"/n" + std::to_string(i) + "\"");
        opened.push_back(r.new_connections);
    }
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(opened, (std::vector<long>{1, 0, 0, 0, 0}));
}

TEST(ConnectionPool, ConcurrentCallersOpenOnlyWhatTheyNeedAndReuseItLater) {
    StubHttpServer server([](const StubRequest& r) {
        StubResponse out = echo_path(r);
        out.delay_ms = 40;  // long enough for the four to overlap
        return out;
    });
    server.set_keep_alive(true);
    std::atomic<int> failures{0};
    concurrent_gets(server.base_url(), 4, 1, failures);
    const std::size_t first = server.connection_count();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 4u);
    // Later rounds of the same width find the idle connections.
    concurrent_gets(server.base_url(), 4, 5, failures);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.connection_count(), first);
    EXPECT_EQ(server.request_count(), 24u);
}

TEST(ConnectionPool, ConnectionsAreKeptPerHost) {
    StubHttpServer a(echo_path), b(echo_path);
    a.set_keep_alive(true);
    b.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(get(a.base_url() + "/a").ok);
        ASSERT_TRUE(get(b.base_url() + "/b").ok);
    }
    EXPECT_EQ(a.connection_count(), 1u);
    EXPECT_EQ(b.connection_count(), 1u);
}

TEST(ConnectionPool, WithoutReuseEveryRequestHasItsOwnConnection) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) {
        net::HttpResponse r = get(server.base_url() + "/x", false);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.new_connections, 1);
    }
    EXPECT_EQ(server.connection_count(), 3u);
    // ...and leaves nothing behind for the next one to reuse.
    EXPECT_EQ(get(server.base_url() + "/y").new_connections, 1);
}

// A request that must not reuse takes no pooled connection either: the
// connection of the requests around it stays theirs. Linux only: Wine's
// WinHTTP keeps one pool for the whole process, whatever the session, so a
// request without reuse there takes the idle connection and closes it.
TEST(ConnectionPool, RequestWithoutReuseLeavesThePooledConnectionAlone) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    for (bool reuse : {true, false, true}) ASSERT_TRUE(get(server.base_url() + "/p", reuse).ok);
    EXPECT_EQ(carriers(server), (std::vector<std::size_t>{1, 2, 1}));
}

// A connection whose reply was not read to its end must never carry the
// next request. Linux only: under Wine the aborted connection stays open
// unread, and the stand-in cannot end its send of the rest of the reply.
TEST(ConnectionPool, AbortedTransferLeavesNoHalfReadConnectionBehind) {
    StubHttpServer server([](const StubRequest& r) {
        if (r.path == "/big") return StubResponse{200, {}, std::string(1 << 20, 'x'), 0};
        return echo_path(r);
    });
    server.set_keep_alive(true);
    ASSERT_TRUE(get(server.base_url() + "/first").ok);
    net::HttpRequest aborting;
    aborting.url = server.base_url() + "/big";
    aborting.on_data = [](std::string_view) { return false; };
    net::HttpResponse aborted = net::http_request(aborting);
    EXPECT_TRUE(aborted.aborted) << aborted.error;
    net::HttpResponse after = get(server.base_url() + "/after");
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "\"/after\"");
}

TEST(ConnectionPool, PeerThatClosesAfterEachReplyIsAskedOnFreshConnections) {
    StubHttpServer server(echo_path);  // "Connection: close" on every reply
    for (int i = 0; i < 3; ++i) {
        net::HttpResponse r = get(server.base_url() + "/c");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(server.connection_count(), 3u);
}

// One pool thread drives every exchange: a reply that is held back must not
// hold up another caller's request, and its time-out still ends it.
TEST(ConnectionPool, HeldReplyDoesNotHoldUpOtherRequestsAndStillTimesOut) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    StubHttpServer server([&](const StubRequest& r) {
        if (r.path == "/held") {
            std::unique_lock lock(mutex);
            // Bounded, so that a fault cannot hang the suite.
            released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        }
        return echo_path(r);
    });
    server.set_keep_alive(true);

    net::HttpResponse held;
    std::thread slow([&] {
        net::HttpRequest request;
        request.url = server.base_url() + "/held";
        request.timeout_seconds = 1.5;
        held = net::http_request(request);
    });
    // Wait until the held request is inside the handler.
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    for (int i = 0; i < 3; ++i) {
        net::HttpResponse r = get(server.base_url() + "/quick");
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.body, "\"/quick\"");
    }
    bool still_held;
    {
        std::lock_guard lock(mutex);
        still_held = !released;
    }
    EXPECT_TRUE(still_held);  // the quick ones finished while /held waited
    slow.join();
    EXPECT_FALSE(held.ok);
    EXPECT_TRUE(held.timed_out) << held.error;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
}

TEST(ConnectionPool, FailuresKeepTheirTextAndLeaveThePoolWorking) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    net::HttpResponse refused = get("http://127.0.0.1:9/none");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());

    net::HttpRequest aborting;
    aborting.url = server.base_url() + "/abort";
    aborting.on_data = [](std::string_view) { return false; };
    net::HttpResponse aborted = net::http_request(aborting);
    EXPECT_FALSE(aborted.ok);
    EXPECT_TRUE(aborted.aborted);

    net::HttpResponse after = get(server.base_url() + "/after");
    EXPECT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.body, "\"/after\"");
}

// Many threads at once through the one pool: the case ThreadSanitizer checks.
TEST(ConnectionPool, ManyThreadsAtOnceAllGetTheirOwnReplies) {
    StubHttpServer server(echo_path);
    server.set_keep_alive(true);
    std::atomic<int> failures{0};
    concurrent_gets(server.base_url(), 16, 10, failures);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.request_count(), 160u);
    EXPECT_LE(server.connection_count(), 16u);  // the first round's, reused by the nine after it
}
