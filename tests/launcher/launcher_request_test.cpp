#include "roles/launcher/protocol_launcher.hpp"
#include "startup/role_launch.hpp"

#include "launcher/loopback_listener.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace pl = tolvaro::protocol_launcher;
namespace role_launch = tolvaro::role_launch;
using tolvaro::testing::LoopbackListener;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;
using namespace std::chrono_literals;

TEST(LauncherRequest, AnyHttpReplyCountsWhateverItsStatus) {
    for (int status : {200, 404, 500, 503}) {
        SCOPED_TRACE(status);
        // The 5000-byte body is only ballast: the status must come back whatever the reply
        // carries.
        StubHttpServer server([&](const StubRequest&) { return StubResponse{status, {}, std::string(5000, 'x'), 0}; });
        EXPECT_EQ(pl::request_to(server.port(), "GET", pl::PROBE_PATH, pl::PROBE_TIMEOUT), status);
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].path, pl::PROBE_PATH);
    }
}

TEST(LauncherRequest, LaunchRequestCarriesAnEmptyJsonObjectAndNoOrigin) {
    StubHttpServer server([](const StubRequest&) { return StubResponse::json(200, R"({"status": "success"})"); });
    EXPECT_EQ(pl::request_to(server.port(), "POST", pl::LAUNCH_PATH, pl::LAUNCH_TIMEOUT, "{}"), 200);
    auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/launch-capture");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["content-length"], "2");
    EXPECT_EQ(r.headers.count("origin"), 0u);
}

// One server plays both the redirect's target and the proxy, so a single request count of 0 rules
// out both detours. It answers 404, which also could not be mistaken for the expected 302.
TEST(LauncherRequest, RedirectsAndProxiesAreNeverFollowed) {
    StubHttpServer elsewhere([](const StubRequest&) { return StubResponse{404, {}, "", 0}; });
    StubHttpServer server([&](const StubRequest&) {
        return StubResponse{302, {{"Location", elsewhere.base_url() + pl::PROBE_PATH}}, "", 0};
    });
    // A proxy from the environment must not see loopback requests either.
    tolvaro::testing::set_env("http_proxy", elsewhere.base_url().c_str());
    tolvaro::testing::set_env("HTTP_PROXY", elsewhere.base_url().c_str());
    // An exclusion list inherited from the environment could name loopback and keep the proxy out
    // of use by itself; emptied, it cannot.
    tolvaro::testing::set_env("no_proxy", "");
    // The status is kept so that the proxy variables are gone again before the checks run.
    long status = pl::request_to(server.port(), "GET", pl::PROBE_PATH, pl::PROBE_TIMEOUT);
    tolvaro::testing::unset_env("http_proxy");
    tolvaro::testing::unset_env("HTTP_PROXY");
    tolvaro::testing::unset_env("no_proxy");
    EXPECT_EQ(status, 302);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(LauncherRequest, NoWholeHttpReplyIsZeroWithinTheTimeout) {
    LoopbackListener garbage(0, LoopbackListener::Mode::garbage);
    LoopbackListener silent(0, LoopbackListener::Mode::silent);
    ASSERT_TRUE(garbage.listening() && silent.listening());
    std::uint16_t refused_port = 0;
    {
        // The system picks a free port; the socket closes at the end of this block without ever
        // listening, so a connection to that port is refused.
        tolvaro::net::Socket bound = tolvaro::net::Socket::tcp();
        ASSERT_TRUE(bound.bind("127.0.0.1", 0));
        refused_port = bound.local_port();
    }

    EXPECT_EQ(pl::request_to(garbage.port(), "GET", pl::PROBE_PATH, pl::PROBE_TIMEOUT), 0);
    EXPECT_EQ(pl::request_to(refused_port, "GET", pl::PROBE_PATH, pl::PROBE_TIMEOUT), 0);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pl::request_to(silent.port(), "GET", pl::PROBE_PATH, 0.5), 0);
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call waited for its 0.5 s rather than failing at once; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(LauncherRequest, CommandsAndEnvironmentsOfTheStartedProcesses) {
    tolvaro::testing::set_env("TOLVARO_LAUNCHER_MARK", "kept");
    // The 0 differs from the 1 that server_env must put there, so an override and an untouched
    // copy can be told apart.
    tolvaro::testing::set_env(role_launch::NO_AUTOBROWSER_VARIABLE, "0");
    auto server_env = role_launch::server_env();
    auto engine_env = role_launch::engine_env();
    tolvaro::testing::unset_env("TOLVARO_LAUNCHER_MARK");
    tolvaro::testing::set_env(role_launch::NO_AUTOBROWSER_VARIABLE, "1");

    EXPECT_EQ(server_env.at(role_launch::NO_AUTOBROWSER_VARIABLE), "1");
    EXPECT_EQ(server_env.at("TOLVARO_LAUNCHER_MARK"), "kept");
    EXPECT_EQ(engine_env.at(role_launch::NO_AUTOBROWSER_VARIABLE), "0");  // unchanged copy
    EXPECT_EQ(engine_env.at("TOLVARO_LAUNCHER_MARK"), "kept");

    auto server = role_launch::server_command();
    auto engine = role_launch::engine_command();
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(engine, (std::vector<std::string>{server[0], "--engine"}));
}
