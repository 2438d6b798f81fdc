// Launch paths that need no engine: the bootstrap lock, the probes and the
// launch request, the quiet server start, and the poke fallback.
#include "launch_paths_fixture.hpp"

#include "net/socket.hpp"
#include "support/refusing_port.hpp"

#include <thread>

TEST_F(LaunchPaths, SecondLinkFindsTheBootstrapLockTakenAndDoesNothing) {
    LoopbackListener server(pl::SERVER_PORT, LoopbackListener::Mode::answer);
    ASSERT_TRUE(server.listening());
    auto first_launcher = tolvaro::net::Socket::listen_on("127.0.0.1", pl::BOOTSTRAP_LOCK_PORT, 1);
    ASSERT_TRUE(first_launcher.valid());

    EXPECT_EQ(run_launcher(), 0);
    EXPECT_TRUE(launch_requests(server).empty());
    EXPECT_FALSE(port_listening(ENGINE_PORT));
    EXPECT_TRUE(only_running({}));
    EXPECT_EQ(log_of("launcher"), "");
}

TEST_F(LaunchPaths, RunningServerGetsOneIdentityProbeThenOneLaunchRequest) {
    LoopbackListener server(pl::SERVER_PORT, LoopbackListener::Mode::answer);
    ASSERT_TRUE(server.listening());

    EXPECT_EQ(run_launcher(), 0);
    auto requests = launch_requests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/identity");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/launch-capture");
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(requests[1].headers["content-type"], "application/json");
    for (const auto& r : requests) EXPECT_EQ(r.headers.count("origin"), 0u);
    // The server decides about the engine: the launcher started nothing and said nothing.
    EXPECT_TRUE(only_running({}));
    EXPECT_EQ(log_of("launcher"), "");
}

TEST_F(LaunchPaths, AnotherProgramOnTheServerPortIsNeverTakenForTheServer) {
    for (auto mode : {LoopbackListener::Mode::foreign_404, LoopbackListener::Mode::foreign_200}) {
        SCOPED_TRACE(mode == LoopbackListener::Mode::foreign_404 ? "404" : "200");
        std::error_code ec;
        fs::remove(utf8_path(log_path("launcher")), ec);
        LoopbackListener other(pl::SERVER_PORT, mode);
        ASSERT_TRUE(other.listening());

        EXPECT_EQ(run_launcher(), 1);
        // One look at who answers, no launch request, nothing started.
        auto requests = launch_requests(other);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/identity");
        EXPECT_NE(log_of("launcher").find(pl::MESSAGE_PORT_TAKEN), std::string::npos) << log_of("launcher");
        EXPECT_FALSE(port_listening(ENGINE_PORT));
        EXPECT_TRUE(only_running({}));
    }
}

TEST_F(LaunchPaths, NothingRunningStartsTheServerQuietlyInTheApplicationRoot) {
    EXPECT_EQ(run_launcher({{"-TOLVARO_NO_AUTOBROWSER", ""}}, 60s), 0);
    // Found by its arguments, not as the port's owner: under Wine the
    // wineserver holds every socket, so the TCP table names no process.
    ProcessId server = 0;
    wait_until(
        [&] {
            for (ProcessId pid : pids_running(_exe))
                if (process_args(pid).size() == 1) server = pid;
            return server != 0 && port_listening(pl::SERVER_PORT);
        },
        30s);
    ASSERT_NE(server, 0u) << log_of("launcher") << listeners_of(pl::SERVER_PORT);
    ASSERT_TRUE(port_listening(pl::SERVER_PORT)) << listeners_of(pl::SERVER_PORT);
    EXPECT_TRUE(same_path(process_args(server).at(0), _exe)) << process_args(server).at(0);
    EXPECT_TRUE(same_path(process_cwd(server), _root)) << process_cwd(server);
    EXPECT_EQ(process_environment(server)["TOLVARO_NO_AUTOBROWSER"], "1");
    // The lock ended with the launcher: started processes do not inherit it.
    EXPECT_FALSE(port_listening(pl::BOOTSTRAP_LOCK_PORT));
}

TEST_F(LaunchPaths, ServerThatCannotStartLeadsToThePokeOfWhatListensOnTheEnginePort) {
    // Another program's socket, bound but not listening: probes are refused
    // and a new server cannot bind. Connections of earlier tests that linger
    // in TIME_WAIT can keep it from binding for a while.
    std::unique_ptr<RefusingPort> blocker;
    ASSERT_TRUE(wait_until(
        [&] { return (blocker = std::make_unique<RefusingPort>(pl::SERVER_PORT))->held(); }, 120s));
    // A stand-in engine: the first connection and what it sends.
    tolvaro::net::Socket engine = tolvaro::net::Socket::listen_on("127.0.0.1", ENGINE_PORT, 5);
    ASSERT_TRUE(engine.valid());
    std::string poke;
    std::thread reader([&] {
        tolvaro::net::Socket client = engine.accept();
        client.set_timeouts(30, 30);
        char buffer[64];
        for (long n; (n = client.recv_some(buffer, sizeof buffer)) > 0;) poke.append(buffer, static_cast<std::size_t>(n));
    });

    EXPECT_EQ(run_launcher({}, 60s), 0);
    reader.join();
    EXPECT_EQ(poke, "show\n");
    // The server it started found its port taken and ended; nothing else runs.
    EXPECT_TRUE(only_running({}));
}
