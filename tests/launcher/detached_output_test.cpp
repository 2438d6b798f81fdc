// Output of the roles that Tolvaro starts: never the starter's streams, which
// a link's caller may close at once, but each role's log file in the user-data
// folder, kept within its bound. Real processes of one copied executable.
#include "net/http_client.hpp"
#include <nlohmann/json.hpp>
#include "roles/launcher/protocol_launcher.hpp"
#include "startup/process_spawn.hpp"
#include "startup/single_instance.hpp"

#include "launcher/loopback_listener.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
namespace pl = tolvaro::protocol_launcher;
namespace process = tolvaro::process;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

constexpr std::uint16_t ENGINE_PORT = tolvaro::single_instance::LOCK_PORT;
const std::string BANNER = " Tolvaro Sunucusu Başlatılıyor: http://localhost:5000";
const std::string SESSION_LINE = "\"GET /api/session HTTP/1.1\" 200 -";
// A fresh server without a deployment project serves the local dictionary.
// The engine's reply to a poke, in the log-line format of the engine.
const std::regex POKE_LOG_LINE(
    R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Başka bir başlatma isteği algılandı, panel öne getiriliyor\.\n)");

// A process whose standard output and error are a pipe that nobody reads any
// more, as in `(tolvaro --protocol tolvaro://start-capture 2>&1 | head -c 0)`.
// SIGPIPE starts at its default whatever this test process does with it.
class ClosedOutputProcess {
public:
    ClosedOutputProcess(const std::vector<std::string>& argv, const process::Environment& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        ::close(out[0]);
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        if (::posix_spawn(&_pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) _pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }
    ~ClosedOutputProcess() {
        if (_pid <= 0) return;
        ::kill(-_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    ClosedOutputProcess(const ClosedOutputProcess&) = delete;
    ClosedOutputProcess& operator=(const ClosedOutputProcess&) = delete;

    pid_t pid() const { return _pid; }
    // The exit status, or -1 when it did not end within `limit`.
    int wait(std::chrono::milliseconds limit) {
        int status = 0;
        if (_pid <= 0 || !wait_until([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, limit)) return -1;
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t _pid = -1;
};

std::string fd_target(pid_t pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

bool ignores_sigpipe(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1ULL;
    return false;
}

tolvaro::net::HttpResponse get_session() {
    tolvaro::net::HttpRequest request;
    request.url = "http://127.0.0.1:5000/api/session";
    request.timeout_seconds = 10;
    request.use_proxy = false;
    request.follow_redirects = false;
    return tolvaro::net::http_request(request);
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Who listens on `port`, for failure messages: other programs on this machine may take a fixed port.
std::string holders(std::uint16_t port) {
    std::string out = "port " + std::to_string(port) + " held by:";
    for (pid_t pid : pids_listening_on(port)) out += " " + std::to_string(pid) + " " + process_exe(pid);
    return out;
}

class DetachedOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Processes of an earlier test may still be ending.
        for (std::uint16_t port : {pl::SERVER_PORT, ENGINE_PORT, pl::BOOTSTRAP_LOCK_PORT})
            ASSERT_TRUE(wait_until([&] { return !port_listening(port); }, 60s)) << "port " << port << " stays held";

        _root = fs::canonical(make_temp_dir("detached-output")).string();
        for (const char* dir : {"bin", "web-app", "shared", "assets", "data"}) fs::create_directory(_root + "/" + dir);
        std::ofstream(_root + "/web-app/index.html") << "<html></html>";
        // A copy, not a link: the program finds its root from its own real path.
        _exe = _root + "/bin/tolvaro";
        fs::copy_file(bin_path("tolvaro"), _exe);
        fs::create_directory_symlink(fs::canonical(fs::path(bin_path("tolvaro")).parent_path() / ".." / "lib"),
                                     _root + "/lib");
        _logs = _root + "/data/Tolvaro/logs";
    }

    void TearDown() override {
        if (_exe.empty()) return;  // SetUp stopped early: nothing of ours to find
        // Started processes are detached: find them by their executable.
        for (int round = 0; round < 3; ++round)
            for (pid_t pid : pids_running(_exe)) kill_and_wait(pid);
        fs::remove_all(_root);
    }

    // This process's environment with a private user-data folder.
    process::Environment env() const {
        process::Environment env = process::current_environment();
        env.erase("APPDATA");
        env["XDG_DATA_HOME"] = _root + "/data";
        env["TOLVARO_NO_AUTOBROWSER"] = "1";
        return env;
    }
    std::string log_path(const char* file) const { return _logs + "/" + file; }
    std::string log_of(const char* file) const { return read_file(log_path(file)); }

    // The one process of ours that listens on `port`, or 0.
    pid_t ours_on(std::uint16_t port) const {
        auto pids = pids_listening_on(port);
        return pids.size() == 1 && process_exe(pids[0]) == _exe ? pids[0] : 0;
    }
    pid_t wait_for_ours_on(std::uint16_t port, std::chrono::seconds limit = 60s) const {
        pid_t pid = 0;
        wait_until([&] { return (pid = ours_on(port)) != 0; }, limit);
        return pid;
    }
    // Standard input the null device, output and error `file` of the logs.
    void expect_streams(pid_t pid, const std::string& output) const {
        EXPECT_EQ(fd_target(pid, 0), "/dev/null");
        EXPECT_EQ(fd_target(pid, 1), output);
        EXPECT_EQ(fd_target(pid, 2), output);
    }

    std::string _root, _exe, _logs;
};

}  // namespace

TEST_F(DetachedOutput, LinkWhoseCallerClosedItsOutputBringsUpServerAndEngineEachLoggingToItsFile) {
    ClosedOutputProcess launcher({_exe, "--protocol", "tolvaro://start-capture"}, env());
    ASSERT_GT(launcher.pid(), 0);
    EXPECT_EQ(launcher.wait(60s), 0);

    const pid_t server = wait_for_ours_on(pl::SERVER_PORT);
    ASSERT_NE(server, 0) << holders(pl::SERVER_PORT) << "\n" << log_of(process::SERVER_LOG_FILE);
    const pid_t engine = wait_for_ours_on(ENGINE_PORT);
    ASSERT_NE(engine, 0) << holders(ENGINE_PORT) << "\n" << log_of(process::ENGINE_LOG_FILE);
    // The server answers afterwards.
    auto reply = get_session();
    EXPECT_EQ(reply.status, 200) << reply.error;
    // With no project chosen, the default local user's session.
    nlohmann::json session = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(session.value("backend", ""), "local") << reply.body;
    EXPECT_TRUE(session.value("access_token", nlohmann::json()).is_string()) << reply.body;

    expect_streams(server, log_path(process::SERVER_LOG_FILE));
    expect_streams(engine, log_path(process::ENGINE_LOG_FILE));
    for (pid_t pid : {server, engine}) EXPECT_TRUE(ignores_sigpipe(pid)) << pid;

    // Each role's lines reach its file: the server's banner and requests, the engine's log lines.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = log_of(process::SERVER_LOG_FILE);
            return contains(log, BANNER) && contains(log, "\"POST /api/launch-capture HTTP/1.1\" 200 -") &&
                   contains(log, SESSION_LINE);
        },
        20s))
        << log_of(process::SERVER_LOG_FILE);
    EXPECT_TRUE(tolvaro::single_instance::signal_existing_instance());
    EXPECT_TRUE(wait_until([&] { return std::regex_search(log_of(process::ENGINE_LOG_FILE), POKE_LOG_LINE); }, 20s))
        << log_of(process::ENGINE_LOG_FILE);
}

TEST_F(DetachedOutput, ServerWhoseOutputIsAClosedPipeKeepsServing) {
    ClosedOutputProcess server({_exe}, env());
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(wait_for_ours_on(pl::SERVER_PORT), server.pid())
        << holders(pl::SERVER_PORT) << "; the server's exit status: " << server.wait(0ms);
    // The banner, then a line per reply, each write failing.
    for (int i = 0; i < 3; ++i) {
        auto reply = get_session();
        EXPECT_EQ(reply.status, 200) << reply.error;
    }
    EXPECT_EQ(server.wait(0ms), -1) << "the server ended";
    // Not started by Tolvaro: its output stays where its starter put it.
    EXPECT_EQ(fd_target(server.pid(), 1).rfind("pipe:", 0), 0u) << fd_target(server.pid(), 1);
    EXPECT_FALSE(fs::exists(log_path(process::SERVER_LOG_FILE)));
}

TEST_F(DetachedOutput, LauncherFallbackLogsTheServerThatEndedAndTheEngineItStarted) {
    // Something else holds the port and answers no HTTP: every probe fails
    // and the server that the launcher starts cannot bind.
    LoopbackListener other(pl::SERVER_PORT, LoopbackListener::Mode::garbage);
    ASSERT_TRUE(other.listening());

    ClosedOutputProcess launcher({_exe, "--protocol", "tolvaro://start-capture"}, env());
    ASSERT_GT(launcher.pid(), 0);
    EXPECT_EQ(launcher.wait(90s), 0);
    const pid_t engine = wait_for_ours_on(ENGINE_PORT);
    ASSERT_NE(engine, 0) << holders(ENGINE_PORT) << "\n" << log_of(process::ENGINE_LOG_FILE);
    expect_streams(engine, log_path(process::ENGINE_LOG_FILE));

    // The server that could not bind said so in its file before it ended:
    // what holds the port is not Tolvaro.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = log_of(process::SERVER_LOG_FILE);
            return contains(log, BANNER) && contains(log, pl::MESSAGE_PORT_TAKEN);
        },
        20s))
        << log_of(process::SERVER_LOG_FILE);
    EXPECT_TRUE(tolvaro::single_instance::signal_existing_instance());
    EXPECT_TRUE(wait_until([&] { return std::regex_search(log_of(process::ENGINE_LOG_FILE), POKE_LOG_LINE); }, 20s))
        << log_of(process::ENGINE_LOG_FILE);
}

TEST_F(DetachedOutput, StartedServerKeepsItsLogFileWithinTheBoundWithOneOlderFile) {
    const std::string log = log_path(process::SERVER_LOG_FILE), older = log + ".1";
    fs::create_directories(_logs);
    const std::string old_line = "an earlier run\n";
    {
        std::ofstream full(log, std::ios::binary);
        for (std::uintmax_t n = 0; n < process::LOG_FILE_MAX_BYTES; n += old_line.size()) full << old_line;
        std::ofstream(older, std::ios::binary) << "the run before that\n";
    }
    // Started as the launcher starts it.
    std::string error;
    auto output = process::OutputFile::open(log, process::LOG_FILE_MAX_BYTES, &error);
    ASSERT_TRUE(output) << error;
    ASSERT_TRUE(process::spawn_detached({_exe}, _root, env(), &*output, &error)) << error;
    output.reset();
    ASSERT_NE(wait_for_ours_on(pl::SERVER_PORT), 0) << holders(pl::SERVER_PORT) << "\n" << read_file(log);

    // At the start the full file became the older one, and the oldest is gone.
    ASSERT_TRUE(wait_until([&] { return contains(read_file(log), BANNER); }, 20s)) << read_file(log);
    EXPECT_EQ(read_file(older).rfind(old_line, 0), 0u);
    EXPECT_FALSE(contains(read_file(older), "the run before that"));

    // While it runs: past the bound, the file moves aside and lines go on in a new one.
    {
        std::ofstream more(log, std::ios::binary | std::ios::app);
        for (std::uintmax_t n = 0; n < process::LOG_FILE_MAX_BYTES; n += old_line.size()) more << old_line;
    }
    EXPECT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(get_session().status, 200);
            return contains(read_file(older), BANNER) && contains(read_file(log), SESSION_LINE);
        },
        30s))
        << fs::file_size(log);
    EXPECT_LT(fs::file_size(log), process::LOG_FILE_MAX_BYTES);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(_logs)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"server.log", "server.log.1"}));
}
