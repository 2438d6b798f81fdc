// Launch paths with real engine processes.
#include "launch_paths_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

TEST_F(LaunchPaths, ServerThatNeverAnswersLeadsToADirectEngineStartAfterTheWait) {
    LoopbackListener server(pl::SERVER_PORT, LoopbackListener::Mode::silent);
    ASSERT_TRUE(server.listening());

    EXPECT_EQ(run_launcher({{"-TOLVARO_NO_AUTOBROWSER", ""}, {"TOLVARO_LAUNCHER_MARK", "kept"}}, 150s), 0);
    // One probe, the server start, 24 waiting probes, and the started
    // server's own look before it ends; no launch request.
    auto requests = launch_requests(server);
    EXPECT_EQ(requests.size(), 26u);
    for (const auto& r : requests) EXPECT_EQ(r.target, "/api/identity");

    ProcessId engine = wait_for_ours_on(ENGINE_PORT);
    ASSERT_NE(engine, 0) << log_of("launcher");
    EXPECT_EQ(process_args(engine), (std::vector<std::string>{_exe, "--engine"}));
    EXPECT_EQ(process_cwd(engine), _root);
    auto env = process_environment(engine);
    EXPECT_EQ(env.count("TOLVARO_NO_AUTOBROWSER"), 0u) << "the engine gets the launcher's environment unchanged";
    EXPECT_EQ(env["TOLVARO_LAUNCHER_MARK"], "kept");
    EXPECT_FALSE(port_listening(pl::BOOTSTRAP_LOCK_PORT));
    // The server that the launcher started found its port taken and ended.
    EXPECT_TRUE(only_running({engine}));
}

TEST_F(LaunchPaths, ServerThatCannotStartOnlyPokesTheRunningEngine) {
    // Bound but not listening, and without address reuse (another program's
    // socket): probes are refused and a new server cannot bind.
    tolvaro::net::Socket blocker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(pl::SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Such a socket cannot bind over connections of earlier tests that linger
    // in TIME_WAIT, so it may have to wait for them.
    ASSERT_TRUE(wait_until(
        [&] { return ::bind(static_cast<int>(blocker.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
        120s));
    ChildProcess engine = start({"--engine"}, "engine");
    ASSERT_EQ(wait_for_ours_on(ENGINE_PORT), engine.pid()) << log_of("engine");

    EXPECT_EQ(run_launcher({}, 60s), 0);
    EXPECT_TRUE(wait_until([&] { return count_of(log_of("engine"), POKE_LINE) == 1; }, 10s)) << log_of("engine");
    EXPECT_TRUE(only_running({engine.pid()}));
}

TEST_F(LaunchPaths, NothingRunningStartsTheServerAndTheServerStartsTheEngine) {
    EXPECT_EQ(run_launcher({{"-TOLVARO_NO_AUTOBROWSER", ""}}, 60s), 0);
    ProcessId server = wait_for_ours_on(pl::SERVER_PORT);
    ASSERT_NE(server, 0) << log_of("launcher");

    ProcessId engine = wait_for_ours_on(ENGINE_PORT);
    ASSERT_NE(engine, 0) << log_of("launcher");
    EXPECT_EQ(process_args(engine), (std::vector<std::string>{_exe, "--engine"}));
    EXPECT_EQ(process_cwd(engine), _root);
    EXPECT_TRUE(only_running({server, engine}));
}

TEST_F(LaunchPaths, ServerAndEngineRunningTheEngineIsPokedAndNothingStarts) {
    ChildProcess server = start({}, "server");
    ASSERT_EQ(wait_for_ours_on(pl::SERVER_PORT), server.pid()) << log_of("server");
    ChildProcess engine = start({"--engine"}, "engine");
    ASSERT_EQ(wait_for_ours_on(ENGINE_PORT), engine.pid()) << log_of("engine");

    EXPECT_EQ(run_launcher(), 0);
    EXPECT_TRUE(wait_until([&] { return count_of(log_of("engine"), POKE_LINE) == 1; }, 10s)) << log_of("engine");
    EXPECT_EQ(count_of(log_of("server"), "POST /api/launch-capture"), 1) << log_of("server");
    EXPECT_TRUE(only_running({server.pid(), engine.pid()}));
}
