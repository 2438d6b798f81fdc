// The HTTP client's contract, the same for both of its forms (libcurl on
// Linux, WinHTTP on Windows), against loopback stand-ins.
#include "net/http_client.hpp"
#include "net/socket.hpp"
#include "support/refusing_port.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tolvaro::net;
using tolvaro::testing::RefusingPort;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

// Long enough that a bound which does not work shows as a test that never
// ends (CTest's time-out), so no assertion has to time anything.
constexpr int STALL_MS = 10 * 60 * 1000;

std::vector<std::string> pieces(int count, std::size_t size) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// A listener whose accept queue holds one connection that nobody accepts:
// the kernel drops further connection requests, so they stay pending.
struct FullListener {
    FullListener() : listener(Socket::listen_on("127.0.0.1", 0, 0)), queued(Socket::tcp()) {
        if (listener.valid()) queued.connect("127.0.0.1", listener.local_port(), 5.0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener.local_port()) + "/"; }
    Socket listener, queued;
};

// A peer that answers one request with a body far beyond any bound (200 MB,
// announced or not, or chunked) and counts what it got sent before the
// client gave up. Its writes wait a bounded time, so a client that leaves
// the connection open unread ends it too.
class FloodingPeer {
public:
    enum class Framing { length, until_close, chunked };
    static constexpr std::size_t BODY_BYTES = 200u * 1000 * 1000;

    explicit FloodingPeer(Framing framing) : _listener(Socket::listen_on("127.0.0.1", 0, 4)), _framing(framing) {
        _thread = std::thread([this] { _serve(); });
    }
    ~FloodingPeer() {
        _stopping = true;
        // Ends a wait in accept when no client came.
        Socket wake = Socket::tcp();
        wake.connect("127.0.0.1", _listener.local_port(), 1.0);
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_listener.local_port()) + "/"; }
    // Body bytes handed to the socket (an upper bound of what the client can have read).
    std::size_t sent() const { return _sent; }

private:
    void _serve() {
        Socket peer = _listener.accept();
        if (!peer.valid() || _stopping) return;
        peer.set_timeouts(0.2, 2.0);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !_stopping) {
            const long n = peer.recv_some(buffer, sizeof buffer);
            if (n == 0) return;
            if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (_framing == Framing::length) reply += "Content-Length: " + std::to_string(BODY_BYTES) + "\r\n";
        if (_framing == Framing::chunked) reply += "Transfer-Encoding: chunked\r\n";
        reply += "Connection: close\r\n\r\n";
        if (!peer.send_all(reply)) return;
        const std::string block(64 * 1024, 'x');
        std::string framed = block;
        if (_framing == Framing::chunked) framed = "10000\r\n" + block + "\r\n";
        while (_sent < BODY_BYTES && !_stopping) {
            _sent += block.size();
            if (!peer.send_all(framed)) return;
        }
    }

    Socket _listener;
    Framing _framing;
    std::atomic<bool> _stopping{false};
    std::atomic<std::size_t> _sent{0};
    std::thread _thread;
};

// What may sit in the two sides' socket buffers on top of what was read.
constexpr std::size_t SOCKET_BUFFER_SLACK = 32u * 1024 * 1024;

}  // namespace

TEST(HttpClient, SendsMethodHeadersBodyAndReadsTheReply) {
    StubHttpServer stub([](const StubRequest& r) {
        StubResponse out = StubResponse::json(201, "{\"echo\":\"" + r.body + "\"}");
        out.headers.emplace_back("X-Seen", r.headers.count("apikey") ? r.headers.at("apikey") : "none");
        return out;
    });
    HttpRequest req;
    req.method = "POST";
    req.url = stub.base_url() + "/rest/v1/words?select=" + url_encode("word,id") + "&q=" + url_encode("ç ş");
    req.headers = {{"apikey", "k1"}, {"Content-Type", "application/json"}};
    req.body = "abc";
    req.user_agent = "TolvaroTest/1";
    HttpResponse res = http_request(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "{\"echo\":\"abc\"}");
    EXPECT_EQ(res.header("x-seen"), "k1");
    EXPECT_EQ(res.header("CONTENT-TYPE"), "application/json; charset=utf-8");

    auto seen = stub.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/rest/v1/words");
    EXPECT_EQ(seen.param("select"), "word,id");
    EXPECT_EQ(seen.param("q"), "ç ş");
    EXPECT_EQ(seen.headers.at("user-agent"), "TolvaroTest/1");
}

TEST(HttpClient, ErrorStatusIsAReplyNotATransportFailure) {
    StubHttpServer stub([](const StubRequest&) { return StubResponse::json(404, "{\"title\":\"No Definitions\"}"); });
    HttpResponse res = http_request({.url = stub.base_url() + "/x"});
    EXPECT_TRUE(res.ok);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"title\":\"No Definitions\"}");
}

TEST(HttpClient, FollowsRedirects) {
    StubHttpServer stub([](const StubRequest& r) {
        if (r.path == "/old") return StubResponse{302, {{"Location", "/new"}}, "", 0};
        return StubResponse{200, {}, "moved here", 0};
    });
    HttpResponse res = http_request({.url = stub.base_url() + "/old"});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "moved here");
}

TEST(HttpClient, TimeOutEndsWithinItsBound) {
    StubHttpServer stub([](const StubRequest&) { return StubResponse{200, {}, "late", 3000}; });
    auto start = std::chrono::steady_clock::now();
    HttpResponse res = http_request({.url = stub.base_url() + "/slow", .timeout_seconds = 0.3});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(res.timed_out);
    EXPECT_FALSE(res.error.empty());
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(HttpClient, RefusedConnectionIsAFailureWithText) {
    HttpResponse res = http_request({.url = "http://127.0.0.1:1/", .timeout_seconds = 2});
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(res.error.empty());
}

TEST(HttpClient, StreamingSinkCanAbort) {
    StubHttpServer stub([](const StubRequest&) { return StubResponse{200, {}, std::string(1 << 20, 'x'), 0}; });
    std::size_t got = 0;
    HttpRequest req{.url = stub.base_url() + "/big"};
    req.buffer_size = 256 * 1024;
    req.on_data = [&](std::string_view chunk) {
        got += chunk.size();
        return got < 100000;
    };
    HttpResponse res = http_request(req);
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(res.aborted);
    EXPECT_TRUE(res.body.empty());
    EXPECT_GE(got, 100000u);
}

TEST(HttpClient, QueryEncoding) {
    EXPECT_EQ(url_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(build_query({{"client", "gtx"}, {"q", "Hi there"}}), "client=gtx&q=Hi%20there");
}

TEST(HttpClient, EachBoundEndsTheExchangeOnItsOwn) {
    // Nothing else bounds these exchanges: a bound that is not kept stalls the test.
    FullListener full;
    ASSERT_TRUE(full.listener.valid());
    HttpResponse connect = http_request({.url = full.url(), .timeout_seconds = 0, .connect_timeout_seconds = 0.5});
    EXPECT_FALSE(connect.ok);
    EXPECT_TRUE(connect.timed_out) << connect.error;

    StubHttpServer silent([](const StubRequest&) { return StubResponse{200, {}, "never", STALL_MS}; });
    HttpResponse read = http_request({.url = silent.base_url() + "/", .timeout_seconds = 0, .read_timeout_seconds = 0.5});
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.timed_out) << read.error;

    // A body that keeps coming, but not within the whole bound.
    StubHttpServer trickle([](const StubRequest&) {
        StubResponse r;
        r.chunks = pieces(2000, 10);
        r.chunk_pause_ms = 100;
        return r;
    });
    HttpResponse whole = http_request({.url = trickle.base_url() + "/", .timeout_seconds = 1.0, .read_timeout_seconds = 5});
    EXPECT_FALSE(whole.ok);
    EXPECT_TRUE(whole.timed_out) << whole.error;
}

TEST(HttpClient, SteadyBodyLongerThanTheReadBoundArrivesWholeThroughTheSink) {
    const auto parts = pieces(15, 1000);
    StubHttpServer steady([&](const StubRequest&) {
        StubResponse r;
        r.chunks = parts;
        r.chunk_pause_ms = 200;  // 3 s in all, never 2 s without a byte
        return r;
    });
    std::string received;
    int calls = 0;
    // libcurl samples the speed once a second, so a bound of one second can
    // expire at the first sample; two leave room for the sampling.
    HttpRequest req{.url = steady.base_url() + "/", .timeout_seconds = 60, .read_timeout_seconds = 2.0};
    req.buffer_size = 1024;
    req.on_data = [&](std::string_view chunk) {
        received += chunk;
        ++calls;
        return chunk.size() <= 1024u;
    };
    HttpResponse res = http_request(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(received, joined(parts));
    EXPECT_GE(calls, 15);  // handed over as it came, never more than a buffer at once
    EXPECT_TRUE(res.body.empty());
}

TEST(HttpClient, RedirectsOnlyWhenAskedOnlyOverHttpAndNotForEver) {
    StubHttpServer other([](const StubRequest& r) { return StubResponse{200, {{"X-Final", "yes"}}, "other " + r.path, 0}; });
    RefusingPort nobody;
    StubHttpServer stub([&](const StubRequest& r) {
        if (r.path == "/elsewhere") return StubResponse{301, {{"Location", other.base_url() + "/x"}, {"X-Hop", "1"}}, "", 0};
        if (r.path == "/file") return StubResponse{302, {{"Location", "file:///etc/hosts"}}, "", 0};
        if (r.path == "/ftp") return StubResponse{302, {{"Location", "ftp://127.0.0.1:" + std::to_string(nobody.port()) + "/"}}, "", 0};
        return StubResponse{302, {{"Location", "/loop"}}, "", 0};
    });

    HttpResponse followed = http_request({.url = stub.base_url() + "/elsewhere"});
    ASSERT_TRUE(followed.ok) << followed.error;
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "other /x");
    // Headers are the last reply's only.
    EXPECT_EQ(followed.header("x-final"), "yes");
    EXPECT_EQ(followed.header("x-hop"), "");

    HttpResponse kept = http_request({.url = stub.base_url() + "/elsewhere", .follow_redirects = false});
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_EQ(kept.status, 301);
    EXPECT_EQ(kept.header("location"), other.base_url() + "/x");

    // Other schemes are never followed: no local file is read, nothing else is asked.
    for (const char* path : {"/file", "/ftp"}) {
        SCOPED_TRACE(path);
        HttpResponse res = http_request({.url = stub.base_url() + path, .timeout_seconds = 10});
        EXPECT_FALSE(res.ok && res.status == 200);
        EXPECT_EQ(res.body.find("localhost"), std::string::npos);
    }

    other.clear_requests();
    stub.clear_requests();
    HttpResponse loop = http_request({.url = stub.base_url() + "/loop", .timeout_seconds = 30});
    EXPECT_FALSE(loop.ok && loop.status == 200);
    EXPECT_GT(stub.request_count(), 1u);
    EXPECT_LE(stub.request_count(), 12u);
    EXPECT_EQ(other.request_count(), 0u);
}

TEST(HttpClient, RepliesThatAreNotWholeHttpAreFailuresWithText) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n"},
        {"closed before the head ended", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubHttpServer stub([&](const StubRequest&) {
            StubResponse r;
            r.raw = c.raw;
            return r;
        });
        HttpResponse res = http_request({.url = stub.base_url() + "/", .timeout_seconds = 10});
        EXPECT_FALSE(res.ok);
        EXPECT_FALSE(res.timed_out);
        EXPECT_FALSE(res.error.empty());
    }
    for (const char* url : {"not a url", "ftp://127.0.0.1/", "http://"}) {
        HttpResponse res = http_request({.url = url, .timeout_seconds = 5});
        EXPECT_FALSE(res.ok) << url;
        EXPECT_FALSE(res.error.empty()) << url;
    }
}

TEST(HttpClient, RepeatedReplyHeadersKeepTheirOrder) {
    StubHttpServer stub([](const StubRequest&) {
        return StubResponse{200, {{"Set-Cookie", "a=1"}, {"X-Mixed-Case", " padded "}, {"Set-Cookie", "b=2"}}, "", 0};
    });
    HttpResponse res = http_request({.url = stub.base_url() + "/"});
    ASSERT_TRUE(res.ok) << res.error;
    std::vector<std::string> cookies;
    for (const auto& [name, value] : res.headers)
        if (name == "set-cookie") cookies.push_back(value);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(res.header("SET-COOKIE"), "a=1");
    EXPECT_EQ(res.header("x-mixed-case"), "padded");
}

// Loopback requests of the product ask for neither a proxy nor redirects;
// the environment's proxy must then not be used.
TEST(HttpClient, WithoutProxyTheEnvironmentsProxyIsNotAsked) {
    StubHttpServer proxy([](const StubRequest&) { return StubResponse{502, {}, "via proxy", 0}; });
    StubHttpServer target([](const StubRequest&) { return StubResponse{200, {}, "direct", 0}; });
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) tolvaro::testing::set_env(name, proxy.base_url());
    tolvaro::testing::set_env("no_proxy", "");
    HttpResponse res = http_request({.url = target.base_url() + "/", .follow_redirects = false, .use_proxy = false});
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "no_proxy"}) tolvaro::testing::unset_env(name);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.body, "direct");
    EXPECT_EQ(proxy.request_count(), 0u);
}

// A reply past its bound fails as too large, whatever its framing: nothing of
// it is kept, and reading stops (what the peer got sent stays near the
// bound, never the 200 MB it meant to send).
TEST(HttpClient, ReplyPastItsBoundFailsAsTooLarge) {
    struct Case {
        const char* name;
        FloodingPeer::Framing framing;
        bool sink;
    };
    const Case cases[] = {
        {"announced length, kept", FloodingPeer::Framing::length, false},
        {"until close, kept", FloodingPeer::Framing::until_close, false},
        {"chunked, kept", FloodingPeer::Framing::chunked, false},
        {"until close, through a sink", FloodingPeer::Framing::until_close, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FloodingPeer peer(c.framing);
        std::size_t handed = 0;
        HttpRequest req{.url = peer.url(), .timeout_seconds = 60};
        if (c.sink) {
            req.max_reply_bytes = 1024 * 1024;
            req.on_data = [&](std::string_view chunk) {
                handed += chunk.size();
                return true;
            };
        }
        HttpResponse res = http_request(req);
        EXPECT_FALSE(res.ok);
        EXPECT_TRUE(res.too_large);
        EXPECT_FALSE(res.timed_out);
        EXPECT_FALSE(res.aborted);
        EXPECT_NE(res.error.find("reply too large"), std::string::npos) << res.error;
        EXPECT_TRUE(res.body.empty());
        EXPECT_LE(handed, req.max_reply_bytes);
        EXPECT_LT(peer.sent(), req.max_reply_bytes + SOCKET_BUFFER_SLACK);
    }
    EXPECT_EQ(HttpRequest{}.max_reply_bytes, DEFAULT_MAX_REPLY_BYTES);
}

TEST(HttpClient, ReplyOfExactlyItsBoundArrivesWhole) {
    const std::string body(64 * 1024, 'y');
    StubHttpServer stub([&](const StubRequest&) { return StubResponse{200, {}, body, 0}; });
    HttpRequest req{.url = stub.base_url() + "/", .timeout_seconds = 10};
    req.max_reply_bytes = body.size();
    HttpResponse res = http_request(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.body, body);
    req.max_reply_bytes = body.size() - 1;
    HttpResponse over = http_request(req);
    EXPECT_FALSE(over.ok);
    EXPECT_TRUE(over.too_large);
}
