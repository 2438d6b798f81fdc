#include "net/http_client.hpp"
#include "support/stub_http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace tolvaro::net;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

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
