// Start and stop of the server process, the browser it opens, and the engine
// launch request with and without a running engine.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short ENGINE_PORT = 51477;
const std::string ALLOWED_ORIGIN_HEADER = "Origin: http://localhost:5000";

// A stand-in for xdg-open that records the URLs it was asked to open.
struct FakeBrowser {
    FakeBrowser() : dir(make_temp_dir("tolvaro-browser")) {
        std::ofstream(dir + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << dir << "/opened\n";
        fs::permissions(dir + "/xdg-open", fs::perms::owner_all);
    }
    ~FakeBrowser() { fs::remove_all(dir); }
    std::map<std::string, std::string> env() const {
        return {{"-TOLVARO_NO_AUTOBROWSER", ""}, {"PATH", dir + ":" + std::getenv("PATH")}};
    }
    std::string opened() const { return read_file(dir + "/opened"); }
    std::string dir;
};

// Ends engine processes that the server started, also when a test fails.
struct EngineReaper {
    explicit EngineReaper(fs::path exe) : executable(std::move(exe)) {}
    ~EngineReaper() {
        for (int pid : engine_processes_of(executable)) ::kill(pid, SIGTERM);
        wait_until([&] { return engine_processes_of(executable).empty(); }, 10s);
        for (int pid : engine_processes_of(executable)) ::kill(pid, SIGKILL);
    }
    fs::path executable;
};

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
    ChildProcess second({first.executable().string()}, browser.env(), "", log);
    EXPECT_EQ(second.wait(20s), 0);
    std::string out = read_file(log);
    EXPECT_NE(out.find("Sunucu zaten çalışıyor (port 5000 kullanımda).\n"
                       "Yeni bir ornek baslatmiyorum, mevcut paneli aciyorum...\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(wait_until([&] { return browser.opened() == "http://localhost:5000\n"; }, 10s)) << browser.opened();
    EXPECT_EQ(raw_exchange(make_request("GET", "/api/session")).status, 200) << "the first one still serves";

    // Suppressed: the same messages, no browser.
    FakeBrowser quiet;
    auto env = quiet.env();
    env.erase("-TOLVARO_NO_AUTOBROWSER");
    env["TOLVARO_NO_AUTOBROWSER"] = "1";
    ChildProcess third({first.executable().string()}, env, "", log);
    EXPECT_EQ(third.wait(20s), 0);
    EXPECT_EQ(quiet.opened(), "");
}

TEST(ServerLifecycle, OpensTheBrowserOnStartUnlessSuppressed) {
    FakeBrowser browser;
    ServerUnderTest server;
    ASSERT_TRUE(server.start(browser.env()));
    EXPECT_TRUE(wait_until([&] { return browser.opened() == "http://localhost:5000\n"; }, 10s)) << browser.opened();
}

TEST(ServerLaunch, PokesARunningEngineAndStartsNothing) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    EngineReaper reaper(server.executable());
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

    ASSERT_TRUE(wait_until([&] { return engine_processes_of(server.executable()).size() == 1; }, 30s));
    int pid = engine_processes_of(server.executable()).front();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), server.root());
    EXPECT_TRUE(wait_until([&] { return port_accepts(ENGINE_PORT); }, 60s)) << "the engine takes its lock";
}

TEST(ServerLaunch, FailureToStartIsReported) {
    ASSERT_FALSE(port_accepts(ENGINE_PORT)) << "an engine is already running";
    ServerUnderTest server;
    ASSERT_TRUE(server.start());
    fs::remove(server.executable());  // nothing left to start
    RawReply reply = raw_exchange(make_request("POST", "/api/launch-capture"));
    EXPECT_EQ(reply.status, 500);
    json body = json::parse(reply.body);
    EXPECT_EQ(body["status"], "error");
    EXPECT_FALSE(body["message"].get<std::string>().empty());
}

}  // namespace
