// The HTTP client's contract, the same for both of its forms (libcurl on
// Linux, WinHTTP on Windows), against loopback stand-ins.
#include "net/http_client.hpp"
#include "net/socket.hpp"
#include "support/refusing_port.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <chrono>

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
