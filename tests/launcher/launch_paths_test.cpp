// The launcher, the server and the engine as real processes of one copied
// executable, watched through their ports and /proc.
#include "roles/launcher/protocol_launcher.hpp"
#include "startup/single_instance.hpp"

#include "launcher/loopback_listener.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace pl = tolvaro::protocol_launcher;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

const std::string POKE_LINE = "Baska bir baslatma istegi algilandi, panel one getiriliyor.";
constexpr std::uint16_t ENGINE_PORT = tolvaro::single_instance::LOCK_PORT;

// Requests of the launch protocol only: engines of other suites may ask the
// fixed port for the session meanwhile.
std::vector<LoopbackListener::Request> launch_requests(const LoopbackListener& server) {
    std::vector<LoopbackListener::Request> out;
    for (const auto& r : server.requests())
        if (r.target == pl::PROBE_PATH || r.target == pl::LAUNCH_PATH) out.push_back(r);
    return out;
}

class LaunchPaths : public ::testing::Test {
protected:
    void SetUp() override {
        // Processes of an earlier test may still be ending.
        for (std::uint16_t port : {pl::SERVER_PORT, ENGINE_PORT, pl::BOOTSTRAP_LOCK_PORT})
            ASSERT_TRUE(wait_until([&] { return !port_listening(port); }, 60s)) << "port " << port << " stays held";

        _root = fs::canonical(make_temp_dir("launch")).string();
        for (const char* dir : {"bin", "web-app", "shared", "assets"}) fs::create_directory(_root + "/" + dir);
        std::ofstream(_root + "/web-app/index.html") << "<html></html>";
        // A copy, not a link: the program finds its root from its own real path.
        _exe = _root + "/bin/tolvaro";
        fs::copy_file(bin_path("tolvaro"), _exe);
        fs::create_directory_symlink(fs::canonical(fs::path(bin_path("tolvaro")).parent_path() / ".." / "lib"),
                                     _root + "/lib");
    }

    void TearDown() override {
        // Started processes are detached: find them by their executable.
        for (int round = 0; round < 3; ++round)
            for (pid_t pid : pids_running(_exe)) kill_and_wait(pid);
        fs::remove_all(_root);
    }

    ChildProcess start(const std::vector<std::string>& args, const std::string& log,
                       const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{_exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv, env, _root, log_path(log));
    }
    // Runs one launcher pass to its end; its exit status.
    int run_launcher(const std::map<std::string, std::string>& env = {}, std::chrono::seconds limit = 30s) {
        ChildProcess launcher = start({"--protocol", "tolvaro://start-capture"}, "launcher", env);
        return launcher.wait(limit);
    }
    std::string log_path(const std::string& name) const { return _root + "/" + name + ".log"; }
    std::string log_of(const std::string& name) const { return read_file(log_path(name)); }

    // The one process of ours that listens on `port`, or 0.
    pid_t ours_on(std::uint16_t port) const {
        auto pids = pids_listening_on(port);
        return pids.size() == 1 && process_exe(pids[0]) == _exe ? pids[0] : 0;
    }
    pid_t wait_for_ours_on(std::uint16_t port, std::chrono::seconds limit = 30s) const {
        pid_t pid = 0;
        wait_until([&] { return (pid = ours_on(port)) != 0; }, limit);
        return pid;
    }
    // Whether only `expected` of our processes are alive, once starters have ended.
    ::testing::AssertionResult only_running(std::vector<pid_t> expected) const {
        std::sort(expected.begin(), expected.end());
        std::vector<pid_t> pids;
        bool same = wait_until(
            [&] {
                pids = pids_running(_exe);
                std::sort(pids.begin(), pids.end());
                return pids == expected;
            },
            20s);
        if (same) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "running:";
        for (pid_t pid : pids) {
            failure << " [" << pid;
            for (const auto& arg : process_args(pid)) failure << " " << arg;
            failure << "]";
        }
        return failure;
    }
    std::string _root, _exe;
};

}  // namespace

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

TEST_F(LaunchPaths, RunningServerGetsTwoProbesThenOneLaunchRequest) {
    LoopbackListener server(pl::SERVER_PORT, LoopbackListener::Mode::answer);
    ASSERT_TRUE(server.listening());

    EXPECT_EQ(run_launcher(), 0);
    auto requests = launch_requests(server);
    ASSERT_EQ(requests.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, "/api/dictionary");
    }
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].target, "/api/launch-capture");
    EXPECT_EQ(requests[2].body, "{}");
    EXPECT_EQ(requests[2].headers["content-type"], "application/json");
    for (const auto& r : requests) EXPECT_EQ(r.headers.count("origin"), 0u);
    // The server decides about the engine: the launcher started nothing and said nothing.
    EXPECT_TRUE(only_running({}));
    EXPECT_EQ(log_of("launcher"), "");
}

TEST_F(LaunchPaths, ServerThatNeverAnswersLeadsToADirectEngineStartAfterTheWait) {
    LoopbackListener server(pl::SERVER_PORT, LoopbackListener::Mode::silent);
    ASSERT_TRUE(server.listening());

    EXPECT_EQ(run_launcher({{"-TOLVARO_NO_AUTOBROWSER", ""}, {"TOLVARO_LAUNCHER_MARK", "kept"}}, 150s), 0);
    // One probe, the server start, 24 waiting probes, the last probe; no launch request.
    auto requests = launch_requests(server);
    EXPECT_EQ(requests.size(), 26u);
    for (const auto& r : requests) EXPECT_EQ(r.target, "/api/dictionary");

    pid_t engine = wait_for_ours_on(ENGINE_PORT);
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

TEST_F(LaunchPaths, NothingRunningStartsTheServerQuietlyAndTheServerStartsTheEngine) {
    EXPECT_EQ(run_launcher({{"-TOLVARO_NO_AUTOBROWSER", ""}}, 60s), 0);
    pid_t server = wait_for_ours_on(pl::SERVER_PORT);
    ASSERT_NE(server, 0) << log_of("launcher");
    EXPECT_EQ(process_args(server), std::vector<std::string>{_exe});
    EXPECT_EQ(process_cwd(server), _root);
    EXPECT_EQ(process_environment(server)["TOLVARO_NO_AUTOBROWSER"], "1");
    // The lock ended with the launcher: started processes do not inherit it.
    EXPECT_FALSE(port_listening(pl::BOOTSTRAP_LOCK_PORT));

    pid_t engine = wait_for_ours_on(ENGINE_PORT);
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
