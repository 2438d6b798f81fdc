// The web app's start button, clicked in headless Chromium on the page of the
// real local server, starts the real engine on the desktop; a second click
// brings the running one forward. The other way round, the engine's tray
// entry "Sözlüğü Aç" opens the web app.
#include "engine_desktop.hpp"

#include "support/proc_info.hpp"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tolvaro::testing;

namespace {

constexpr std::uint16_t SERVER_PORT = 5000;
const std::string STARTED = "Ekran okuyucu başarıyla başlatıldı!";
const std::string ALREADY_RUNNING = "Ekran okuyucu zaten çalışıyordu, öne getirildi.";

class WebLaunch : public EngineDesktop {
protected:
    void SetUp() override {
        EngineDesktop::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([] { return !port_listening(SERVER_PORT); }, STEP_TIMEOUT))
            << "port 5000 stays held by another program";
        // An application root of this test's own: the launched engine works
        // in it, and the build folder stays as it is.
        app_root = make_temp_dir("tolvaro-approot");
        const fs::path build = fs::path(TOLVARO_TEST_BIN_DIR).parent_path();
        fs::create_directories(app_root + "/bin");
        std::error_code linked;
        fs::create_hard_link(build / "bin" / "tolvaro", app_root + "/bin/tolvaro", linked);
        if (linked) fs::copy_file(build / "bin" / "tolvaro", app_root + "/bin/tolvaro");
        for (const char* dir : {"web-app", "shared", "assets", "lib", "models"})
            fs::create_directory_symlink(build / dir, fs::path(app_root) / dir);
        exe = app_root + "/bin/tolvaro";
    }

    void TearDown() override {
        // The launched engine is detached from the server: it goes by its pid.
        for (pid_t pid : pids_running(exe)) kill_and_wait(pid);
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(app_root, ignored);
        EngineDesktop::TearDown();
    }

    // The page's outcome after one click on its start button.
    nlohmann::json click_launch_button() const {
        static int clicks = 0;
        const std::string out = work_dir + "/click-" + std::to_string(++clicks) + ".out";
        ChildProcess node({TOLVARO_NODE, std::string(TOLVARO_E2E_SOURCE_DIR) + "/click_launch_button.js",
                           "http://localhost:5000/"},
                          {{"TOLVARO_CHROMIUM", TOLVARO_CHROMIUM}}, work_dir, out);
        const int status = node.wait(std::chrono::seconds(120));
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (status == 0 && j.is_object()) return j;
        }
        ADD_FAILURE() << "the page gave no outcome (status " << status << "):\n" << read_file(out);
        return {};
    }

    std::string app_root;
    std::string exe;
};

}  // namespace

TEST_F(WebLaunch, StartButtonStartsTheEngineOnTheDesktopThenBringsItForward) {
    // The server's environment is what the engine it starts gets.
    auto env = engine_env();
    env["TOLVARO_NO_AUTOBROWSER"] = "1";
    ChildProcess server({exe}, env, work_dir, log_path("server"));
    ASSERT_TRUE(wait_until(
        [&] { return pids_listening_on(SERVER_PORT) == std::vector<pid_t>{server.pid()} || !server.running(); },
        STEP_TIMEOUT));
    ASSERT_TRUE(server.running()) << log_of("server");
    ASSERT_FALSE(port_listening(LOCK_PORT));

    const nlohmann::json first = click_launch_button();
    EXPECT_EQ(first.value("kind", ""), "ok") << first.dump();
    EXPECT_EQ(first.value("message", ""), STARTED) << first.dump();
    EXPECT_EQ(first.value("engine", ""), "ok") << first.dump();
    EXPECT_EQ(first.value("engine_text", ""), "Ekran okuyucu: çalışıyor") << first.dump();

    std::vector<pid_t> holders;
    ASSERT_TRUE(wait_until([&] { return (holders = pids_listening_on(LOCK_PORT)).size() == 1; }, STEP_TIMEOUT))
        << log_of("server");
    const pid_t engine = holders[0];
    EXPECT_NE(engine, server.pid());
    EXPECT_EQ(process_exe(engine), exe);
    EXPECT_EQ(process_args(engine), (std::vector<std::string>{exe, "--engine"}));
    EXPECT_EQ(fs::path(process_cwd(engine)), fs::path(app_root));
    EXPECT_EQ(process_environment(engine)["DISPLAY"], x->display());
    // A person sees its panel and its tray icon.
    std::string panel;
    EXPECT_TRUE(wait_until([&] { return !(panel = panel_of(engine)).empty() && !tray_icon_of(engine).empty(); },
                           STEP_TIMEOUT))
        << log_of("server");

    // The engine's log: whatever file its standard error is (the server's
    // output, or a log file the server opened for it).
    std::error_code unreadable;
    const fs::path engine_log = fs::read_symlink("/proc/" + std::to_string(engine) + "/fd/2", unreadable);
    ASSERT_FALSE(unreadable) << unreadable.message();
    ASSERT_TRUE(fs::is_regular_file(engine_log)) << "the engine's output goes to " << engine_log;

    const nlohmann::json second = click_launch_button();
    EXPECT_EQ(second.value("message", ""), ALREADY_RUNNING) << second.dump();
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(engine_log), POKE_LINE) == 1; }, STEP_TIMEOUT))
        << read_file(engine_log);
    EXPECT_EQ(pids_listening_on(LOCK_PORT), std::vector<pid_t>{engine});
    EXPECT_EQ(count_of(read_file(engine_log), ALREADY_RUNNING_LINE), 0) << "no second engine was started";
    // Its settings are the user's, not the application root's.
    EXPECT_TRUE(fs::is_regular_file(config_path()));
    EXPECT_FALSE(fs::exists(app_root + "/config.json"));
}

TEST_F(WebLaunch, TrayDictionaryEntryOpensThePageThroughTheLocalServer) {
    // A browser that records what it is asked to open.
    const std::string browser = work_dir + "/browser";
    fs::create_directories(browser);
    std::ofstream(browser + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> " << browser << "/opened\n";
    fs::permissions(browser + "/xdg-open", fs::perms::owner_all);
    auto opened = [&] { return read_file(browser + "/opened"); };
    // As an engine that a tolvaro:// link brought up: the browser suppressed
    // in its environment, which the user's click does not pass on.
    auto env = engine_env();
    env["TOLVARO_NO_AUTOBROWSER"] = "1";
    env["PATH"] = browser + ":" + std::getenv("PATH");
    ChildProcess engine({exe, "--engine"}, env, work_dir, log_path());
    ASSERT_FALSE(wait_until_ready(engine).empty()) << log_of();
    ASSERT_FALSE(port_listening(SERVER_PORT));

    // No server yet: the engine starts one, and that one opens the page.
    std::string menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty());
    ASSERT_TRUE(choose_menu_entry(menu, "Sözlüğü")) << read_text(screenshot(menu), false, TURKISH);
    std::vector<pid_t> servers;
    ASSERT_TRUE(wait_until([&] { return (servers = pids_listening_on(SERVER_PORT)).size() == 1; }, STEP_TIMEOUT))
        << log_of();
    EXPECT_EQ(process_args(servers[0]), std::vector<std::string>{exe});
    EXPECT_TRUE(wait_until([&] { return opened() == "http://localhost:5000\n"; }, STEP_TIMEOUT)) << opened();

    // With the server up, the page opens on it, and no second server starts.
    menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty());
    ASSERT_TRUE(choose_menu_entry(menu, "Sözlüğü"));
    EXPECT_TRUE(wait_until([&] { return opened() == "http://localhost:5000\nhttp://localhost:5000\n"; }, STEP_TIMEOUT))
        << opened();
    EXPECT_EQ(pids_listening_on(SERVER_PORT), servers);
    EXPECT_TRUE(engine.running());
}
