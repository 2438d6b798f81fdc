// The running server over real sockets: routes, origin and Host rules, the
// session store, static files and their containment, and the log lines.
#include "server_routes_fixture.hpp"

#include <atomic>
#include <regex>
#include <thread>

namespace {

TEST_F(ServerRoutes, RoutesByExactPathAndMethod) {
    struct Case {
        std::string method, target;
        int status;
    };
    // The query is left out of the match, but a trailing slash or another letter case makes a
    // different path. A known method on an unknown path gets 404, while PUT and DELETE get 501
    // even on paths that exist.
    const Case cases[] = {
        {"GET", "/api/session", 200},
        {"GET", "/api/session?x=1", 200},
        {"GET", "http://localhost:5000/api/session?x=1", 200},  // absolute form counts by its path
        {"GET", "/api/session/", 404},
        {"GET", "/API/session", 404},
        {"HEAD", "/api/session", 404},
        {"GET", "/api/dictionary", 404},
        {"POST", "/api/unknown", 404},
        {"POST", "/api/session/", 404},
        {"PUT", "/api/session", 501},
        {"DELETE", "/", 501},
        {"GET", "/", 200},
        {"GET", "/index.html?v=3", 200},
        {"HEAD", "/", 200},
    };
    for (const auto& c : cases) {
        RawReply reply = raw_exchange(make_request(c.method, c.target));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.status_line.substr(0, 9), "HTTP/1.0 ") << c.target;
        EXPECT_EQ(reply.header("Server"), "TolvaroHTTP/1.0") << c.target;
        // A missing Date becomes an empty string and fails the match instead of throwing.
        // regex_match covers the whole value, so extra text around the date fails as well.
        EXPECT_TRUE(std::regex_match(reply.header("Date").value_or(""),
                                     std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
            << c.target;
    }
}

TEST_F(ServerRoutes, StandardErrorReplyHasPageExceptForHead) {
    RawReply reply = get("/missing.html");
    EXPECT_EQ(reply.status_line, "HTTP/1.0 404 Not Found");
    // Comparing the whole list fixes the order of the headers and rules out extra ones.
    EXPECT_EQ(reply.header_names(),
              (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_NE(reply.body.find("404"), std::string::npos);

    // HEAD gets the same status, but no page may follow its head.
    RawReply head = raw_exchange(make_request("HEAD", "/missing.html"));
    EXPECT_EQ(head.status, 404);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerRoutes, SessionPushReadAndClear) {
    // Before the first push both fields are present as null, not left out. Comparing text instead
    // of parsed JSON also fixes key order and spacing.
    EXPECT_EQ(get("/api/session").body, cloud_session(R"("access_token": null, "user_id": null)"));

    // `extra` is accepted but must not come back in the read below.
    RawReply stored = push_session(R"({"access_token": "tok-ü", "user_id": "u1", "extra": 1})");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, R"({"status": "success"})");
    RawReply read = get("/api/session");
    EXPECT_EQ(read.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
    EXPECT_EQ(read.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(read.body, cloud_session(R"("access_token": "tok-ü", "user_id": "u1")"));  // non-ASCII as itself
    // The length counts bytes: ü takes two in UTF-8, so counting characters would come out one
    // short and cut off the closing brace.
    EXPECT_EQ(read.header("Content-Length"), std::to_string(read.body.size()));

    // Values are kept as sent, whatever their JSON type.
    push_session(R"({"user_id": 42})");
    // A push replaces the whole session. It left out access_token, so the earlier token turns to
    // null instead of staying.
    EXPECT_EQ(get("/api/session").body, cloud_session(R"("access_token": null, "user_id": 42)"));

    // By the same rule an empty object clears both fields; this is how a session is ended.
    EXPECT_EQ(push_session("{}").status, 200);
    EXPECT_EQ(session(), json::parse(cloud_session(R"("access_token": null, "user_id": null)")));
}

TEST_F(ServerRoutes, BadSessionPushesLeaveTheSessionAlone) {
    // A known session to compare with at the end: a push that was stored in part, or that cleared
    // the fields, would show there.
    push_session(R"({"access_token": "keep", "user_id": "me"})");
    // Stops right after the header's name, so each row can add its own length and body. With "10"
    // the server waits for ten bytes and gets two.
    const std::string BAD_LENGTH = "POST /api/session HTTP/1.1\r\nHost: localhost:5000\r\nContent-Length: ";
    const std::string pushes[] = {
        make_request("POST", "/api/session"),                        // no body, no length
        make_request("POST", "/api/session", {}, "[1, 2]"),          // not an object
        make_request("POST", "/api/session", {}, "\"text\""),        // not an object
        make_request("POST", "/api/session", {}, "{\"access_token\": "),  // invalid JSON
        make_request("POST", "/api/session", {}, "{\"access_token\": \"\xff\xfe\"}"),  // not UTF-8
        BAD_LENGTH + "abc\r\n\r\n{}",
        BAD_LENGTH + "-2\r\n\r\n{}",
        BAD_LENGTH + "10\r\n\r\n{}",  // the body ends early
    };
    for (const auto& request : pushes) {
        RawReply reply = raw_exchange(request);
        // A bad length on this route is reported as JSON with status 500, unlike the 400 error
        // page that a GET with a bad Content-Length receives.
        EXPECT_EQ(reply.status, 500) << request;
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << request;
        json body = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(body.value("status", ""), "error") << reply.body;
        EXPECT_FALSE(body.value("message", "").empty()) << reply.body;
        // Position 1 is directly after the opening brace, so the key must come first in the text;
        // parsed JSON could not show that.
        EXPECT_EQ(reply.body.find("\"status\""), 1u) << "status comes first: " << reply.body;
    }
    EXPECT_EQ(session(), json::parse(cloud_session(R"("access_token": "keep", "user_id": "me")")));
}

TEST_F(ServerRoutes, OriginRuleForApiAndPreflight) {
    // Gives the refused requests below something to damage; the token is checked again after them.
    push_session(R"({"access_token": "t", "user_id": "u"})");

    RawReply allowed = get("/api/session", {ALLOWED_ORIGIN});
    EXPECT_EQ(allowed.status, 200);
    // The origin header comes between Date and Content-Type. The session reply to a request
    // without an Origin does not have it.
    EXPECT_EQ(allowed.header_names(),
              (std::vector<std::string>{"Server", "Date", "Access-Control-Allow-Origin", "Content-Type",
                                        "Content-Length"}));
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:5000");
    // The reply names the origin that asked, not a fixed one: a browser accepts the header only if
    // it equals the page's own origin.
    EXPECT_EQ(get("/api/session", {"Origin: http://127.0.0.1:5000"}).header("Access-Control-Allow-Origin"),
              "http://127.0.0.1:5000");

    // A foreign page is refused and changes nothing.
    EXPECT_EQ(get("/api/session", {FOREIGN_ORIGIN}).status, 403);
    // If this push got through, its empty object would set both fields to null, and the token
    // check below would fail.
    EXPECT_EQ(push_session("{}", {FOREIGN_ORIGIN}).status, 403);
    EXPECT_EQ(raw_exchange(make_request("POST", "/api/launch-capture", {FOREIGN_ORIGIN})).status, 403);
    EXPECT_EQ(get("/api/session", {"Origin: http://localhost:5000/"}).status, 403);  // exact match only
    // session() sends no Origin header, so this also shows that a request without one is let in.
    EXPECT_EQ(session()["access_token"], "t");

    // Static files are served whatever the origin, without cross-origin headers.
    RawReply page = get("/", {FOREIGN_ORIGIN});
    EXPECT_EQ(page.status, 200);
    // header() gives an empty optional for a header that is absent, so false here means that it
    // was not sent.
    EXPECT_FALSE(page.header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(get("/", {ALLOWED_ORIGIN}).header("Access-Control-Allow-Origin"));

    RawReply preflight = raw_exchange(make_request("OPTIONS", "/api/session", {ALLOWED_ORIGIN}));
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://localhost:5000");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "POST, GET, HEAD, OPTIONS");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_TRUE(preflight.body.empty());
    // A foreign preflight is not refused by its status, which is 200 even for an unknown path. The
    // missing allow header is what makes the browser hold back the real request.
    RawReply foreign_preflight = raw_exchange(make_request("OPTIONS", "/anything", {FOREIGN_ORIGIN}));
    EXPECT_EQ(foreign_preflight.status, 200);
    EXPECT_FALSE(foreign_preflight.header("Access-Control-Allow-Origin"));
}

TEST_F(ServerRoutes, ApiRefusesForeignHostNames) {
    // Writes the head by hand, so the Host line is exactly the one under test.
    auto with_host = [](const std::string& method, const std::string& target, const std::string& host) {
        return method + " " + target + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n";
    };
    struct Case {
        std::string host;
        int status;
    };
    // The name is compared without regard to case but as a whole, and the port is part of it:
    // "localhost" alone fails, and so does a longer name that merely begins with 127.0.0.1.
    const Case cases[] = {
        {"localhost:5000", 200},  {"127.0.0.1:5000", 200},      {"LocalHost:5000", 200},
        {"evil.example:5000", 403}, {"localhost", 403},          {"localhost:5001", 403},
        {"127.0.0.1.evil.example:5000", 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raw_exchange(with_host("GET", "/api/session", c.host)).status, c.status) << c.host;
        // These POSTs carry no body, which on the session route would give 500. Getting 403 shows
        // that the host is checked before the body is read. Allowed hosts are left out because
        // their requests would reach the routes themselves.
        if (c.status == 403) {
            EXPECT_EQ(raw_exchange(with_host("POST", "/api/launch-capture", c.host)).status, 403) << c.host;
            EXPECT_EQ(raw_exchange(with_host("POST", "/api/session", c.host)).status, 403) << c.host;
        }
    }
    // An absolute-form target names the host it is for.
    EXPECT_EQ(raw_exchange(with_host("GET", "http://evil.example:5000/api/session", "localhost:5000")).status, 403);
    // HTTP/1.0 clients may leave the Host out: no browser does, so no rebinding.
    EXPECT_EQ(raw_exchange("GET /api/session HTTP/1.0\r\n\r\n").status, 200);
    // Static files do not hold the secret and are served for any host name.
    EXPECT_EQ(raw_exchange(with_host("GET", "/", "evil.example:5000")).status, 200);
}

TEST_F(ServerRoutes, ConcurrentPushesAndReadsNeverMixFields) {
    // Worker threads only count; the expectations run on the main thread after the join.
    std::atomic<int> mixed{0}, failed{0};
    std::vector<std::thread> threads;
    // Six writers make 40 pushes each. Both fields of a push carry the same id, for example
    // "tok-3-17" and "user-3-17", so a read that combines two pushes can be recognised.
    for (int w = 0; w < 6; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                std::string id = std::to_string(w) + "-" + std::to_string(i);
                if (push_session(R"({"access_token": "tok-)" + id + R"(", "user_id": "user-)" + id + "\"}").status != 200)
                    ++failed;
            }
        });
    for (int r = 0; r < 6; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                json s = json::parse(get("/api/session").body, nullptr, false);
                // Parsing without exceptions marks bad text as discarded. An exception leaving a
                // thread function would end the whole test process.
                if (s.is_discarded()) {
                    ++failed;
                    continue;
                }
                // Both null is the state before the first push arrives, not a mixture.
                if (s["access_token"].is_null() && s["user_id"].is_null()) continue;
                // Cutting off the 4 characters of "tok-" and the 5 of "user-" leaves the two ids,
                // "3-17" and "3-17" for a matching pair.
                if (s["access_token"].get<std::string>().substr(4) != s["user_id"].get<std::string>().substr(5))
                    ++mixed;
            }
        });
    // The threads use the counters and the fixture by reference, so they must finish before the
    // results are read and the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(ServerRoutes, StaticFilesFromTheirRoots) {
    RawReply index = get("/");
    EXPECT_EQ(index.body, "<!doctype html><title>Tolvaro</title>");
    // Files carry Cache-Control after the length; the session reply has no such header.
    EXPECT_EQ(index.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                                              "Cache-Control"}));
    EXPECT_EQ(index.header("Content-Type"), "text/html");
    EXPECT_EQ(index.header("Cache-Control"), "no-cache");

    struct Case {
        std::string target, body, type;
    };
    // The later rows reach the same files by other spellings: dot segments are resolved, repeated
    // slashes count as one, and %61 decodes to "a". An extension without a known type is sent as
    // application/octet-stream.
    const Case cases[] = {
        {"/app.js", "console.log(1);", "text/javascript"},
        {"/shared/style.css", "body{}", "text/css"},  // the shared root, not web-app/shared
        {"/assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"/notes.xyz", "raw", "application/octet-stream"},
        {"/folder/./inner.txt", "inner", "text/plain"},
        {"/folder/../app.js", "console.log(1);", "text/javascript"},
        {"//folder//inner.txt", "inner", "text/plain"},
        {"/%61pp.js", "console.log(1);", "text/javascript"},
    };
    for (const auto& c : cases) {
        RawReply reply = get(c.target);
        if (c.type.empty()) {
            EXPECT_EQ(reply.status, 404) << c.target;
            continue;
        }
        EXPECT_EQ(reply.status, 200) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.body.size())) << c.target;
    }
    RawReply head = raw_exchange(make_request("HEAD", "/app.js"));
    EXPECT_EQ(head.status, 200);
    // The length of the file a GET would return, "console.log(1);" being 15 bytes, although no
    // body follows.
    EXPECT_EQ(head.header("Content-Length"), "15");
    EXPECT_TRUE(head.body.empty());
    // The folder exists and holds inner.txt, yet it is answered like a missing file, with neither
    // a listing nor a redirect.
    EXPECT_EQ(get("/folder").status, 404);
    EXPECT_EQ(get("/folder/").status, 404);
}

TEST_F(ServerRoutes, TraversalStaysInsideTheRoots) {
    struct Case {
        std::string target;
        int status;
    };
    // The fixture creates the files these targets aim at, so a target that got out would be served
    // with 200. Escapes are decoded before the path is resolved, which makes %2e%2e the same as
    // two dots. In /folder/../../secret.txt the first step back cancels the folder and the second
    // leaves the web root.
    const Case cases[] = {
        {"/../secret.txt", 403},
        {"/%2e%2e/secret.txt", 403},
        {"/%2E%2E%2Fsecret.txt", 403},
        {"/..%2fsecret.txt", 403},
        {"/folder/../../secret.txt", 403},
        {"/shared/../../secret.txt", 403},
        {"/assets/%2e%2e/%2e%2e/secret.txt", 403},
        {"/../web-app-old/secret.txt", 403},  // a sibling whose name starts with the root's
        {"/%2e%2e/web-app-old/secret.txt", 403},
        {"/index.html%00.png", 400},           // cannot name a file
    };
    for (const auto& c : cases) {
        RawReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // Both files outside contain this word, and so do most of the targets: the reply may
        // neither leak the content nor repeat the path.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    }
}

TEST_F(ServerRoutes, LogLinesHaveTheirFormat) {
    get("/app.js?token=visible");
    get("/missing");
    push_session(R"({"access_token": "never-logged-token", "user_id": "u"})");
    // Puts a raw escape byte into the target, the start of a terminal control sequence, to see how
    // the log writes it.
    raw_exchange("GET /\x1b[2J HTTP/1.1\r\nHost: localhost:5000\r\n\r\n");
    // The lines come from another process and may show up after the reply, so the output is polled
    // instead of read once.
    ASSERT_TRUE(wait_until([&] { return server.output().find("\"POST /api/session") != std::string::npos; },
                           std::chrono::seconds(10)));
    std::string out = server.output();
    const std::string stamp = R"(\[\d{2}/[A-Z][a-z]{2}/\d{4} \d{2}:\d{2}:\d{2}\] 127\.0\.0\.1 )";
    EXPECT_TRUE(std::regex_search(out, std::regex(stamp + R"("GET /app\.js\?token=visible HTTP/1\.1" 200 -\n)")));
    // An error writes two neighbouring lines, first the code with its message and then the
    // request, each with its own stamp.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(stamp + R"(code 404, message Not Found\n)" + stamp + R"("GET /missing HTTP/1\.1" 404 -\n)")));
    EXPECT_TRUE(std::regex_search(out, std::regex(stamp + R"("POST /api/session HTTP/1\.1" 200 -\n)")));
    // The log shows targets including their query, as in the first pattern above, but must not
    // show what a body contained.
    EXPECT_EQ(out.find("never-logged-token"), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "control bytes are escaped";
    const std::string banner = std::string(50, '-') + "\n Tolvaro Sunucusu Başlatılıyor: http://localhost:5000\n" +
                               std::string(50, '-') + "\n";
    // Searching backwards from position 0 can match only at the very start, so nothing may be
    // printed before the banner.
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out.substr(0, 200);
}

}  // namespace
