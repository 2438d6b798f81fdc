// The server's identity answer, and a second server that finds port 5000
// held by another program: it says so and fails instead of taking that
// program for a running Tolvaro.
#include "roles/launcher/protocol_launcher.hpp"
#include "server/server_harness.hpp"

#include "launcher/loopback_listener.hpp"

#include <gtest/gtest.h>

namespace pl = tolvaro::protocol_launcher;
using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

TEST(ServerIdentity, AnswersAsTolvaroToItsOwnHostOnly) {
    ServerUnderTest server;
    ASSERT_TRUE(server.start()) << server.output();
    RawReply reply = raw_exchange(make_request("GET", "/api/identity"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, R"({"app": "tolvaro", "role": "server"})");
    EXPECT_EQ(pl::port_holder(5000), pl::PortHolder::tolvaro);
    RawReply rebound = raw_exchange("GET /api/identity HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n");
    EXPECT_EQ(rebound.status, 403);
}

// The listener plays a program that is not Tolvaro, once answering 404 and once 200, so neither
// status alone may pass for a running server.
TEST(ServerIdentity, SecondServerFindingAnotherProgramOnThePortFails) {
    for (auto mode : {LoopbackListener::Mode::foreign_404, LoopbackListener::Mode::foreign_200}) {
        SCOPED_TRACE(mode == LoopbackListener::Mode::foreign_404 ? "404" : "200");
        ServerUnderTest second;
        // The port must be free before the listener takes it; a server or listener from before may
        // still be letting go.
        ASSERT_TRUE(wait_until([] { return port_bindable(5000); }, 90s));
        LoopbackListener other(5000, mode);
        ASSERT_TRUE(other.listening());
        // Started directly, because start() would first wait for the port that the listener holds
        // on purpose.
        ChildProcess process({utf8_string(second.executable())}, {}, "", second.log_path());
        EXPECT_EQ(process.wait(30s), 1) << second.output();
        std::string out = second.output();
        EXPECT_NE(out.find(pl::MESSAGE_PORT_TAKEN), std::string::npos) << out;
        EXPECT_EQ(out.find("zaten çalışıyor"), std::string::npos) << out;
        auto requests = other.requests();
        // An assertion that stops the test, since the next line indexes the first request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/identity");
    }
}

}  // namespace
