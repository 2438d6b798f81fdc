// The engine's "Sözlüğü Aç": the web app in the browser through the local
// server, with a stand-in browser that records what it was asked to open.
#include "launch_paths_fixture.hpp"

#include "startup/role_launch.hpp"

#include <cstdlib>

namespace role_launch = tolvaro::role_launch;
using role_launch::DictionaryOpen;

namespace {

class DictionaryPage : public LaunchPaths {
protected:
    void SetUp() override {
        LaunchPaths::SetUp();
        _browser_dir = make_temp_dir("tolvaro-browser");
        std::ofstream(_browser_dir + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << _browser_dir << "/opened\n";
        fs::permissions(_browser_dir + "/xdg-open", fs::perms::owner_all);
        _path = std::getenv("PATH");
        set_env("PATH", _browser_dir + ":" + _path);
    }
    void TearDown() override {
        set_env("PATH", _path);
        LaunchPaths::TearDown();
        fs::remove_all(_browser_dir);
    }
    std::string opened() const { return read_file(_browser_dir + "/opened"); }

    std::string _browser_dir, _path;
};

TEST_F(DictionaryPage, StartsTheServerThatOpensThePageThenOpensTheRunningOne) {
    // As for an engine that a tolvaro:// link started: the browser suppressed
    // in its environment. The click asks for the page all the same.
    ASSERT_STREQ(std::getenv("TOLVARO_NO_AUTOBROWSER"), "1");
    EXPECT_EQ(role_launch::open_dictionary({_exe}), DictionaryOpen::server_starting);
    const ProcessId server = wait_for_ours_on(pl::SERVER_PORT);
    ASSERT_NE(server, 0) << listeners_of(pl::SERVER_PORT);
    EXPECT_TRUE(wait_until([&] { return opened() == "http://localhost:5000\n"; }, 20s)) << opened();

    EXPECT_EQ(role_launch::open_dictionary({_exe}), DictionaryOpen::opened);
    EXPECT_TRUE(wait_until([&] { return opened() == "http://localhost:5000\nhttp://localhost:5000\n"; }, 20s))
        << opened();
    EXPECT_TRUE(only_running({server})) << "no second server";
}

TEST_F(DictionaryPage, SaysWhyThePageDidNotOpen) {
    // Nothing answers and nothing can be started.
    EXPECT_EQ(role_launch::open_dictionary({_root + "/bin/missing"}), DictionaryOpen::not_started);

    // Another program answers on the port: neither a browser nor a server.
    {
        LoopbackListener other(pl::SERVER_PORT, LoopbackListener::Mode::foreign_200);
        ASSERT_TRUE(other.listening());
        EXPECT_EQ(role_launch::open_dictionary({_exe}), DictionaryOpen::port_taken);
    }
    EXPECT_TRUE(only_running({}));

    // The server runs, but no browser is to be had.
    ChildProcess server = start({}, "server", {{"TOLVARO_NO_AUTOBROWSER", "1"}});
    ASSERT_NE(wait_for_ours_on(pl::SERVER_PORT), 0) << listeners_of(pl::SERVER_PORT);
    const std::string empty = make_temp_dir("tolvaro-no-browser");
    set_env("PATH", empty);
    EXPECT_EQ(role_launch::open_dictionary({_exe}), DictionaryOpen::no_browser);
    set_env("PATH", _path);
    fs::remove_all(empty);
    EXPECT_EQ(opened(), "");
}

}  // namespace
