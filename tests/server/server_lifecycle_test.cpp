// Start and stop of the server process, the browser it opens, and the engine
// launch request with and without a running engine.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The tests take a listener on this port as the sign of a running engine.
constexpr unsigned short ENGINE_PORT = 51477;
const std::string ALLOWED_ORIGIN_HEADER = "Origin: http://localhost:5000";

// A stand-in for xdg-open that records the URLs it was asked to open.
struct FakeBrowser {
    // The script appends a line per call, so comparing the whole file with a single URL line also
    // catches a browser opened twice. Without the execute permission it could not be run from
    // PATH.
    FakeBrowser() : dir(make_temp_dir("tolvaro-browser")) {
        std::ofstream(dir + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << dir << "/opened\n";
        fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
    }
    ~FakeBrowser() { fs::remove_all(dir); }
    std::map<std::string, std::string> env() const {
        // The script's directory comes first in PATH, so it is found before a real xdg-open.
        return {{"-TOLVARO_NO_AUTOBROWSER", ""}, {"PATH", dir + ":" + std::getenv("PATH")}};
    }
    std::string opened() const { return read_file(dir + "/opened"); }
    std::string dir;
};

// Ends engine processes that the server started, also when a test fails.
struct EngineReaper {
    // Declare it after the ServerUnderTest: locals are destroyed in reverse order, so the engines
    // end before their directory is removed.
    explicit EngineReaper(fs::path exe) : executable(std::move(exe)) {}
    ~EngineReaper() {
        for (int pid : engine_processes_of(executable)) ::kill(pid, SIGTERM);
        wait_until([&] { return engine_processes_of(executable).empty(); }, 10s);
        // The processes are listed afresh, so SIGKILL goes only to those that outlasted SIGTERM
        // and the ten seconds.
        for (int pid : engine_processes_of(executable)) ::kill(pid, SIGKILL);
    }
    fs::path executable;
};

// Both signals must lead to the same orderly end: the message in the output, status 0 and a port
// that no longer accepts.
TEST(ServerLifecycle, InterruptPrintsTheMessageAndFreesThePort) {
    for (int signal : {SIGINT, SIGTERM}) {
        ServerUnderTest server;
        ASSERT_TRUE(server.start()) << server.output();
        ASSERT_GT(server.process().pid(), 0);  // kill(-1) would reach every process
        ::kill(server.process().pid(), signal);
        EXPECT_EQ(server.process().wait(20s), 0) << signal;
        EXPECT_NE(server.output().find("\n\nSunucu kapatılıyor…\n"), std::string::npos) << server.output();
        EXPECT_FALSE(port_accepts(5000));
    }
}

TEST(ServerLifecycle, SecondServerOpensTheBrowserOnTheFirstAndExits) {
    ServerUnderTest first;
    ASSERT_TRUE(first.start());
    FakeBrowser browser;
    std::string log = first.root() / "second.log";
    // Run directly and not through start(), which would wait for port 5000 to become free while
    // the first server holds it.
    ChildProcess second({first.executable().string()}, browser.env(), "", log);
    EXPECT_EQ(second.wait(20s), 0);
    std::string out = read_file(log);
    EXPECT_NE(out.find("Sunucu zaten çalışıyor (port 5000 kullanımda).\n"
                       "Yeni bir örnek başlatmıyorum, çalışan sunucunun sayfasını tarayıcıda açıyorum…\n"),
              std::string::npos)
        << out;
    // Polled, because the opener is a process of its own and may write its line after the second
    // server has exited.
    EXPECT_TRUE(wait_until([&] { return browser.opened() == "http://localhost:5000\n"; }, 10s)) << browser.opened();
    EXPECT_EQ(raw_exchange(make_request("GET", "/api/session")).status, 200) << "the first one still serves";

    // Suppressed: no browser, and no word of opening one.
    FakeBrowser quiet;
    // The fake browser stays in PATH, so an attempt to open it would be recorded; only the
    // variable differs from the case above.
    auto env = quiet.env();
    env.erase("-TOLVARO_NO_AUTOBROWSER");
    env["TOLVARO_NO_AUTOBROWSER"] = "1";
    const std::string quiet_log = first.root() / "third.log";
    ChildProcess third({first.executable().string()}, env, "", quiet_log);
    EXPECT_EQ(third.wait(20s), 0);
    EXPECT_EQ(quiet.opened(), "");
    out = read_file(quiet_log);
    EXPECT_NE(out.find("Sunucu zaten çalışıyor (port 5000 kullanımda).\nYeni bir örnek başlatmıyorum.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("açıyorum"), std::string::npos) << out;

    // No browser to be had: said, with the address, and still a clean exit.
    const std::string empty_path = make_temp_dir("tolvaro-no-browser");
    const std::string lost_log = first.root() / "fourth.log";
    // PATH names nothing but an empty directory, so no opener can be found there. The server
    // itself is given by its full path and does not need PATH.
    ChildProcess fourth({first.executable().string()}, {{"-TOLVARO_NO_AUTOBROWSER", ""}, {"PATH", empty_path}}, "",
                        lost_log);
    EXPECT_EQ(fourth.wait(20s), 0);
    EXPECT_NE(read_file(lost_log).find("Tarayıcı açılamadı; sözlüğü http://localhost:5000 adresinde açabilirsiniz.\n"),
              std::string::npos)
        << read_file(lost_log);
    fs::remove_all(empty_path);
}

TEST(ServerLifecycle, OpensTheBrowserOnStartUnlessSuppressed) {
    FakeBrowser browser;
    ServerUnderTest server;
    ASSERT_TRUE(server.start(browser.env()));
    EXPECT_TRUE(wait_until([&] { return browser.opened() == "http://localhost:5000\n"; }, 10s)) << browser.opened();
}

// The engine here runs from the build's own executable, while the server runs from its copy.
// Looking for engines by the copy's path therefore finds only those the server started, and an
// empty list proves that it started none.
TEST(ServerLaunch, PokesARunningEngineAndStartsNothing) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    EngineReaper reaper(server.executable());
    // A port that accepts no connections may still refuse a bind for a while, and the engine needs
    // to bind it as its lock.
    wait_until([] { return port_bindable(ENGINE_PORT); }, 90s);
    ChildProcess engine({bin_path("tolvaro"), "--engine"}, {}, "", (server.root() / "engine.log").string());
    ASSERT_TRUE(wait_until([&] { return port_accepts(ENGINE_PORT); }, 60s));
    ASSERT_TRUE(server.start());
    RawReply reply = raw_exchange(make_request("POST", "/api/launch-capture", {}, "ignored body"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status": "success", "message": "Ekran okuyucu zaten çalışıyordu, öne getirildi."})");
    EXPECT_TRUE(engine.running());
    EXPECT_TRUE(engine_processes_of(server.executable()).empty());
}

TEST(ServerLaunch, StartsTheEngineInTheApplicationRoot) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    EngineReaper reaper(server.executable());
    ASSERT_TRUE(server.start());
    RawReply reply = raw_exchange(make_request("POST", "/api/launch-capture", {ALLOWED_ORIGIN_HEADER}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "http://localhost:5000");
    EXPECT_EQ(reply.body, R"({"status": "success", "message": "Ekran okuyucu başarıyla başlatıldı!"})");

    // The reply can come before the engine is visible or has taken its port, so both are polled.
    // Exactly one process is required, so a double start does not pass.
    ASSERT_TRUE(wait_until([&] { return engine_processes_of(server.executable()).size() == 1; }, 30s));
    int pid = engine_processes_of(server.executable()).front();
    // Comparing the link with root() works because the constructor made that path canonical.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), server.root());
    EXPECT_TRUE(wait_until([&] { return port_accepts(ENGINE_PORT); }, 60s)) << "the engine takes its lock";
}

// The engine's status comes from the system's socket table: the check neither
// connects (a poke would bring the panel forward) nor binds (an engine
// starting at that moment would find its lock taken and leave).
TEST(ServerLaunch, EngineStatusFollowsTheLockWithoutPokingOrTakingIt) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    ASSERT_TRUE(server.start());
    // Parsing runs without exceptions: bad JSON yields a value that is not an object, and so
    // nullopt. As nullopt equals neither true nor false, a malformed reply fails whichever
    // comparison the caller makes.
    auto running = [] {
        RawReply reply = raw_exchange(make_request("GET", "/api/engine-status", {ALLOWED_ORIGIN_HEADER}));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "http://localhost:5000");
        const json body = json::parse(reply.body, nullptr, false);
        return body.is_object() && body.size() == 1 && body["running"].is_boolean() ? std::optional(body["running"].get<bool>())
                                                                                  : std::nullopt;
    };
    EXPECT_EQ(running(), false);

    // Asked all the while an engine takes and gives back its lock, again and again.
    std::atomic<bool> asking{true};
    std::atomic<int> answers{0};
    // Asks from a second thread, so that status checks fall at arbitrary moments of the loop
    // below. Both shared variables are atomic for that reason.
    std::thread checker([&] {
        while (asking) {
            if (raw_exchange(make_request("GET", "/api/engine-status")).status == 200) ++answers;
        }
    });
    int takes = 0, refused = 0, poked = 0;
    // Ends after 40 answered checks. The cap on takes keeps the loop finite if the server stops
    // answering, and the check for 40 answers then fails.
    for (; answers < 40 && takes < 2'000'000; ++takes) {
        tolvaro::net::Socket lock = tolvaro::net::Socket::listen_on("127.0.0.1", ENGINE_PORT, 5);
        if (!lock.valid()) {
            ++refused;
            continue;
        }
        // A blocking accept would hang here, since no connection is expected. Nonblocking, it
        // returns an invalid socket at once when the queue is empty.
        lock.set_nonblocking(true);
        poked += lock.accept().valid() ? 1 : 0;
    }
    asking = false;
    checker.join();
    EXPECT_GE(answers, 40);
    EXPECT_EQ(refused, 0) << "the status check held the lock " << refused << " times of " << takes;
    EXPECT_EQ(poked, 0) << "the status check poked the lock";

    tolvaro::net::Socket lock = tolvaro::net::Socket::listen_on("127.0.0.1", ENGINE_PORT, 5);
    ASSERT_TRUE(lock.valid());
    EXPECT_EQ(running(), true);
    ASSERT_TRUE(lock.set_nonblocking(true));
    // Checked after the status reply has come, so a connection made for that check would already
    // be waiting in the queue.
    EXPECT_FALSE(lock.accept().valid()) << "poked";
    lock.close();
    EXPECT_EQ(running(), false);

    // Like every local API route, not for a page of another origin.
    EXPECT_EQ(raw_exchange(make_request("GET", "/api/engine-status", {"Origin: http://evil.example"})).status, 403);
}

TEST(ServerLaunch, FailureToStartIsReported) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    ASSERT_TRUE(server.start());
    // On Linux a running program survives the removal of its file, so the server keeps answering
    // and only the new start fails.
    fs::remove(server.executable());  // nothing left to start
    RawReply reply = raw_exchange(make_request("POST", "/api/launch-capture"));
    EXPECT_EQ(reply.status, 500);
    json body = json::parse(reply.body);
    EXPECT_EQ(body["status"], "error");
    // The wording is left open, as it may depend on the system's error; it just must not be empty.
    EXPECT_FALSE(body["message"].get<std::string>().empty());
}

}  // namespace
